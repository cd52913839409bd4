import { mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, inject, it } from 'vitest'
import type { Page } from 'playwright-core'
import { violations } from './axe'
import { openBrowser, type Session } from './browser'
import { ARCHIVE, BROKEN, CERT, DIR, GOOD, PASSWORD_INFO, WRONG, WRONG_PASSWORD_ANSWER } from './fixtures'
import { dispatchNative, installNativeStandIn, recordedCalls, releaseHeld, type StandInScript } from './native-stand-in'

const UI_ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
const SHOTS = join(UI_ROOT, 'test-results', 'screenshots')
// `npm run screenshots` also copies the pictures of the documented states here
// (the page alone; docs/screenshots/ holds the real window's, from the window tests).
const DOC_SHOTS = process.env.VELMORAN_DOC_SCREENSHOTS ? join(UI_ROOT, 'test-results', 'page-screenshots') : null
const pageUrl = inject('pageUrl')

const SCRIPT: StandInScript = {
  files: {
    [GOOD]: PASSWORD_INFO,
    [WRONG]: { ...PASSWORD_INFO, file_name: 'notes.txt', is_streaming: false, chunk_count: null, encrypted_size: 750 },
    [CERT]: {
      ...PASSWORD_INFO,
      file_name: 'contract.docx',
      encryption_mode: 'Certificate',
      kdf_algo: null,
      cipher_algo: 'CHACHA20-POLY1305',
      is_streaming: false,
      chunk_count: null,
      encrypted_size: 999_999,
    },
    [BROKEN]: { error: 'Failed to parse .cry file: JSON decoding error', failure: 'not_a_document' },
  },
  decrypt: {
    [GOOD]: {
      hold: true,
      response: {
        success: true,
        output_path: `${DIR}/report-1.pdf`,
        file_name: 'report.pdf',
        error_key: null,
        error_message: null,
      },
    },
    [WRONG]: {
      delayMs: 300,
      response: WRONG_PASSWORD_ANSWER,
    },
  },
}

const TEXTS = {
  en: {
    dragDrop: 'Drag & drop a file here',
    ready: 'File Information',
    processing: 'Decrypting...',
    deriving: 'Deriving encryption key...',
    decrypting: 'Decrypting file...',
    success: 'Decryption successful',
    reveal: 'Show File',
    streaming: 'Yes (5 chunks) ',
    size: '5.24 MB',
    failed: 'The password for wrong.cry is not correct.',
    cert: 'contract.cry is protected with a certificate',
    notADocument: 'broken.cry is not an encrypted document',
  },
  de: {
    dragDrop: 'Ziehen Sie eine Datei hierher',
    ready: 'Dateiinformationen',
    processing: 'Entschlüsseln...',
    deriving: 'Verschlüsselungsschlüssel ableiten...',
    decrypting: 'Datei entschlüsseln...',
    success: 'Entschlüsselung erfolgreich',
    reveal: 'Datei anzeigen',
    streaming: 'Ja (5 Blöcke) ',
    size: '5,24 MB',
    failed: 'Das Passwort für wrong.cry ist nicht richtig.',
    cert: 'contract.cry ist mit einem Zertifikat geschützt',
    notADocument: 'broken.cry ist kein verschlüsseltes Dokument',
  },
} as const

let session: Session | null = null

afterEach(async () => {
  await session?.close()
  session = null
})

async function openPage(
  locale: string,
  script: StandInScript = SCRIPT,
  viewport?: { width: number; height: number },
): Promise<Page> {
  session = await openBrowser(locale, viewport)
  const page = session.context.pages()[0] ?? (await session.context.newPage())
  await installNativeStandIn(page, script)
  await page.goto(pageUrl)
  await page.locator('[data-testid="footer-text"]').getByText('v2.2.0').waitFor()
  return page
}

const state = (page: Page) => page.locator('.decryption-view').getAttribute('data-state')
const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) })

/**
 * Waits until no transition or finite animation is running (reading the list
 * applies pending style changes first, so one about to start is seen): a
 * picture or a hit test then meets no state half-way.
 */
const settled = (page: Page) =>
  page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  )

/**
 * A picture for the documentation, taken once the animations have settled: the
 * whole window in test-results, and for docs/ only the card and its
 * notifications, which keeps the committed files small.
 */
async function docShot(page: Page, name: string) {
  await settled(page)
  await shot(page, name)
  if (DOC_SHOTS) {
    mkdirSync(DOC_SHOTS, { recursive: true })
    const box = await page.evaluate(() => {
      const rects = ['.card', '.notifications'].map((sel) => document.querySelector(sel)!.getBoundingClientRect())
      const top = Math.max(0, Math.min(...rects.map((r) => r.top)) - 16)
      const bottom = Math.min(innerHeight, Math.max(...rects.map((r) => r.bottom)) + 16)
      return { x: 0, y: top, width: innerWidth, height: bottom - top }
    })
    await page.screenshot({ path: join(DOC_SHOTS, `${name}.png`), clip: box })
  }
}

