import { useI18n } from 'vue-i18n'
import { normalizeValues, type MessageValues } from './index'

/**
 * Text lookup for components: the current language's text for `key`, with the
 * English catalogue as fallback and each {name} replaced by its value.
 * `plural` looks up the form of `key` for `count` in the current language
 * (`key.one` or `key.other`), with {count} set.
 */
export function useText() {
  const { t, locale } = useI18n({ useScope: 'global' })
  const text = (key: string, values?: MessageValues): string => t(key, normalizeValues(values))
  const plural = (key: string, count: number, values?: MessageValues): string => {
    const form = new Intl.PluralRules(locale.value).select(count) === 'one' ? 'one' : 'other'
    return text(`${key}.${form}`, { ...values, count })
  }
  return { t: text, plural, locale }
}
