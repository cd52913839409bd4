import type { Page } from 'playwright-core'

/** What the scripted native side answers; keyed by the path the page sends. */
export interface StandInScript {
  version?: string
  dialogAnswer?: string | null
  /** get_file_info: a FileInfoResponse, or { error } to reject with that string. */
  files?: Record<string, Record<string, unknown> | { error: string }>
  /** decrypt_file: the DecryptionResponse to answer after delayMs. */
  decrypt?: Record<string, { delayMs?: number; response: Record<string, unknown> }>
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
    const fail = (error: string) => JSON.stringify({ ok: false, error })
    const urlAllowed = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/

    async function answer(cmd: string, args: Record<string, unknown>): Promise<string> {
      switch (cmd) {
        case 'shell:version':
          return ok(s.version ?? '2.2.0')
        case 'shell:open_dialog':
          return ok(s.dialogAnswer ?? null)
        case 'shell:reveal':
          return ok(null)
        case 'shell:open_url':
          return urlAllowed.test(String(args.path)) ? ok(null) : fail(`Not allowed to open ${String(args.path)}`)
        case 'get_file_info': {
          if (typeof args.filePath !== 'string') return fail('invalid args `filePath` for command `get_file_info`')
          const info = s.files?.[args.filePath]
          if (!info) return fail('File not found')
          if ('error' in info && typeof info.error === 'string') return fail(info.error)
          return ok(info)
        }
        case 'decrypt_file': {
          const plan = s.decrypt?.[String(args.filePath)]
          if (!plan) return fail('File not found')
          await new Promise((r) => setTimeout(r, plan.delayMs ?? 0))
          return ok(plan.response)
        }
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
