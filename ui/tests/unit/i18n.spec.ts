import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { LOCALES, createAppI18n, initialLocale, normalizeValues, applyLocale } from '../../src/i18n'

type Tree = { [k: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (typeof v === 'string') out[key] = v
    else Object.assign(out, flatten(v, key))
  }
  return out
}

/** The catalogues exactly as written in the source files, before any compilation. */
const raw: Record<string, Record<string, string>> = Object.fromEntries(
  LOCALES.map((code) => {
    const file = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'locales', `${code}.json`)
    return [code, flatten(JSON.parse(readFileSync(file, 'utf8')) as Tree)]
  }),
)

const englishKeys = Object.keys(raw.en).sort()

describe('catalogues', () => {
  it('English has the 107 keys in eight groups', () => {
    expect(englishKeys).toHaveLength(107)
    expect(new Set(englishKeys.map((k) => k.split('.')[0]))).toEqual(
      new Set(['app', 'fileSelector', 'fileInfo', 'password', 'decrypt', 'errors', 'languages', 'update']),
    )
  })

  it.each(LOCALES)('%s has exactly the English key set', (code) => {
    expect(Object.keys(raw[code]).sort()).toEqual(englishKeys)
  })

  it('shares the language-independent texts across all catalogues', () => {
    const shared = ['app.name', 'app.version', 'fileInfo.streaming', ...LOCALES.map((c) => `languages.${c}`)]
    for (const code of LOCALES) for (const key of shared) expect(raw[code][key], `${code} ${key}`).toBe(raw.en[key])
    expect(LOCALES.map((c) => raw.en[`languages.${c}`])).toEqual([
      'Français',
      'English',
      'Deutsch',
      'Nederlands',
      'Español',
      'Português',
      'Italiano',
    ])
  })

  it('uses each placeholder only in the texts that are given it', () => {
    const placeholders: Record<string, string[]> = {
      'fileInfo.chunks': ['count'],
      'app.version': ['version'],
      'update.available': ['version'],
      'app.documentTitle': ['name', 'app'],
      'app.progressTitle': ['percent', 'name', 'app'],
      'app.stoppingTitle': ['name', 'app'],
      'fileSelector.notOpened.one': ['count'],
      'fileSelector.notOpened.other': ['count'],
      'decrypt.replaceQuestion': ['current', 'name'],
      'decrypt.cancelledFile': ['name'],
      'decrypt.successSaved': ['name', 'folder'],
      'decrypt.successRenamed': ['taken', 'name'],
      'decrypt.openedFile': ['name'],
      'decrypt.earlierSaved': ['earlier', 'name', 'folder'],
      'decrypt.earlierNotSaved': ['earlier'],
      'errors.password': ['name'],
      'errors.damaged': ['name', 'position', 'size'],
      'errors.incomplete': ['name'],
      'errors.notADocument': ['name'],
      'errors.archiveEntries': ['name'],
      'errors.archiveTooLarge': ['name', 'limit'],
      'errors.unsupported': ['name'],
      'errors.certificate': ['name'],
      'errors.cannotRead': ['name'],
      'errors.cannotWrite': ['name'],
      ...Object.fromEntries(
        ['any', 'noName', 'hidden', 'control', 'disguising', 'lineBreak', 'trailingBlank'].map((rule) => [
          `errors.nameRefused.${rule}`,
          ['name'],
        ]),
      ),
      'errors.outOfMemory': ['name'],
    }
    for (const code of LOCALES) {
      for (const [key, text] of Object.entries(raw[code])) {
        const names = [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1])
        const expected = placeholders[key] ?? []
        expect(names, `${code} ${key}`).toEqual(expected)
      }
    }
  })

  // Every text must display exactly as written: characters the message syntax
  // treats specially ({ } @ $ |) must not change what the compiled catalogue shows.
  it('renders all 107 × 7 texts exactly as written, placeholders substituted', () => {
    const i18n = createAppI18n('en')
    const values = { version: '9.8.7', count: 12, percent: 42, name: 'n', app: 'a', current: 'c', position: 'p', size: 's', limit: 'l', folder: 'f', taken: 't', earlier: 'e' }
    let checked = 0
    for (const code of LOCALES) {
      i18n.global.locale.value = code
      for (const [key, text] of Object.entries(raw[code])) {
        const expected = text
          .replace('{version}', '9.8.7')
          .replace('{count}', '12')
          .replace('{percent}', '42')
          .replace('{name}', 'n')
          .replace('{app}', 'a')
          .replace('{current}', 'c')
          .replace('{position}', 'p')
          .replace('{size}', 's')
          .replace('{limit}', 'l')
          .replace('{folder}', 'f')
          .replace('{taken}', 't')
          .replace('{earlier}', 'e')
        expect(i18n.global.t(key, normalizeValues(values)), `${code} ${key}`).toBe(expected)
        checked++
      }
    }
    expect(checked).toBe(107 * 7)
  })
})