describe('built page', () => {
  it('is one HTML document holding every style and the start screen, and one script bundle with a hashed name', () => {
    const dir = inject('pageDir')
    expect(readdirSync(dir).sort()).toEqual(['assets', 'index.html'])
    const assets = readdirSync(join(dir, 'assets'))
    expect(assets).toHaveLength(1)
    const js = assets[0]
    expect(js).toMatch(/^index-[\w-]{8}\.js$/)
    const html = readFileSync(join(dir, 'index.html'), 'utf8')
    expect(html).toMatch(/<html lang="en">/)
    expect(html).toContain('<title>Velmoran Access</title>')
    expect(html).toContain('<div id="app">')
    expect(html).toContain('data-testid="start-frame"')
    // Nothing holds the first paint: no linked style sheet, no script in the parser's way.
    expect(html).not.toContain('<link')
    expect(html).toMatch(/<style>[^<]*\.start-zone\{/)
    expect(html).toMatch(/<style>[^<]*\[data-v-/)
    // The start screen's texts in the starting language, and the loader of the bundle.
    expect(html.match(/<script/g)).toHaveLength(2)
    expect(html).not.toContain('type="module"')
    expect(html).toContain(`"/assets/${js}"`)
    const bundle = readFileSync(join(dir, 'assets', js!), 'utf8')
    expect(bundle).not.toMatch(/new Function\(|\beval\(/)
  })
})

describe.each(['en', 'de'] as const)('decryption screen (%s)', (lang) => {
  const text = TEXTS[lang]
  const locale = lang === 'en' ? 'en-US' : 'de-DE'

  it('drop → description → password → decrypt → success → Show File', async () => {
    const page = await openPage(locale)
    await page.getByText(text.dragDrop).waitFor()
    expect(await state(page)).toBe('choose')
    await shot(page, `${lang}-1-choose`)

    await dispatchNative(page, 'drag-over', null)
    await page.locator('.drop-zone.dragging').waitFor()
    await dispatchNative(page, 'drag-drop', { paths: [GOOD, `${DIR}/second.cry`, `${DIR}/third.cry`] })
    await page.getByText(text.ready).waitFor()
    expect(await page.locator('[data-testid="info-directory"]').textContent()).toBe(DIR)
    expect(await page.locator('[data-testid="info-size"]').textContent()).toBe(text.size)
    expect(await page.locator('[data-testid="info-streaming"]').textContent()).toBe(text.streaming)
    await expect.poll(() => page.locator('[data-testid="decrypt"]').isDisabled()).toBe(true)

    await page.locator('#password').fill('correct horse battery staple')
    expect(await state(page)).toBe('ready')
    expect(await page.locator('[data-testid="decrypt"]').isEnabled()).toBe(true)
    await settled(page)
    await shot(page, `${lang}-2-ready`)

    // no decrypt-progress events from this native side: the bar stays where the work starts
    await page.locator('[data-testid="decrypt"]').click()
    await page.locator('[data-testid="decrypt"]').getByText(text.processing).waitFor()
    await page.locator('[data-testid="progress-status"]').getByText(text.deriving).waitFor()
    expect(await page.locator('[data-testid="progress-percent"]').textContent()).toBe('0%')
    expect(await page.locator('#password').isDisabled()).toBe(true)
    await shot(page, `${lang}-3-decrypting`)

    await releaseHeld(page, 'decrypt_file')
    await page.locator('[data-testid="success-notice"]').getByText(text.success).waitFor()
    expect(await state(page)).toBe('done')
    expect(await page.locator('[data-testid="info-file"]').textContent()).toBe('report-1.pdf')
    await settled(page)
    await shot(page, `${lang}-4-done`)

    await page.getByRole('button', { name: text.reveal }).click()
    await expect
      .poll(async () => (await recordedCalls(page)).filter((c) => c.cmd === 'shell:reveal'))
      .toEqual([{ cmd: 'shell:reveal', args: { paths: [`${DIR}/report-1.pdf`] } }])
    const calls = await recordedCalls(page)
    expect(calls.filter((c) => c.cmd === 'get_file_info')).toEqual([
      { cmd: 'get_file_info', args: { filePath: GOOD } },
    ])
    expect(calls.filter((c) => c.cmd === 'decrypt_file')).toEqual([
      { cmd: 'decrypt_file', args: { filePath: GOOD, password: 'correct horse battery staple', outputPath: null } },
    ])

    await page.locator('[data-testid="another"]').click()
    await page.getByText(text.dragDrop).waitFor()
  })

  it('a failed decryption keeps the description and empties the password', async () => {
    const page = await openPage(locale)
    await dispatchNative(page, 'drag-drop', { paths: [WRONG] })
    await page.getByText(text.ready).waitFor()
    await page.locator('#password').fill('wrong')
    await page.locator('[data-testid="decrypt"]').click()
    const notice = page.locator('[data-testid="error-notice"]')
    await notice.getByText(text.failed).waitFor()
    expect(await notice.locator('.details').textContent()).toBe('Invalid password')
    expect(await page.locator('#password').inputValue()).toBe('')
    expect(await page.locator('[data-testid="decrypt"]').isDisabled()).toBe(true)
    expect(await page.locator('[data-testid="info-file"]').textContent()).toBe('notes.txt')
    await settled(page)
    await shot(page, `${lang}-6-error`)
  })

  it('a certificate-mode file blocks the screen', async () => {
    const page = await openPage(locale)
    await dispatchNative(page, 'drag-drop', { paths: [CERT] })
    await page.locator('[data-testid="error-notice"]').getByText(text.cert).waitFor()
    expect(await state(page)).toBe('blocked')
    expect(await page.locator('#password').count()).toBe(0)
    expect(await page.locator('[data-testid="info-size"]').textContent()).toBe('1000 KB')
    await settled(page)
    await shot(page, `${lang}-5-blocked`)

    await page.locator('[data-testid="error-notice"] button').click()
    expect(await state(page)).toBe('ready')
    expect(await page.locator('#password').isDisabled()).toBe(true)
    expect((await recordedCalls(page)).some((c) => c.cmd === 'decrypt_file')).toBe(false)
  })
})

describe('unreadable file', () => {
  it('says what the file is not, with the native text as details', async () => {
    const page = await openPage('en-US')
    await dispatchNative(page, 'drag-drop', { paths: [BROKEN] })
    const notice = page.locator('[data-testid="error-notice"]')
    await notice.getByText(TEXTS.en.notADocument).waitFor()
    expect(await notice.locator('.details').textContent()).toBe('Failed to parse .cry file: JSON decoding error')
    expect(await state(page)).toBe('blocked')
  })
})

// One document per failure the native side names: the screen words each in
// its own message, naming the document and the next step, keeps the English
// text as the detail line, keeps or empties the password as the kind calls
// for, and passes axe-core in that state.
describe('answers by kind', () => {
  const failed = (failure: string, error_key: string, error_message: string, extra: Record<string, unknown> = {}) => ({
    response: { success: false, output_path: '', file_name: 'report.pdf', error_key, error_message, failure, ...extra },
  })
  const ON_DISC = '/media/cdrom/minutes.odt.cry'
  const NAMED = `${DIR}/named.cry`
  const BIDI = `${DIR}/invoice.cry`
  const NO_MODE = `${DIR}/no-mode.cry`
  const script: StandInScript = {
    files: {
      [WRONG]: { ...PASSWORD_INFO, file_name: 'notes.txt' },
      [`${DIR}/damaged.cry`]: PASSWORD_INFO,
      // Described with its card, and refused for its missing end.
      [`${DIR}/cut.cry`]: {
        ...PASSWORD_INFO,
        encrypted_size: 2_097_162,
        failure: 'incomplete',
        failure_message: 'The body ends before part 3 of 4',
      },
      [`${DIR}/empty.cry`]: { error: 'Failed to parse .cry file: JSON decoding error', failure: 'not_a_document' },
      [`${DIR}/two.zip`]: { error: 'Failed to extract .cry from ZIP: Invalid encrypted file format', failure: 'archive_entries' },
      [`${DIR}/huge.zip`]: {
        error: 'Failed to extract .cry from ZIP: File size too big',
        failure: 'archive_too_large',
        size_limit: 1_073_741_824,
      },
      [`${DIR}/cbc.cry`]: { error: 'Unsupported cipher algorithm: AES-CBC', failure: 'unsupported' },
      [CERT]: { ...PASSWORD_INFO, encryption_mode: 'CERTIFICATE' },
      [`${DIR}/gone.cry`]: { error: 'File not found', failure: 'cannot_read' },
      [ON_DISC]: { ...PASSWORD_INFO, file_name: 'minutes.odt' },
      [NAMED]: { ...PASSWORD_INFO, file_name: 'red\u001b[31m.txt', output_name: null, name_refusal: 'control' },
      [BIDI]: { ...PASSWORD_INFO, file_name: 'invoice\u202efdp.sh', output_name: null, name_refusal: 'disguising' },
      [`${DIR}/slow.cry`]: PASSWORD_INFO,
      // A header without encryptionMode: a password document all the same.
      [NO_MODE]: { ...PASSWORD_INFO, file_name: 'minutes.txt', encryption_mode: '' },
    },
    decrypt: {
      [WRONG]: { response: WRONG_PASSWORD_ANSWER },
      [`${DIR}/damaged.cry`]: failed('damaged', 'TAVRIN_ERROR_DECRYPT_CONTENT', 'Decryption failed', { damaged_at: 3_145_728 }),
      [ON_DISC]: { fileName: 'minutes.odt' },
      [NAMED]: failed(
        'name_refused',
        'TAVRIN_ERROR_WRITE_FAILED',
        'Failed to write output file: the recorded file name is hidden, names no file, or holds characters that disguise it',
      ),
      [`${DIR}/slow.cry`]: { hold: true, fileName: 'report.pdf' },
      [NO_MODE]: { fileName: 'minutes.txt' },
    },
    readOnlyFolders: ['/media/cdrom'],
  }

  interface Seen {
    message: string | null
    details: string | null
    /** The password field's value after the answer; null when no password is asked. */
    password: string | null
    saveTo: boolean
    focus: string | null
    violations: string[]
  }
  // [document, how it ends: 'described' (refused when described), 'decrypted', 'cancelled'; what the screen shows]
  type Ending = 'described' | 'decrypted' | 'cancelled' | 'opened'
  const ROWS: Array<[string, Ending, Omit<Seen, 'violations'>]> = [
    [WRONG, 'decrypted', {
      message: 'The password for wrong.cry is not correct. Type it again, minding capital letters.',
      details: 'Invalid password', password: '', saveTo: false, focus: 'password' }],
    [`${DIR}/damaged.cry`, 'decrypted', {
      message: 'damaged.cry is damaged after about 3.15 MB of 5.24 MB. The password was right: get a new copy of the document and try again.',
      details: 'Decryption failed', password: 'correct horse', saveTo: false, focus: 'password' }],
    [`${DIR}/cut.cry`, 'described', {
      message: 'cut.cry is incomplete: its end is missing, as when a download or copy is cut short. Download or copy it again, then open the new copy.',
      details: 'The body ends before part 3 of 4', password: null, saveTo: false, focus: null }],
    [`${DIR}/empty.cry`, 'described', {
      message: 'empty.cry is not an encrypted document: it is empty or another kind of file, perhaps renamed. Choose the .cry document, or the .zip archive that holds it.',
      details: 'Failed to parse .cry file: JSON decoding error', password: null, saveTo: false, focus: null }],
    [`${DIR}/two.zip`, 'described', {
      message: 'The archive two.zip does not hold exactly one encrypted document. Extract the .cry document you need and open it directly.',
      details: 'Failed to extract .cry from ZIP: Invalid encrypted file format', password: null, saveTo: false, focus: null }],
    [`${DIR}/huge.zip`, 'described', {
      message: 'The document in the archive huge.zip is larger than 1 GiB, the most taken from an archive. Extract the .cry document and open it directly.',
      details: 'Failed to extract .cry from ZIP: File size too big', password: null, saveTo: false, focus: null }],
    [`${DIR}/cbc.cry`, 'described', {
      message: 'cbc.cry is encrypted with a method this version of Velmoran Access does not know. Install a newer version, or ask the sender to encrypt it again.',
      details: 'Unsupported cipher algorithm: AES-CBC', password: null, saveTo: false, focus: null }],
    [CERT, 'described', {
      message: 'contract.cry is protected with a certificate, which Velmoran Access cannot open. Ask the sender for a copy protected with a password.',
      details: null, password: null, saveTo: false, focus: null }],
    [`${DIR}/gone.cry`, 'described', {
      message: 'gone.cry could not be read. Check that it is still there and that you may read it, then open it again.',
      details: 'File not found', password: null, saveTo: false, focus: null }],
    [ON_DISC, 'decrypted', {
      message: 'The decrypted file of minutes.odt.cry could not be saved next to it. Choose another place with Save to…',
      details: 'Failed to write output file: Permission denied (os error 13)', password: 'correct horse', saveTo: true, focus: 'notice-action' }],
    // A recorded name that will not be used is said before the password, with Save to… offered.
    [NAMED, 'described', {
      message: 'The file name recorded in named.cry contains control characters, which can hide part of it, so it is not used. Choose a name with Save to…',
      details: null, password: '', saveTo: true, focus: null }],
    [BIDI, 'described', {
      message: 'The file name recorded in invoice.cry contains invisible or direction-changing characters that can make it read as another name, so it is not used. Choose a name with Save to…',
      details: null, password: '', saveTo: true, focus: null }],
    [`${DIR}/slow.cry`, 'cancelled', {
      message: 'Decrypting slow.cry was cancelled and nothing was written. Choose Decrypt File to start again.',
      details: null, password: 'correct horse', saveTo: false, focus: 'password' }],
    // No mode in the header: described as a password document, and the right password opens it.
    [NO_MODE, 'opened', {
      message: 'Decryption successful',
      details: null, password: null, saveTo: false, focus: 'reveal' }],
  ]

  /** Plays one row: the document dropped, decrypted or cancelled where the row says so. */
  async function play(page: Page, path: string, ending: Ending) {
    await dispatchNative(page, 'drag-drop', { paths: [path] })
    await page.locator('[data-testid="info-directory"], [data-testid="error-notice"]').first().waitFor()
    if (ending === 'opened') {
      // Said before the password: a password document, with its field ready.
      const mode = (await page.evaluate(() => document.documentElement.lang)) === 'de' ? 'Passwort' : 'Password'
      expect(await page.locator('[data-testid="info-mode"]').textContent()).toBe(mode)
      expect(await page.locator('#password').isEnabled()).toBe(true)
      expect(await page.locator('[data-testid="error-notice"]').count()).toBe(0)
      await page.locator('#password').fill('correct horse')
      await page.locator('[data-testid="decrypt"]').click()
      const success = page.locator('[data-testid="success-notice"]')
      await success.waitFor()
      await page.locator('[data-testid="info-file"]').getByText('minutes.txt').waitFor()
      return success
    }
    const notice = page.locator(ending === 'cancelled' ? '[data-testid="info-notice"]' : '[data-testid="error-notice"]')
    if (ending !== 'described') {
      await page.locator('#password').fill('correct horse')
      await page.locator('[data-testid="decrypt"]').click()
      if (ending === 'cancelled') {
        await page.locator('[data-testid="progress-bar"]').waitFor()
        await page.locator('[data-testid="cancel"]').click()
      }
    }
    // Every message names its document: an earlier document's notice is not taken for this one's.
    await notice.getByText(path.slice(path.lastIndexOf('/') + 1)).waitFor()
    return notice
  }
  const shotName = (path: string) => path.slice(path.lastIndexOf('/') + 1).replace(/\.[^.]*$/, '')

  // Pictures for the documentation only: every answer in German, and a few in the dark scheme.
  it.runIf(DOC_SHOTS)('pictures of every answer in German and in the dark scheme', async () => {
    const page = await openPage('de-DE', script)
    await page.emulateMedia({ reducedMotion: 'reduce' })
    for (const [path, ending] of ROWS) {
      await play(page, path, ending)
      await docShot(page, `de-failure-${shotName(path)}`)
    }
    const dark = await openPage('en-US', script)
    await dark.emulateMedia({ reducedMotion: 'reduce', colorScheme: 'dark' })
    for (const [path, ending] of ROWS.filter(([p]) => [WRONG, NAMED].includes(p))) {
      await play(dark, path, ending)
      await docShot(dark, `dark-failure-${shotName(path)}`)
    }
  })

  it('words every failure in its own message, and each state passes axe-core', async () => {
    const page = await openPage('en-US', script)
    await page.emulateMedia({ reducedMotion: 'reduce' })
    const seen: Record<string, Seen> = {}
    for (const [path, ending] of ROWS) {
      // A drop replaces the document shown, whatever the state.
      const notice = await play(page, path, ending)
      const field = page.locator('#password')
      seen[path] = {
        message: await notice.locator('.message').textContent(),
        details: (await notice.locator('.details').count()) ? await notice.locator('.details').textContent() : null,
        password: (await field.count()) ? await field.inputValue() : null,
        saveTo: (await notice.locator('[data-testid="notice-action"]').count()) === 1,
        focus:
          ending === 'described'
            ? null
            : await page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('data-testid') || null),
        violations: await violations(page),
      }
      await docShot(page, `en-failure-${shotName(path)}`)
    }
    expect(seen).toEqual(Object.fromEntries(ROWS.map(([path, , shown]) => [path, { ...shown, violations: [] }])))
    // No password was asked of a document refused when it was described.
    const decrypted = (await callsOf(page, 'decrypt_file')).map((c) => c.args.filePath)
    expect(decrypted).toEqual(ROWS.filter(([, ending]) => ending !== 'described').map(([path]) => path))
  })
})

/** Holds the page's script bundle back until the returned function is called. */
async function holdScripts(page: Page): Promise<() => void> {
  let release: () => void = () => {}
  const held = new Promise<void>((resolve) => (release = resolve))
  await page.route('**/assets/*.js', async (route) => {
    await held
    await route.continue()
  })
  return release
}

describe('start screen', () => {
  // What the static markup of index.html draws, and what the app draws in its place.
  const PAIRS = [
    ['.start-card', '.card'],
    ['.start-zone', '[data-testid="drop-zone"]'],
    ['.start-icon', '[data-testid="drop-zone"] svg'],
    ['.start-drag', '.drag-text'],
    ['.start-or', '.or-text'],
    ['.start-zone button', '[data-testid="drop-zone"] button'],
    ['.start-hint', '.hint'],
    ['.start-footer button', '[data-testid="language-selector"]'],
  ] as const
  const boxes = (page: Page, selectors: readonly string[]) =>
    page.evaluate(
      (list) =>
        list.map((selector) => {
          const element = document.querySelector(selector)
          if (!element) return `${selector}: missing`
          const r = element.getBoundingClientRect()
          const text = (element as HTMLElement).innerText?.trim() ?? ''
          // The footer's box moves sideways once the version is known; the others stay put.
          const x = selector.includes('footer') || selector.includes('language') ? 0 : Math.round(r.x)
          return `${x},${Math.round(r.y)} ${Math.round(r.width) * (x === 0 ? 0 : 1)}x${Math.round(r.height)} ${text}`
        }),
      [...selectors],
    )

  it.each([
    [800, 750, 'en-US', null, 'Browse Files'],
    [480, 640, 'de-AT', null, 'Dateien durchsuchen'],
    [800, 750, 'fr-FR', 'xx', 'Parcourir les fichiers'],
  ] as const)('at %d×%d (%s, stored %s) draws the drop zone in its language before the scripts run, where the app then draws it, and focus starts on %s', async (width, height, locale, stored, browse) => {
    session = await openBrowser(locale, { width, height })
    const page = session.context.pages()[0] ?? (await session.context.newPage())
    await installNativeStandIn(page, SCRIPT)
    if (stored) await page.addInitScript((code) => localStorage.setItem('locale', code), stored)
    // The page's scripts are held back until the start screen has been looked at.
    const release = await holdScripts(page)
    await page.goto(pageUrl)
    await page.locator('[data-testid="start-frame"]').waitFor()
    const before = await boxes(page, PAIRS.map(([start]) => start))
    expect(await violations(page)).toEqual([])
    release()
    await page.locator('[data-testid="footer-text"]').getByText('v2.2.0').waitFor()
    expect(await page.locator('[data-testid="start-frame"]').count()).toBe(0)
    expect(await boxes(page, PAIRS.map(([, app]) => app))).toEqual(before)
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe(browse)
  })
})

describe('first frame', () => {
  // The shell hands the page the language chosen in it before any script runs,
  // and the web view knows the desktop's scheme before it paints.
  it.each([
    ['the language chosen in the page', { startLocale: 'de' }, 'light', 'de', 'Dateien durchsuchen', 'rgb(255, 255, 255)'],
    ['the dark scheme', {}, 'dark', 'en', 'Browse Files', 'rgb(26, 32, 44)'],
  ] as const)('is drawn in %s before the scripts run, and the app keeps it', async (_name, start, scheme, lang, browse, card) => {
    session = await openBrowser('en-US')
    const page = session.context.pages()[0] ?? (await session.context.newPage())
    await page.emulateMedia({ colorScheme: scheme })
    await installNativeStandIn(page, { ...SCRIPT, ...start })
    const release = await holdScripts(page)
    await page.goto(pageUrl)
    await page.locator('[data-testid="start-frame"]').waitFor()
    const drawn = () =>
      page.evaluate(() => [
        document.documentElement.lang,
        document.querySelector('main button')?.textContent?.trim(),
        getComputedStyle(document.querySelector('main section')!).backgroundColor,
      ])
    expect(await drawn()).toEqual([lang, browse, card])
    release()
    await page.locator('[data-testid="footer-text"]').getByText('v2.2.0').waitFor()
    expect(await drawn()).toEqual([lang, browse, card])
    // Nothing stored in the page: nothing to hand back to the shell.
    expect(await callsOf(page, 'shell:remember_locale')).toEqual([])
  })
})

describe('language', () => {
  it('starts from the browser language, switches at once (the document too), and keeps the choice across a reload', async () => {
    const page = await openPage('de-AT')
    await page.getByText(TEXTS.de.dragDrop).waitFor()
    const button = page.locator('[data-testid="language-selector"]')
    const options = page.locator('[data-testid="language-list"] [role="option"]')
    await button.click()
    expect(await options.allTextContents()).toEqual([
      'Français',
      'English',
      'Deutsch',
      'Nederlands',
      'Español',
      'Português',
      'Italiano',
    ])
    expect(await page.locator('[role="option"][aria-selected="true"]').getAttribute('lang')).toBe('de')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de')

    await page.locator('[role="option"][lang="it"]').click()
    await page.getByText('Trascina e rilascia un file qui').waitFor()
    expect(await page.evaluate(() => localStorage.getItem('locale'))).toBe('it')
    // The shell keeps it for the next start's first frame.
    expect(await callsOf(page, 'shell:remember_locale')).toEqual([{ cmd: 'shell:remember_locale', args: { locale: 'it' } }])
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('it')

    await page.reload()
    await page.getByText('Trascina e rilascia un file qui').waitFor()
    expect(await button.textContent()).toBe('Italiano')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('it')
  })

  // In a short window the footer's button sits near the bottom: the list must open where it fits.
  it.each([
    [800, 750],
    [800, 420],
    [400, 400],
    [480, 260],
  ])('at %d×%d the open list stays in the window and every language can be reached', async (width, height) => {
    session = await openBrowser('en-US', { width, height })
    const page = session.context.pages()[0] ?? (await session.context.newPage())
    await installNativeStandIn(page, SCRIPT)
    await page.goto(pageUrl)
    const button = page.locator('[data-testid="language-selector"]')
    await button.scrollIntoViewIfNeeded()
    await button.click()
    const list = page.locator('[data-testid="language-list"]:not(.measuring)')
    await list.waitFor()
    const box = await list.boundingBox()
    expect(box).not.toBeNull()
    expect(box!.y).toBeGreaterThanOrEqual(0)
    expect(box!.y + box!.height).toBeLessThanOrEqual(height)
    // Each language in turn, by the keyboard: it is brought into the list's view.
    const listTop = box!.y
    const listBottom = box!.y + box!.height
    await page.keyboard.press('Home')
    for (let i = 0; i < 7; i++) {
      const option = page.locator('[role="option"].active')
      const r = (await option.boundingBox())!
      expect(r.y, `option ${i}`).toBeGreaterThanOrEqual(listTop - 1)
      expect(r.y + r.height, `option ${i}`).toBeLessThanOrEqual(listBottom + 1)
      await page.keyboard.press('ArrowDown')
    }
    if (width === 800 && height === 420) await page.screenshot({ path: join(SHOTS, 'language-list-short.png') })
    expect(await violations(page)).toEqual([])
    await page.keyboard.press('Escape')
    await list.waitFor({ state: 'detached' })
  })

  it('ignores an unsupported stored value and an unsupported browser language', async () => {
    session = await openBrowser('ja-JP')
    const page = session.context.pages()[0] ?? (await session.context.newPage())
    await installNativeStandIn(page, SCRIPT)
    await page.addInitScript(() => localStorage.setItem('locale', 'xx'))
    await page.goto(pageUrl)
    await page.getByText(TEXTS.en.dragDrop).waitFor()
    expect(await page.evaluate(() => localStorage.getItem('locale'))).toBe('xx')
  })
})

describe('update banner', () => {
  const control = inject('versionControlUrl')

  async function serve(status: number, body: unknown) {
    const res = await fetch(`${control}/__answer`, {
      method: 'PUT',
      body: JSON.stringify({ status, body: typeof body === 'string' ? body : JSON.stringify(body) }),
    })
    expect(res.status).toBe(204)
  }
  const requests = async () => ((await (await fetch(`${control}/__requests`)).json()) as { requests: number }).requests

  it('offers a newer version from the loopback service and opens it through the shell', async () => {
    await serve(200, { access: { version: '2.10.0', url: 'https://velmoran.example/download/access' } })
    const page = await openPage('en-US')
    const banner = page.locator('[data-testid="update-banner"]')
    await banner.getByText('New version (2.10.0) available').waitFor()
    expect(await requests()).toBe(1)
    await settled(page)
    await shot(page, 'en-7-update-banner')

    await banner.getByRole('button', { name: 'Download' }).click()
    await expect
      .poll(async () => (await recordedCalls(page)).filter((c) => c.cmd === 'shell:open_url'))
      .toEqual([{ cmd: 'shell:open_url', args: { path: 'https://velmoran.example/download/access' } }])

    await banner.getByRole('button', { name: 'Close' }).click()
    await banner.waitFor({ state: 'detached' })
    await dispatchNative(page, 'drag-drop', { paths: [GOOD] })
    await page.getByText(TEXTS.en.ready).waitFor()
    expect(await banner.count()).toBe(0)
    expect(await requests()).toBe(1)
  })

  it('shows no banner and warns once when the service answers 404', async () => {
    await serve(404, 'not here')
    session = await openBrowser('en-US')
    const page = session.context.pages()[0] ?? (await session.context.newPage())
    const warnings: string[] = []
    page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text())
    })
    await installNativeStandIn(page, SCRIPT)
    await page.goto(pageUrl)
    await expect.poll(() => warnings.filter((w) => w.startsWith('Failed to fetch versions:'))).toEqual([
      'Failed to fetch versions: 404',
    ])
    expect(await page.locator('[data-testid="update-banner"]').count()).toBe(0)
    expect(await page.getByText(TEXTS.en.dragDrop).isVisible()).toBe(true)
  })
})

