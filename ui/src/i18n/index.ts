import { watch } from 'vue'
import { createI18n, type I18n } from 'vue-i18n'
import fr from '../locales/fr.json'
import en from '../locales/en.json'
import de from '../locales/de.json'
import nl from '../locales/nl.json'
import es from '../locales/es.json'
import pt from '../locales/pt.json'
import it from '../locales/it.json'

/** Locale codes in the order the language selector lists them. */
export const LOCALES = ['fr', 'en', 'de', 'nl', 'es', 'pt', 'it'] as const
export type Locale = (typeof LOCALES)[number]
export const FALLBACK_LOCALE: Locale = 'en'
export const LOCALE_STORAGE_KEY = 'locale'

export const messages = { fr, en, de, nl, es, pt, it }

export type MessageValues = Record<string, unknown>

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value)
}

/** Reads the stored choice; storage that cannot be read counts as empty. */
function storedLocale(storage: Pick<Storage, 'getItem'> | null | undefined): string | null {
  try {
    return storage?.getItem(LOCALE_STORAGE_KEY) ?? null
  } catch {
    return null
  }
}

/**
 * The language the shell handed the page before its scripts ran (the choice it
 * keeps for the first frame, see shell:remember_locale), when it gave one.
 */
export function shellLocale(): Locale | null {
  if (typeof window === 'undefined') return null
  const start = (window as unknown as { __velmoranStart?: { locale?: unknown } }).__velmoranStart
  return isLocale(start?.locale) ? start.locale : null
}

/**
 * The language the page starts in: a valid stored choice, else the one the
 * shell kept, else the web view's language cut at the first "-", else English.
 */
export function initialLocale(
  storage: Pick<Storage, 'getItem'> | null | undefined,
  browserLanguage: string | null | undefined,
  kept: Locale | null = null,
): Locale {
  const stored = storedLocale(storage)
  if (isLocale(stored)) return stored
  if (kept !== null) return kept
  const base = (browserLanguage ?? '').toLowerCase().split('-')[0]
  if (isLocale(base)) return base
  return FALLBACK_LOCALE
}

/** Placeholder values as the catalogues expect them: null or absent gives the empty text. */
export function normalizeValues(values?: MessageValues): Record<string, string> {
  const out: Record<string, string> = {}
  if (!values) return out
  for (const [name, value] of Object.entries(values)) {
    out[name] = value === null || value === undefined ? '' : String(value)
  }
  return out
}

export type AppI18n = I18n<typeof messages, {}, {}, Locale, false>

export function createAppI18n(locale: Locale): AppI18n {
  return createI18n({
    legacy: false,
    globalInjection: false,
    locale,
    fallbackLocale: FALLBACK_LOCALE,
    messages,
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  }) as unknown as AppI18n
}

/**
 * Keeps the document's language attribute on the current language, so that
 * screen readers and hyphenation use the language the texts are in.
 */
export function followDocumentLanguage(i18n: AppI18n, root: HTMLElement = document.documentElement): void {
  watch(
    () => i18n.global.locale.value,
    (code) => root.setAttribute('lang', code),
    { immediate: true },
  )
}

/** Makes `code` the current language and remembers it under "locale". */
export function applyLocale(
  current: { value: string },
  code: Locale,
  storage?: Pick<Storage, 'setItem'> | null,
): void {
  current.value = code
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, code)
  } catch (e) {
    console.warn('Failed to store the language choice:', e)
  }
}
