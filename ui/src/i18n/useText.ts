import { useI18n } from 'vue-i18n'
import { normalizeValues, type MessageValues } from './index'

/**
 * Text lookup for components: the current language's text for `key`, with the
 * English catalogue as fallback and each {name} replaced by its value.
 */
export function useText() {
  const { t, locale } = useI18n({ useScope: 'global' })
  const text = (key: string, values?: MessageValues): string => t(key, normalizeValues(values))
  return { t: text, locale }
}