// ---- long work, other places to save, the name actually written ----

const READ_ONLY = '/media/cdrom'
const ON_CD = `${READ_ONLY}/minutes.odt.cry`
const WELCOME = `${DIR}/welcome.cry`

const STORY_SCRIPT: StandInScript = {
  files: {
    [ARCHIVE]: { ...PASSWORD_INFO, file_name: 'backup.tar', encrypted_size: 1_073_741_824 },
    [ON_CD]: { ...PASSWORD_INFO, file_name: 'minutes.odt', is_streaming: false, chunk_count: null },
    [WELCOME]: { ...PASSWORD_INFO, file_name: 'letters/welcome.txt', is_streaming: false, chunk_count: null },
  },
  decrypt: {
    [ARCHIVE]: { hold: true, progress: true, fileName: 'backup.tar' },
    [ON_CD]: { delayMs: 300, fileName: 'minutes.odt' },
    [WELCOME]: { delayMs: 300, fileName: 'letters/welcome.txt' },
  },
  readOnlyFolders: [READ_ONLY],
  existing: [`${DIR}/welcome.txt`],
  saveDialogAnswer: `${DIR}/minutes.odt`,
}

const STORY_TEXTS = {
  en: {
    extracting: 'Extracting from archive...',
    cancelled: 'was cancelled and nothing was written.',
    writeFailed: 'could not be saved next to it. Choose another place with Save to…',
    saveTo: 'Save to…',
    loading: 'Reading file...',
    filters: ['Tavrin Files', 'All files'],
    question: 'Stop decrypting backup.zip and open welcome.cry?',
    cancelAndOpen: 'Cancel and open',
    notOpened: '2 more files were not opened: drop or choose one file at a time.',
    open: 'Open',
    handoffFailed: 'No application answered. The decrypted file is here:',
    copy: 'Copy path',
    copied: 'Path copied',
  },
  de: {
    extracting: 'Aus dem Archiv extrahieren...',
    cancelled: 'wurde abgebrochen, es wurde nichts geschrieben.',
    writeFailed: 'konnte nicht daneben gespeichert werden.',
    saveTo: 'Speichern unter…',
    loading: 'Datei wird gelesen...',
    filters: ['Tavrin-Dateien', 'Alle Dateien'],
    question: 'Entschlüsselung von backup.zip abbrechen und welcome.cry öffnen?',
    cancelAndOpen: 'Abbrechen und öffnen',
    notOpened: '2 weitere Dateien wurden nicht geöffnet: Ziehen oder wählen Sie jeweils nur eine Datei.',
    open: 'Öffnen',
    handoffFailed: 'Keine Anwendung hat reagiert. Die entschlüsselte Datei liegt hier:',
    copy: 'Pfad kopieren',
    copied: 'Pfad kopiert',
  },
} as const

