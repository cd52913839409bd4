import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../../src/native/bridge'

type Post = (message: string) => unknown

function installHandler(post: Post) {
  const postMessage = vi.fn(post)
  ;(window as unknown as { webkit: unknown }).webkit = { messageHandlers: { velmoran: { postMessage } } }
  return postMessage
}

const ok = (value: unknown) => Promise.resolve(JSON.stringify({ ok: true, value }))
const fail = (error: string) => Promise.resolve(JSON.stringify({ ok: false, error }))

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit
})

describe('native calls', () => {
  it('posts a JSON string {cmd, args} and resolves with the value', async () => {
    const post = installHandler(() => ok({ file_name: 'a.pdf' }))
    await expect(bridge.invoke('get_file_info', { filePath: '/d/a.cry' })).resolves.toEqual({ file_name: 'a.pdf' })
    expect(post).toHaveBeenCalledTimes(1)
    const message = post.mock.calls[0][0]
    expect(typeof message).toBe('string')
    expect(JSON.parse(message)).toEqual({ cmd: 'get_file_info', args: { filePath: '/d/a.cry' } })
  })

  it('rejects with the native error string itself', async () => {
    installHandler(() => fail('File not found'))
    await expect(bridge.invoke('get_file_info', { filePath: '/x' })).rejects.toBe('File not found')
  })

  it('rejects with a NativeFailure carrying the kind when the envelope names one', async () => {
    const envelope = { ok: false, error: 'Failed to extract .cry from ZIP: File size too big', failure: 'archive_too_large', size_limit: 1073741824 }
    installHandler(() => Promise.resolve(JSON.stringify(envelope)))
    const rejection = await bridge.invoke('get_file_info', { filePath: '/big.zip' }).catch((e: unknown) => e)
    expect(rejection).toBeInstanceOf(bridge.NativeFailure)
    expect(rejection).toMatchObject({ message: envelope.error, failure: 'archive_too_large', sizeLimit: 1073741824 })
    expect(bridge.errorText(rejection)).toBe(envelope.error)
  })

  it('rejects with a string when the transport fails or the reply is malformed', async () => {
    installHandler(() => Promise.reject(new Error('handler gone')))
    await expect(bridge.invoke('decrypt_file', {})).rejects.toBe('handler gone')
    installHandler(() => Promise.resolve('not json'))
    await expect(bridge.invoke('decrypt_file', {})).rejects.toBeTypeOf('string')
    installHandler(() => Promise.resolve('{"value":1}'))
    await expect(bridge.invoke('decrypt_file', {})).rejects.toBeTypeOf('string')
  })

  it('rejects with a clear string outside the desktop shell', async () => {
    await expect(bridge.invoke('get_file_info', { filePath: '/x' })).rejects.toBe(bridge.NO_BRIDGE_ERROR)
    await expect(bridge.getVersion()).rejects.toBe(bridge.NO_BRIDGE_ERROR)
  })

  it('sends the shell operations with their documented arguments', async () => {
    const answers: Record<string, unknown> = {
      'shell:version': '2.2.0',
      'shell:open_dialog': '/home/u/a.cry',
      'shell:reveal': null,
      'shell:open_url': null,
      'shell:save_dialog': '/mnt/usb/report.pdf',
    }
    const post = installHandler((m) => ok(answers[JSON.parse(m).cmd]))
    const options = { multiple: false, filters: [{ name: 'Tavrin Files', extensions: ['cry', 'zip'] }] }
    await expect(bridge.getVersion()).resolves.toBe('2.2.0')
    await expect(bridge.openFileDialog(options)).resolves.toBe('/home/u/a.cry')
    await expect(bridge.revealItem('/home/u/a.pdf')).resolves.toBeUndefined()
    await expect(bridge.openUrl('https://dl.example/')).resolves.toBeUndefined()
    const save = { defaultName: 'report.pdf', defaultFolder: '/media/ro' }
    await expect(bridge.saveFileDialog(save)).resolves.toBe('/mnt/usb/report.pdf')
    expect(post.mock.calls.map((c) => JSON.parse(c[0]))).toEqual([
      { cmd: 'shell:version', args: {} },
      { cmd: 'shell:open_dialog', args: { options } },
      { cmd: 'shell:reveal', args: { paths: ['/home/u/a.pdf'] } },
      { cmd: 'shell:open_url', args: { path: 'https://dl.example/' } },
      { cmd: 'shell:save_dialog', args: { options: save } },
    ])
  })

  it.each([null, ''])('reads a save dialog answer of %j as cancelled', async (answer) => {
    installHandler(() => ok(answer))
    await expect(bridge.saveFileDialog({ defaultName: 'a', defaultFolder: '/' })).resolves.toBeNull()
  })

  it('passes a refused URL on as a rejection', async () => {
    installHandler(() => fail('Not allowed to open url file:///etc/passwd'))
    await expect(bridge.openUrl('file:///etc/passwd')).rejects.toBe('Not allowed to open url file:///etc/passwd')
  })
})

describe('native events', () => {
  it('installs window.__velmoranBridge and fans events out to listeners', async () => {
    const entry = (window as unknown as { __velmoranBridge: { dispatch(n: string, p: unknown): void } })
      .__velmoranBridge
    expect(typeof entry.dispatch).toBe('function')
    const drops: unknown[] = []
    const overs: unknown[] = []
    const a = await bridge.listen('drag-drop', (p) => drops.push(p))
    const b = await bridge.listen('drag-drop', (p) => drops.push(['second', p]))
    const c = await bridge.listen('drag-over', (p) => overs.push(p))
    expect(new Set([a, b, c]).size).toBe(3)
    expect(Number.isInteger(a)).toBe(true)

    entry.dispatch('drag-drop', { paths: ['/a', '/b'] })
    entry.dispatch('drag-over', null)
    entry.dispatch('drag-leave', null) // nobody listens: ignored
    expect(drops).toEqual([{ paths: ['/a', '/b'] }, ['second', { paths: ['/a', '/b'] }]])
    expect(overs).toEqual([null])

    bridge.unlisten('drag-drop', a)
    entry.dispatch('drag-drop', { paths: ['/c'] })
    expect(drops).toHaveLength(3)
    bridge.unlisten('drag-drop', b)
    bridge.unlisten('drag-over', c)
  })

  it('keeps delivering when one listener throws', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: unknown[] = []
    const a = await bridge.listen('drag-leave', () => {
      throw new Error('boom')
    })
    const b = await bridge.listen('drag-leave', (p) => seen.push(p))
    bridge.dispatch('drag-leave', null)
    expect(seen).toEqual([null])
    expect(err).toHaveBeenCalled()
    bridge.unlisten('drag-leave', a)
    bridge.unlisten('drag-leave', b)
  })
})
