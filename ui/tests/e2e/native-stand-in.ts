import type { Page } from 'playwright-core'

/** One scripted decrypt_file. */
export interface DecryptPlan {
  /** How long the work takes. */
  delayMs?: number
  /** A fixed answer. Ignored when `fileName` is given. */
  response?: Record<string, unknown>
  /**
   * The header's file name: the stand-in then picks the output path as the
   * command does (beside the document, or `outputPath`; a taken name gets -1, -2, …)
   * and answers success, or TAVRIN_ERROR_WRITE_FAILED in a read-only folder.
   */
  fileName?: string
  /** Send "decrypt-progress" events while working (extracting first for a .zip). */
  progress?: boolean
  /**
   * Hold the work until the test calls releaseHeld(page, 'decrypt_file') or the
   * page cancels, instead of taking a time: the page is then seen in its
   * working state on a fast machine and a slow one alike. With `progress`, the
   * first phase is reported at 80 % before the hold and the rest after it.
   */
  hold?: boolean
  /**
   * With `hold`: a cancel does not end the work at once; it answers as
   * cancelled once the test calls releaseHeld(page, 'stop'), so the page is
   * seen while the work is stopping.
   */
  holdStop?: boolean
}

/** What the scripted native side answers; keyed by the path the page sends. */
export interface StandInScript {
  version?: string
  /** The language the shell kept from an earlier run, handed over before the page's scripts. */
  startLocale?: string
  dialogAnswer?: string | null
  /** shell:save_dialog answers this (null: the user cancelled). */
  saveDialogAnswer?: string | null
  /**
   * get_file_info: a FileInfoResponse, or { error } to reject with that string
   * (with `failure`, and `size_limit`, beside it in the envelope when given).
   */
  files?: Record<string, Record<string, unknown> | { error: string; failure?: string; size_limit?: number }>
  /** get_file_info takes this long (the entry being copied out of an archive). */
  infoDelayMs?: number
  /** get_file_info waits until the test calls releaseHeld(page, 'get_file_info'). */
  holdInfo?: boolean
  decrypt?: Record<string, DecryptPlan>
  /** Folders in which nothing can be created. */
  readOnlyFolders?: string[]
  /** Paths that already exist. */
  existing?: string[]
  /** shell:reveal and shell:open_path fail with these texts (no file manager, no application). */
  revealError?: string
  openPathError?: string
}

export interface RecordedCall {
  cmd: string
  args: Record<string, unknown>
}

/**
 * Installs, before the page's own script runs, a scripted stand-in for the
 * shell's "velmoran" script message handler. It follows the transport exactly:
 * the message is a JSON string {cmd, args}; the reply promise resolves with a
 * JSON string envelope {ok, value} or {ok:false, error}. Every message is
 * recorded in window.__standInCalls.
 */