const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '')
const focusedTestId = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? '')
const callsOf = async (page: Page, cmd: string) => (await recordedCalls(page)).filter((c) => c.cmd === cmd)

describe.each(['en', 'de'] as const)('user stories (%s)', (lang) => {
  const text = { ...TEXTS[lang], ...STORY_TEXTS[lang] }
  const locale = lang === 'en' ? 'en-US' : 'de-DE'

  it('a long decryption shows real progress and can be cancelled, keeping the password', async () => {
    const page = await openPage(locale, STORY_SCRIPT)
    await dispatchNative(page, 'drag-drop', { paths: [ARCHIVE] })
    await page.getByText(text.ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('#password').press('Enter')

    await page.locator('[data-testid="progress-status"]').getByText(text.extracting).waitFor()
    const percent = async () => parseInt((await page.locator('[data-testid="progress-percent"]').textContent()) ?? '', 10)
    await expect.poll(percent).toBeGreaterThan(15)
    await docShot(page, `${lang}-progress`)

    await page.locator('[data-testid="cancel"]').click()
    await page.locator('[data-testid="info-notice"]').getByText(text.cancelled).waitFor()
    expect(await state(page)).toBe('ready')
    expect(await page.locator('#password').inputValue()).toBe('correct horse')
    expect(await page.locator('[data-testid="error-notice"]').count()).toBe(0)
    expect(await focusedId(page)).toBe('password')
    expect(await callsOf(page, 'cancel_decrypt')).toEqual([{ cmd: 'cancel_decrypt', args: {} }])
    await docShot(page, `${lang}-cancelled`)
  })

  it('Ctrl+O opens a document, the title follows the work, Escape cancels it', async () => {
    const page = await openPage(locale, { ...STORY_SCRIPT, dialogAnswer: ARCHIVE })
    const title = () => page.evaluate(() => document.title)
    expect(await title()).toBe('Velmoran Access')
    await page.keyboard.press('Control+o')
    await page.getByText(text.ready).waitFor()
    expect(await title()).toBe('backup.zip – Velmoran Access')
    const [dialog] = await callsOf(page, 'shell:open_dialog')
    const filters = (dialog.args.options as { filters: Array<{ name: string }> }).filters
    expect(filters.map((f) => f.name)).toEqual(text.filters)

    await page.locator('#password').fill('correct horse')
    await page.locator('#password').press('Enter')
    await page.locator('[data-testid="progress-status"]').getByText(text.extracting).waitFor()
    await expect.poll(title).toMatch(/^\d+ % – backup\.zip – Velmoran Access$/)
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="info-notice"]').getByText(text.cancelled).waitFor()
    expect(await callsOf(page, 'cancel_decrypt')).toHaveLength(1)
    expect(await title()).toBe('backup.zip – Velmoran Access')
  })

  it('an unwritable folder keeps the password and offers Save to…', async () => {
    const page = await openPage(locale, STORY_SCRIPT)
    await dispatchNative(page, 'drag-drop', { paths: [ON_CD] })
    await page.getByText(text.ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('[data-testid="decrypt"]').click()

    const notice = page.locator('[data-testid="error-notice"]')
    await notice.getByText(text.writeFailed).waitFor()
    expect(await notice.locator('.details').textContent()).toBe(
      'Failed to write output file: Permission denied (os error 13)',
    )
    expect(await page.locator('#password').inputValue()).toBe('correct horse')
    // trying the same folder again would fail again: focus and Enter go to Save to…
    await expect.poll(() => focusedTestId(page)).toBe('notice-action')
    expect(await notice.locator('[data-testid="notice-action"]').textContent()).toContain(text.saveTo)
    await docShot(page, `${lang}-write-failed`)

    await page.keyboard.press('Enter')
    await page.locator('[data-testid="success-notice"]').getByText(text.success).waitFor()
    expect(await page.locator('[data-testid="info-file"]').textContent()).toBe('minutes.odt')
    expect(await page.locator('[data-testid="info-directory"]').textContent()).toBe(DIR)
    expect(await callsOf(page, 'shell:save_dialog')).toEqual([
      { cmd: 'shell:save_dialog', args: { options: { defaultName: 'minutes.odt', defaultFolder: READ_ONLY } } },
    ])
    expect((await callsOf(page, 'decrypt_file')).map((c) => c.args.outputPath)).toEqual([null, `${DIR}/minutes.odt`])
  })

  it('a taken name shows the name actually written, after a visible loading step', async () => {
    const page = await openPage(locale, { ...STORY_SCRIPT, holdInfo: true, dialogAnswer: WELCOME })
    await page.locator('.hint').click() // anywhere in the drop zone browses
    const loading = page.locator('[data-testid="loading"]')
    await loading.getByText(text.loading).waitFor()
    expect(await page.locator('[data-testid="loading-name"]').textContent()).toBe('welcome.cry')
    expect(await page.locator('#password').isDisabled()).toBe(true)
    await docShot(page, `${lang}-loading`)

    await releaseHeld(page, 'get_file_info')
    await page.getByText(text.ready).waitFor()
    await expect.poll(() => focusedId(page)).toBe('password')
    await page.keyboard.type('correct horse')
    await page.keyboard.press('Enter')
    await page.locator('[data-testid="success-notice"]').getByText(text.success).waitFor()
    expect(await page.locator('[data-testid="info-file"]').textContent()).toBe('welcome-1.txt')
    expect(await page.locator('[data-testid="info-directory"]').textContent()).toBe(DIR)
    await docShot(page, `${lang}-done-name-taken`)

    await page.getByRole('button', { name: text.reveal }).click()
    await expect
      .poll(() => callsOf(page, 'shell:reveal'))
      .toEqual([{ cmd: 'shell:reveal', args: { paths: [`${DIR}/welcome-1.txt`] } }])
    expect(await callsOf(page, 'shell:open_dialog')).toHaveLength(1)
  })
})

describe.each(['en', 'de'] as const)('any file at any time, and after success (%s)', (lang) => {
  const text = { ...TEXTS[lang], ...STORY_TEXTS[lang] }
  const locale = lang === 'en' ? 'en-US' : 'de-DE'

  it('a file asked for during a decryption waits for an answer; "Cancel and open" opens it once stopped', async () => {
    const page = await openPage(locale, { ...STORY_SCRIPT, dialogAnswer: WELCOME })
    await dispatchNative(page, 'drag-drop', { paths: [ARCHIVE] })
    await page.getByText(text.ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('#password').press('Enter')
    await page.locator('[data-testid="progress-status"]').getByText(text.extracting).waitFor()

    const question = page.locator('[data-testid="replace-question"]')
    await page.keyboard.press('Control+o')
    await question.getByText(text.question).waitFor()
    await expect.poll(() => focusedTestId(page)).toBe('notice-secondary')
    await page.keyboard.press('Enter') // Keep going
    await question.waitFor({ state: 'detached' })
    expect(await state(page)).toBe('decrypting')
    expect(await callsOf(page, 'cancel_decrypt')).toEqual([])

    await dispatchNative(page, 'drag-drop', { paths: [WELCOME, `${DIR}/a.cry`, `${DIR}/b.cry`] })
    await question.getByRole('button', { name: text.cancelAndOpen }).click()
    await page.locator('[data-testid="not-opened-notice"]').getByText(text.notOpened).waitFor()
    await expect.poll(() => state(page)).toBe('ready')
    expect(await callsOf(page, 'cancel_decrypt')).toHaveLength(1)
    expect((await callsOf(page, 'get_file_info')).map((c) => c.args.filePath)).toEqual([ARCHIVE, WELCOME])
    expect(await page.evaluate(() => document.title)).toBe('welcome.cry – Velmoran Access')
    expect(await page.locator('#password').inputValue()).toBe('')
  })

  it('Open hands the written file over; when nothing answers, the path is shown with Copy', async () => {
    const page = await openPage(locale, {
      ...STORY_SCRIPT,
      revealError: 'no file manager',
      openPathError: 'No application is registered as handling this file',
    })
    await session!.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(pageUrl).origin })
    await dispatchNative(page, 'drag-drop', { paths: [WELCOME] })
    await page.getByText(text.ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('#password').press('Enter')
    await page.locator('[data-testid="success-notice"]').getByText(text.success).waitFor()
    await expect.poll(() => focusedTestId(page)).toBe('reveal')

    await page.getByRole('button', { name: text.open, exact: true }).click()
    const panel = page.locator('[data-testid="handoff-failed"]')
    await panel.getByText(text.handoffFailed).waitFor()
    expect(await panel.locator('[data-testid="output-path"]').inputValue()).toBe(`${DIR}/welcome-1.txt`)
    expect(await callsOf(page, 'shell:open_path')).toEqual([
      { cmd: 'shell:open_path', args: { path: `${DIR}/welcome-1.txt` } },
    ])
    await docShot(page, `${lang}-open-failed`)

    await panel.getByRole('button', { name: text.copy }).click()
    await panel.getByRole('button', { name: text.copied }).waitFor()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`${DIR}/welcome-1.txt`)
  })
})