describe('lookup', () => {
  const i18n = createAppI18n('en')
  const t = (key: string, v?: Record<string, unknown>) => i18n.global.t(key, normalizeValues(v))

  it('substitutes named values, and null or absent values give the empty text', () => {
    i18n.global.locale.value = 'en'
    expect(t('fileInfo.chunks', { count: 12 })).toBe('12 chunks')
    expect(t('fileInfo.chunks', { count: 1 })).toBe('1 chunks')
    expect(t('fileInfo.chunks', { count: null })).toBe(' chunks')
    expect(t('app.version')).toBe('v')
    expect(t('app.version', { other: 'x' })).toBe('v')
    i18n.global.locale.value = 'fr'
    expect(t('fileInfo.chunks', { count: 12 })).toBe('12 blocs')
    i18n.global.locale.value = 'de'
    expect(t('update.available', { version: '2.3.0' })).toBe('Neue Version (2.3.0) verfügbar')
  })

  it('falls back to English for a key missing in the current language', () => {
    // Message functions need no compiler, so this catalogue pair can be built at run time.
    const partial = createI18n({
      legacy: false,
      locale: 'de',
      fallbackLocale: 'en',
      missingWarn: false,
      fallbackWarn: false,
      messages: { en: { a: () => 'English A', b: () => 'English B' }, de: { a: () => 'Deutsch A' } },
    })
    expect(partial.global.t('a')).toBe('Deutsch A')
    expect(partial.global.t('b')).toBe('English B')
  })
})

describe('initial language', () => {
  const store = (value: string | null) => ({ getItem: (k: string) => (k === 'locale' ? value : null) })

  it.each([
    ['a stored choice wins', 'it', 'de-AT', 'it'],
    ['browser de-AT gives German', null, 'de-AT', 'de'],
    ['browser fr-CA gives French', null, 'fr-CA', 'fr'],
    ['browser FR gives French', null, 'FR', 'fr'],
    ['a stored xx is ignored', 'xx', 'ja', 'en'],
    ['an empty stored value is ignored', '', 'nl-BE', 'nl'],
    ['stored values are exact', 'DE', 'pt', 'pt'],
    ['unsupported browser language gives English', null, 'ja', 'en'],
    ['no browser language gives English', null, undefined, 'en'],
  ])('%s', (_name, stored, browser, expected) => {
    expect(initialLocale(store(stored), browser)).toBe(expected)
  })

  it('takes the language the shell kept when nothing is stored, before the browser language', () => {
    expect(initialLocale(store(null), 'de-AT', 'it')).toBe('it')
    expect(initialLocale(store('fr'), 'de-AT', 'it')).toBe('fr')
  })

  it('survives storage that cannot be read', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied')
      },
    }
    expect(initialLocale(broken, 'es-ES')).toBe('es')
    expect(initialLocale(null, 'pt-BR')).toBe('pt')
  })

  it('set language changes the current language and stores it under "locale"', () => {
    const current = { value: 'en' }
    const stored: Record<string, string> = {}
    applyLocale(current, 'it', { setItem: (k, v) => void (stored[k] = v) })
    expect(current.value).toBe('it')
    expect(stored).toEqual({ locale: 'it' })
  })
})
