import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium, type BrowserContext } from 'playwright-core'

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

/** Debian's Chromium, headless, with a fresh profile (user data directory) of its own. */
export async function openBrowser(locale = 'en-US', viewport = WINDOW_SIZE): Promise<Session> {
  const profile = mkdtempSync(join(tmpdir(), 'velmoran-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    locale,
    viewport,
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