// The work as it goes: its own progress, its stop, and what is asked during it.
describe('while the work runs', () => {
  const BIG = `${DIR}/big.cry`
  const script: StandInScript = {
    files: {
      [BIG]: { ...PASSWORD_INFO, output_name: 'report.pdf' },
      [WELCOME]: { ...PASSWORD_INFO, file_name: 'welcome.txt', output_name: 'welcome.txt' },
    },
    decrypt: { [BIG]: { hold: true, holdStop: true, progress: true, fileName: 'report.pdf' } },
  }
  async function start(page: Page) {
    await dispatchNative(page, 'drag-drop', { paths: [BIG] })
    await page.getByText(TEXTS.en.ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('#password').press('Enter')
    await page.locator('[data-testid="progress-bar"]').waitFor()
  }
  const shown = (page: Page) =>
    page.evaluate(() => [
      document.querySelector('[data-testid="progress-percent"]')?.textContent,
      document.querySelector('[data-testid="progress-status"]')?.textContent,
      document.title,
    ])

  it('shows the work\'s progress from 0 %, the bar and the title with one number', async () => {
    const page = await openPage('en-US', script)
    await start(page)
    await expect.poll(() => shown(page)).toEqual(['0%', TEXTS.en.deriving, '0 % – big.cry – Velmoran Access'])
    // The busy button takes its disabled colours at once: no frame of grey text on blue.
    expect(await page.locator('[data-testid="decrypt"]').evaluate((b) => getComputedStyle(b).transitionDuration)).toBe('0s')
    await dispatchNative(page, 'decrypt-progress', { phase: 'decrypting', done: 500, total: 1000 })
    await expect.poll(() => shown(page)).toEqual(['55%', TEXTS.en.decrypting, '55 % – big.cry – Velmoran Access'])
  })

  it('says it is stopping from the cancel to the answer', async () => {
    const page = await openPage('en-US', script)
    await page.emulateMedia({ reducedMotion: 'reduce' })
    await start(page)
    await dispatchNative(page, 'decrypt-progress', { phase: 'decrypting', done: 970, total: 1000 })
    await page.locator('[data-testid="cancel"]').click()
    await expect.poll(() => state(page)).toBe('stopping')
    await expect.poll(() => shown(page)).toEqual(['96%', 'Stopping…', 'Stopping – big.cry – Velmoran Access'])
    expect(await page.locator('[data-testid="decrypt"]').textContent()).toContain('Stopping…')
    expect(await page.locator('[data-testid="cancel"]').isDisabled()).toBe(true)
    expect(await violations(page)).toEqual([])
    await docShot(page, 'en-stopping')
    await releaseHeld(page, 'stop')
    await page.locator('[data-testid="info-notice"]').getByText(STORY_TEXTS.en.cancelled).waitFor()
    expect(await page.evaluate(() => document.title)).toBe('big.cry – Velmoran Access')
  })

  it('opens a document dropped during the work once it ends, when the question was left unanswered', async () => {
    const page = await openPage('en-US', script)
    await start(page)
    await dispatchNative(page, 'drag-drop', { paths: [WELCOME] })
    await page.locator('[data-testid="replace-question"]').waitFor()
    await releaseHeld(page, 'decrypt_file')
    await page.locator('[data-testid="info-file"]').getByText('welcome.txt').waitFor()
    expect(await state(page)).toBe('ready')
    expect(await page.locator('[data-testid="earlier-notice"] .message').textContent()).toBe(
      `Decrypting big.cry finished: report.pdf was saved in ${DIR}.`,
    )
    expect(await callsOf(page, 'cancel_decrypt')).toEqual([])
    expect(await focusedId(page)).toBe('password')
  })

  it('after "Keep going" on the close question, Enter and Space do not stop the work', async () => {
    const page = await openPage('en-US', script)
    await start(page)
    await dispatchNative(page, 'close-requested', null)
    await expect.poll(() => focusedTestId(page)).toBe('notice-secondary')
    await page.keyboard.press('Escape')
    await page.locator('[data-testid="close-question"]').waitFor({ state: 'detached' })
    expect(await focusedTestId(page)).toBe('progress-bar')
    await page.keyboard.press('Enter')
    await page.keyboard.press('Space')
    expect(await state(page)).toBe('decrypting')
    expect(await callsOf(page, 'cancel_decrypt')).toEqual([])
    expect(await callsOf(page, 'shell:close')).toEqual([])
  })
})

describe('small windows', () => {
  const CONTROLS = [
    '#password',
    'button.toggle',
    '[data-testid="cancel"]',
    '[data-testid="decrypt"]',
    '[data-testid="notice-action"]',
    '[data-testid="error-notice"] button.dismiss',
    '[data-testid="language-selector"]',
  ]

  it.each([
    ['en', 800, 575],
    ['en', 480, 640],
    ['de', 480, 640],
    ['de', 400, 400],
  ] as const)('%s at %d×%d: every control can be reached and the notification covers none', async (lang, width, height) => {
    const page = await openPage(lang === 'en' ? 'en-US' : 'de-DE', STORY_SCRIPT, { width, height })
    await dispatchNative(page, 'drag-drop', { paths: [ON_CD] })
    await page.getByText(TEXTS[lang].ready).waitFor()
    await page.locator('#password').fill('correct horse')
    await page.locator('[data-testid="decrypt"]').click()
    await page.locator('[data-testid="error-notice"]').getByText(STORY_TEXTS[lang].writeFailed).waitFor()
    await settled(page)
    if (width === 480) await docShot(page, `${lang}-480-write-failed`)

    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width)
    for (const selector of CONTROLS) {
      const control = page.locator(selector)
      await control.scrollIntoViewIfNeeded()
      // the control itself is what a click at its centre hits
      const hit = await control.evaluate((el) => {
        const r = el.getBoundingClientRect()
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        return top !== null && (top === el || el.contains(top))
      })
      expect(hit, selector).toBe(true)
    }
    const overlaps = await page.evaluate(() => {
      const notice = document.querySelector('[data-testid="error-notice"]')!.getBoundingClientRect()
      return ['#password', '[data-testid="cancel"]', '[data-testid="decrypt"]'].filter((sel) => {
        const r = document.querySelector(sel)!.getBoundingClientRect()
        return r.left < notice.right && notice.left < r.right && r.top < notice.bottom && notice.top < r.bottom
      })
    })
    expect(overlaps).toEqual([])
  })
})
