import { afterAll, afterEach, describe, expect, inject, it } from 'vitest'
import type { Page } from 'playwright-core'
import { violations } from './axe'
import { openBrowser, type Session } from './browser'
import { ARCHIVE, BROKEN, CERT, DIR, GOOD, PASSWORD_INFO as INFO, WRONG, WRONG_PASSWORD_ANSWER } from './fixtures'
import { dispatchNative, installNativeStandIn, releaseHeld, type StandInScript } from './native-stand-in'

const LANGUAGES = ['fr', 'en', 'de', 'nl', 'es', 'pt', 'it'] as const

const pageUrl = inject('pageUrl')
const versionControl = inject('versionControlUrl')

const ON_CD = '/media/cdrom/minutes.odt.cry'

// Every description is held, so that the loading state is seen before each one.
const SCRIPT: StandInScript = {
  holdInfo: true,
  files: {
    [GOOD]: INFO,
    [WRONG]: { ...INFO, file_name: 'notes.txt', is_streaming: false, chunk_count: null },
    [CERT]: { ...INFO, file_name: 'contract.docx', encryption_mode: 'CERTIFICATE' },
    [BROKEN]: { error: 'Failed to parse .cry file: JSON decoding error' },
    [ARCHIVE]: { ...INFO, file_name: 'backup.tar' },
    [ON_CD]: { ...INFO, file_name: 'minutes.odt', is_streaming: false, chunk_count: null },
  },
  decrypt: {
    [GOOD]: {
      hold: true,
      response: { success: true, output_path: `${DIR}/report.pdf`, file_name: 'report.pdf', error_key: null, error_message: null },
    },
    [WRONG]: { response: WRONG_PASSWORD_ANSWER },
    [ON_CD]: { fileName: 'minutes.odt' },
    [ARCHIVE]: { hold: true, progress: true, fileName: 'backup.tar' },
  },
  readOnlyFolders: ['/media/cdrom'],
  openPathError: 'No application is registered as handling this file',
}

const byTestId = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`)

/** Drops `path`, lets its description arrive and types a password when one is asked. */
async function open(page: Page, path: string, typePassword = true) {
  await dispatchNative(page, 'drag-drop', { paths: [path] })
  await byTestId(page, 'loading').waitFor()
  await releaseHeld(page, 'get_file_info')
  await byTestId(page, 'loading').waitFor({ state: 'detached' })
  if (typePassword) await page.locator('#password').fill('correct horse')
}

async function decryptAndWaitFor(page: Page, testId: string) {
  await byTestId(page, 'decrypt').click()
  await byTestId(page, testId).waitFor()
}

/** The screen's states in the order one walk reaches them, each from the one before. */
const STATES: Array<[string, (page: Page) => Promise<void>]> = [
  ['empty', (page) => byTestId(page, 'drop-zone').waitFor()],
  [
    'loading',
    async (page) => {
      // several files: the first opens, a notice counts the others
      await dispatchNative(page, 'drag-drop', { paths: [GOOD, `${DIR}/a.cry`, `${DIR}/b.cry`] })
      await byTestId(page, 'loading').waitFor()
      await byTestId(page, 'not-opened-notice').waitFor()
    },
  ],
  [
    'ready',
    async (page) => {
      await releaseHeld(page, 'get_file_info')
      await byTestId(page, 'file-info').waitFor()
      await page.locator('#password').fill('correct horse')
    },
  ],
  ['decrypting', (page) => decryptAndWaitFor(page, 'progress-bar')],
  [
    'replace question',
    async (page) => {
      await dispatchNative(page, 'drag-drop', { paths: [WRONG] })
      await byTestId(page, 'replace-question').waitFor()
    },
  ],
  [
    'success',
    async (page) => {
      await byTestId(page, 'notice-secondary').click() // keep going
      await releaseHeld(page, 'decrypt_file')
      await byTestId(page, 'success-notice').waitFor()
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('reveal')
    },
  ],
  [
    'nothing answered Open',
    async (page) => {
      await byTestId(page, 'open-file').click()
      await byTestId(page, 'handoff-failed').waitFor()
    },
  ],
  [
    'wrong password',
    async (page) => {
      await byTestId(page, 'another').click()
      await open(page, WRONG)
      await decryptAndWaitFor(page, 'error-notice')
    },
  ],
  [
    'save-to offer',
    async (page) => {
      await byTestId(page, 'cancel').click()
      await open(page, ON_CD)
      await decryptAndWaitFor(page, 'notice-action')
    },
  ],
  [
    'cancelled',
    async (page) => {
      await byTestId(page, 'cancel').click()
      await open(page, ARCHIVE)
      await decryptAndWaitFor(page, 'progress-bar')
      await byTestId(page, 'cancel').click()
      await byTestId(page, 'info-notice').waitFor()
    },
  ],
  [
    'certificate mode',
    async (page) => {
      await byTestId(page, 'cancel').click()
      await open(page, CERT, false)
      await byTestId(page, 'error-notice').waitFor()
    },
  ],
  [
    'unreadable file',
    async (page) => {
      await byTestId(page, 'another').click()
      await open(page, BROKEN, false)
      await byTestId(page, 'error-notice').waitFor()
    },
  ],
]
/** Enough for the other languages: every kind of text the screen shows is on one of them. */
const FIRST_STATES = 8

async function serveVersion(version: string) {
  const body = JSON.stringify({ access: { version, url: 'https://velmoran.example/download/access' } })
  await fetch(`${versionControl}/__answer`, { method: 'PUT', body: JSON.stringify({ status: 200, body }) })
}

let session: Session | null = null

afterEach(async () => {
  await session?.close()
  session = null
})

afterAll(() => serveVersion('2.2.0'))

/**
 * Walks the states in `lang`, checking each one with axe-core. Motion is
 * reduced, so that no fade or transition is caught half-way: the reduced
 * page must then run no animation at all.
 */
async function walk(lang: string, count: number, colorScheme: 'light' | 'dark' = 'light') {
  session = await openBrowser(lang)
  const page = session.context.pages()[0] ?? (await session.context.newPage())
  // Waits are for states, however long a loaded machine takes to reach them.
  page.setDefaultTimeout(180_000)
  await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' })
  await installNativeStandIn(page, SCRIPT)
  await page.goto(pageUrl)
  await page.locator('[data-testid="footer-text"]').getByText('v2.2.0').waitFor()
  expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang)

  const found: Record<string, string[]> = {}
  for (const [name, reach] of STATES.slice(0, count)) {
    await reach(page)
    found[name] = await violations(page)
    expect(await page.evaluate(() => document.getAnimations().length), name).toBe(0)
  }
  expect(found).toEqual(Object.fromEntries(STATES.slice(0, count).map(([name]) => [name, []])))
  return page
}

describe('accessibility (axe-core, WCAG 2.2 A and AA)', () => {
  it('every state in English, with the update banner shown', async () => {
    await serveVersion('2.10.0')
    const page = await walk('en', STATES.length)
    expect(await byTestId(page, 'update-banner').count()).toBe(1)
    await serveVersion('2.2.0')
  })

  it.each(LANGUAGES.filter((l) => l !== 'en'))('the first states in %s', async (lang) => {
    await walk(lang, FIRST_STATES)
  })

  it('every state in the dark scheme', async () => {
    const page = await walk('de', STATES.length, 'dark')
    const card = await page.locator('.card').evaluate((el) => getComputedStyle(el).backgroundColor)
    expect(card).toBe('rgb(26, 32, 44)')
  })
})
