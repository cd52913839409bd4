/**
 * The page's only door to the native side.
 *
 * Calls travel over the WebKit script message handler "velmoran": the page posts
 * a JSON string `{"cmd": ..., "args": {...}}` and the handler's reply promise
 * resolves with a JSON string envelope, `{"ok":true,"value":...}` or
 * `{"ok":false,"error":"..."}`. Native events arrive through
 * `window.__velmoranBridge.dispatch(name, payload)`, which the shell evaluates in
 * the page. See docs/native-bridge.md for the full contract.
 */

export type NativeEventName = 'drag-over' | 'drag-drop' | 'drag-leave' | 'decrypt-progress' | 'close-requested'

export interface DragDropPayload {
  paths: string[]
}

/** Stages of a running `decrypt_file`, in the order they happen (extracting only for an archive). */
export type DecryptPhase = 'extracting' | 'deriving' | 'decrypting'

/** Payload of "decrypt-progress": bytes done and total of the current phase (both 0 when unknown). */
export interface DecryptProgressPayload {
  phase: DecryptPhase
  done: number
  total: number
}

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  multiple: boolean
  filters: DialogFilter[]
}

export interface SaveDialogOptions {
  /** File name proposed in the dialog (a plain name, no folder). */
  defaultName: string
  /** Folder the dialog opens in (absolute path). */
  defaultFolder: string
}

export type EventCallback = (payload: unknown) => void

/** What components may ask of the native side. */
export interface NativeApi {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  getVersion(): Promise<string>
  openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null>
  saveFileDialog(options: SaveDialogOptions): Promise<string | null>
  listen(event: NativeEventName, cb: EventCallback): Promise<number>
  unlisten(event: NativeEventName, id: number): void
  revealItem(path: string): Promise<void>
  /** Opens a file the window wrote with the desktop's default application for it. */
  openPath(path: string): Promise<void>
  openUrl(url: string): Promise<void>
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown> | unknown
}

interface WebKitWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> }
  __velmoranBridge?: { dispatch(name: string, payload: unknown): void }
}

export const HANDLER_NAME = 'velmoran'
export const NO_BRIDGE_ERROR = 'Native bridge unavailable: the page is not running inside Velmoran Access'

/**
 * A failure the native side names by kind besides its text (get_file_info's
 * `{"ok":false,"error":...,"failure":...}`), so that the page can word it.
 */
export class NativeFailure extends Error {
  constructor(
    message: string,
    readonly failure: string,
    /** "archive_too_large": the most taken from an archive, in bytes. */
    readonly sizeLimit: number | null = null,
  ) {
    super(message)
    this.name = 'NativeFailure'
  }
}

/** The text of a failure, whatever form it came in. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message
  }
  try {
    return JSON.stringify(e) ?? String(e)
  } catch {
    return String(e)
  }
}

function messageHandler(): MessageHandler | undefined {
  if (typeof window === 'undefined') return undefined
  const h = (window as unknown as WebKitWindow).webkit?.messageHandlers?.[HANDLER_NAME]
  return h && typeof h.postMessage === 'function' ? h : undefined
}

/** Reads the reply envelope; resolves with `value` or throws the error string. */
function unwrapReply(reply: unknown): unknown {
  let envelope: unknown = reply
  if (typeof reply === 'string') {
    try {
      envelope = JSON.parse(reply)
    } catch {
      throw 'Malformed reply from the native side'
    }
  }
  if (envelope && typeof envelope === 'object') {
    const env = envelope as { ok?: unknown; value?: unknown; error?: unknown; failure?: unknown; size_limit?: unknown }
    if (env.ok === true) return env.value === undefined ? null : env.value
    if (env.ok === false) {
      const text = errorText(env.error ?? 'Unknown native error')
      if (typeof env.failure !== 'string') throw text
      const limit = typeof env.size_limit === 'number' ? env.size_limit : null
      throw new NativeFailure(text, env.failure, limit)
    }
  }
  throw 'Malformed reply from the native side'
}

/**
 * Sends one call to the native side. Resolves with the answer's value; rejects
 * with a plain string (the native error text, or a transport failure's text),
 * or with a NativeFailure when the answer names the failure's kind.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = messageHandler()
  if (!handler) throw NO_BRIDGE_ERROR
  let reply: unknown
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }))
  } catch (e) {
    throw errorText(e)
  }
  return unwrapReply(reply) as T
}

export async function getVersion(): Promise<string> {
  const v = await invoke<unknown>('shell:version', {})
  if (typeof v !== 'string') throw 'Unexpected application version answer'
  return v
}

export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('shell:open_dialog', { options })
}

/** The native save dialog: the chosen absolute path, or null when cancelled. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const chosen = await invoke<unknown>('shell:save_dialog', { options })
  return typeof chosen === 'string' && chosen !== '' ? chosen : null
}

export async function revealItem(path: string): Promise<void> {
  await invoke('shell:reveal', { paths: [path] })
}

export async function openPath(path: string): Promise<void> {
  await invoke('shell:open_path', { path })
}

export async function openUrl(url: string): Promise<void> {
  await invoke('shell:open_url', { path: url })
}

// ---- native events ----

const listeners = new Map<string, Map<number, EventCallback>>()
let nextListenerId = 1

export function listen(event: NativeEventName, cb: EventCallback): Promise<number> {
  const id = nextListenerId++
  let forEvent = listeners.get(event)
  if (!forEvent) {
    forEvent = new Map()
    listeners.set(event, forEvent)
  }
  forEvent.set(id, cb)
  return Promise.resolve(id)
}

export function unlisten(event: NativeEventName, id: number): void {
  listeners.get(event)?.delete(id)
}

/** Delivers a native event to every listener registered for it. */
export function dispatch(name: string, payload: unknown): void {
  const forEvent = listeners.get(name)
  if (!forEvent) return
  for (const cb of [...forEvent.values()]) {
    try {
      cb(payload)
    } catch (e) {
      console.error(`Listener for ${name} failed:`, e)
    }
  }
}

/** Installs the entry point through which the shell delivers native events. */
export function installEventEntry(): void {
  if (typeof window === 'undefined') return
  ;(window as unknown as WebKitWindow).__velmoranBridge = { dispatch }
}

installEventEntry()

export const nativeBridge: NativeApi = {
  invoke,
  getVersion,
  openFileDialog,
  saveFileDialog,
  listen,
  unlisten,
  revealItem,
  openPath,
  openUrl,
}