export async function installNativeStandIn(page: Page, script: StandInScript): Promise<void> {
  await page.addInitScript((s: StandInScript) => {
    const calls: RecordedCall[] = []
    ;(window as unknown as { __standInCalls: RecordedCall[] }).__standInCalls = calls
    const ok = (value: unknown) => JSON.stringify({ ok: true, value })
    const fail = (error: string, extra: Record<string, unknown> = {}) => JSON.stringify({ ok: false, error, ...extra })
    const urlAllowed = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/

    // What the shell runs in the page before any of its own scripts.
    ;(window as unknown as { __velmoranStart: Record<string, string> }).__velmoranStart = s.startLocale
      ? { locale: s.startLocale }
      : {}
    let cancelRequested = false
    // Calls held until the test releases them (or, for decrypt_file, a cancel).
    const held = new Map<string, () => void>()
    const hold = (cmd: string) => new Promise<void>((resolve) => held.set(cmd, resolve))
    const release = (cmd: string) => {
      held.get(cmd)?.()
      held.delete(cmd)
    }
    Object.assign(window, { __standInRelease: release, __standInHeld: (cmd: string) => held.has(cmd) })
    const dispatch = (name: string, payload: unknown) =>
      (window as unknown as { __velmoranBridge: { dispatch(n: string, p: unknown): void } }).__velmoranBridge.dispatch(
        name,
        payload,
      )
    const folderOf = (p: string) => p.slice(0, Math.max(0, p.lastIndexOf('/'))) || '.'
    const lastComponent = (p: string) => p.slice(p.lastIndexOf('/') + 1)

    /** The output naming of decrypt_file: the base path, else the first free numbered alternative. */
    function outputFor(filePath: string, outputPath: unknown, fileName: string): string | null {
      const base = typeof outputPath === 'string' ? outputPath : `${folderOf(filePath)}/${lastComponent(fileName)}`
      const taken = new Set(s.existing ?? [])
      if (!taken.has(base)) return base
      const name = lastComponent(base)
      const dot = name.lastIndexOf('.')
      const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, '']
      for (let n = 1; n <= 999; n++) {
        const candidate = `${folderOf(base)}/${stem}-${n}${ext}`
        if (!taken.has(candidate)) return candidate
      }
      return null
    }

    /** Works for plan.delayMs (sending progress if asked), unless cancel_decrypt comes first. */
    async function decrypt(filePath: string, outputPath: unknown, plan: DecryptPlan) {
      cancelRequested = false
      const total = plan.delayMs ?? 0
      const phases = filePath.toLowerCase().endsWith('.zip')
        ? (['extracting', 'deriving', 'decrypting'] as const)
        : (['deriving', 'decrypting'] as const)
      const size = 1_000_000_000
      const report = (phase: string, share: number) =>
        dispatch('decrypt-progress', { phase, done: phase === 'deriving' ? 0 : share * size, total: phase === 'deriving' ? 0 : size })
      const cancelled = {
        success: false,
        output_path: '',
        file_name: plan.fileName ?? '',
        error_key: 'TAVRIN_ERROR_CANCELLED',
        error_message: 'Cancelled',
        failure: 'cancelled',
      }
      if (plan.hold) {
        if (plan.progress) report(phases[0], 0.8)
        await hold('decrypt_file')
        if (cancelRequested && plan.holdStop) await hold('stop')
        if (cancelRequested) return cancelled
        if (plan.progress) for (const phase of phases) report(phase, 1)
      }
      const step = 100
      for (let elapsed = 0; elapsed < total; elapsed += step) {
        if (cancelRequested) return cancelled
        if (plan.progress) {
          const share = total / phases.length
          const index = Math.min(phases.length - 1, Math.floor(elapsed / share))
          report(phases[index], Math.round(((elapsed - index * share) / share) * 100) / 100)
        }
        await new Promise((r) => setTimeout(r, Math.min(step, total - elapsed)))
      }
      if (plan.fileName === undefined) return plan.response
      const target = outputFor(filePath, outputPath, plan.fileName)
      const failed = (message: string) => ({
        success: false,
        output_path: '',
        file_name: plan.fileName,
        error_key: 'TAVRIN_ERROR_WRITE_FAILED',
        error_message: message,
        failure: 'cannot_write',
      })
      if (target === null) return failed('Too many existing files with same name')
      if ((s.readOnlyFolders ?? []).includes(folderOf(target))) {
        return failed('Failed to write output file: Permission denied (os error 13)')
      }
      return { success: true, output_path: target, file_name: plan.fileName, error_key: null, error_message: null }
    }

    async function answer(cmd: string, args: Record<string, unknown>): Promise<string> {
      switch (cmd) {
        case 'shell:version':
          return ok(s.version ?? '2.2.0')
        case 'shell:open_dialog':
          return ok(s.dialogAnswer ?? null)
        case 'shell:reveal':
          return s.revealError ? fail(s.revealError) : ok(null)
        case 'shell:open_path':
          return s.openPathError ? fail(s.openPathError) : ok(null)
        case 'shell:open_url':
          return urlAllowed.test(String(args.path)) ? ok(null) : fail(`Not allowed to open ${String(args.path)}`)
        case 'get_file_info': {
          if (typeof args.filePath !== 'string') return fail('invalid args `filePath` for command `get_file_info`')
          const info = s.files?.[args.filePath]
          await new Promise((r) => setTimeout(r, s.infoDelayMs ?? 0))
          if (s.holdInfo) await hold('get_file_info')
          if (!info) return fail('File not found')
          if ('error' in info && typeof info.error === 'string') {
            const { error, ...extra } = info
            return fail(error, extra)
          }
          return ok(info)
        }
        case 'decrypt_file': {
          const plan = s.decrypt?.[String(args.filePath)]
          if (!plan) return fail('File not found')
          return ok(await decrypt(String(args.filePath), args.outputPath, plan))
        }
        case 'cancel_decrypt':
          cancelRequested = true
          release('decrypt_file')
          return ok(null)
        case 'shell:save_dialog':
          return ok(s.saveDialogAnswer ?? null)
        case 'shell:ready':
          return ok(null)
        case 'shell:remember_locale':
          return /^[a-z]{2,3}$/.test(String(args.locale)) ? ok(null) : fail('invalid argument locale')
        default:
          return fail(`Unknown command ${cmd}`)
      }
    }

    const handler = {
      postMessage(message: unknown): Promise<string> {
        if (typeof message !== 'string') return Promise.reject(new Error('message must be a JSON string'))
        const { cmd, args } = JSON.parse(message) as RecordedCall
        calls.push({ cmd, args })
        return answer(cmd, args)
      },
    }
    ;(window as unknown as { webkit: unknown }).webkit = { messageHandlers: { velmoran: handler } }
  }, script)
}

/** Lets a held call go on once it is held (see DecryptPlan.hold and StandInScript.holdInfo). */
export async function releaseHeld(page: Page, cmd: 'get_file_info' | 'decrypt_file' | 'stop'): Promise<void> {
  await page.waitForFunction((c) => (window as unknown as { __standInHeld(c: string): boolean }).__standInHeld(c), cmd)
  await page.evaluate((c) => (window as unknown as { __standInRelease(c: string): void }).__standInRelease(c), cmd)
}

export function recordedCalls(page: Page): Promise<RecordedCall[]> {
  return page.evaluate(() => (window as unknown as { __standInCalls: RecordedCall[] }).__standInCalls)
}

/** Delivers a native window event the way the shell does. */
export function dispatchNative(page: Page, name: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([n, p]) =>
      (window as unknown as { __velmoranBridge: { dispatch(n: string, p: unknown): void } }).__velmoranBridge.dispatch(
        n as string,
        p,
      ),
    [name, payload] as const,
  )
}
