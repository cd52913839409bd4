import { afterAll } from 'vitest'
import { chromium, type Browser, type BrowserContext } from 'playwright-core'

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

export interface Session {
  context: BrowserContext
  close(): Promise<void>
}

export const WINDOW_SIZE = { width: 800, height: 750 }

// One Chromium per test file, started with the file's first session; each
// session is a context of its own in it (its own storage and cookies, as a
// fresh profile has), which costs a fraction of starting the browser again.
let browser: Promise<Browser> | null = null

afterAll(async () => {
  const started = browser
  browser = null
  if (started) await (await started).close()
})

/** A fresh context (empty storage) in Debian's Chromium, headless. */
export async function openBrowser(locale = 'en-US', viewport = WINDOW_SIZE): Promise<Session> {
  browser ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS })
  const context = await (await browser).newContext({ locale, viewport })
  return {
    context,
    async close() {
      await context.close()
    },
  }
}
