import { mount, flushPromises, type ComponentMountingOptions } from '@vue/test-utils'
import type { Component } from 'vue'
import { createAppI18n, type Locale } from '../../src/i18n'
import { NATIVE_KEY } from '../../src/native'
import type {
  EventCallback,
  NativeApi,
  NativeEventName,
  OpenDialogOptions,
  SaveDialogOptions,
} from '../../src/native/bridge'

export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(reason: unknown): void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void
  let reject!: (r: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>

/**
 * Stand-in for the native side in component tests: answers commands from
 * per-command handlers, records every call and delivers events on demand.
 */
export class FakeNative implements NativeApi {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = []
  handlers: Record<string, Handler> = {}
  version: string | Error = '2.2.0'
  dialogAnswer: string | string[] | null = null
  saveAnswer: string | null = null
  revealed: string[] = []
  revealError: unknown = null
  opened: string[] = []
  openError: unknown = null
  openedPaths: string[] = []
  openPathError: unknown = null
  private listeners = new Map<number, { event: NativeEventName; cb: EventCallback }>()
  private nextId = 1

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args })
    const h = this.handlers[cmd]
    if (!h) throw `unknown command ${cmd}`
    return (await h(args)) as T
  }

  async getVersion(): Promise<string> {
    if (this.version instanceof Error) throw this.version.message
    return this.version
  }

  async openFileDialog(options: OpenDialogOptions) {
    this.calls.push({ cmd: 'shell:open_dialog', args: { options } })
    return this.dialogAnswer
  }

  async saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
    this.calls.push({ cmd: 'shell:save_dialog', args: { options } })
    return this.saveAnswer
  }

  async listen(event: NativeEventName, cb: EventCallback): Promise<number> {
    const id = this.nextId++
    this.listeners.set(id, { event, cb })
    return id
  }

  unlisten(_event: NativeEventName, id: number): void {
    this.listeners.delete(id)
  }

  listenerCount(event?: NativeEventName): number {
    return [...this.listeners.values()].filter((l) => !event || l.event === event).length
  }

  emit(event: NativeEventName, payload: unknown): void {
    for (const l of [...this.listeners.values()]) if (l.event === event) l.cb(payload)
  }

  async revealItem(path: string): Promise<void> {
    this.revealed.push(path)
    if (this.revealError) throw this.revealError
  }

  async openPath(path: string): Promise<void> {
    this.openedPaths.push(path)
    if (this.openPathError) throw this.openPathError
  }

  async openUrl(url: string): Promise<void> {
    this.opened.push(url)
    if (this.openError) throw this.openError
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd)
  }
}

export function mountWith<C extends Component>(
  component: C,
  opts: { native?: FakeNative; locale?: Locale; props?: Record<string, unknown> } = {},
) {
  const native = opts.native ?? new FakeNative()
  const i18n = createAppI18n(opts.locale ?? 'en')
  const wrapper = mount(component as Component, {
    props: opts.props,
    attachTo: document.body,
    global: { plugins: [i18n], provide: { [NATIVE_KEY as symbol]: native } },
  } as ComponentMountingOptions<unknown>)
  return { wrapper, native, i18n }
}

export { flushPromises }

export const PASSWORD_INFO = {
  version: '4',
  cipher_algo: 'AES-GCM_AAD_256',
  encryption_mode: 'PASSWORD',
  kdf_algo: 'PBKDF2',
  file_name: 'report.pdf',
  is_streaming: false,
  chunk_count: null,
  encrypted_size: 1_048_576,
  supports_certificate: false,
}
