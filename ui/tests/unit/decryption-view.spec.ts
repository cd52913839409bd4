import { afterEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import DecryptionView from '../../src/components/DecryptionView.vue'
import type { DecryptionResponse } from '../../src/types'
import { FakeNative, PASSWORD_INFO, deferred, flushPromises, mountWith } from './helpers'

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const SUCCESS: DecryptionResponse = {
  success: true,
  output_path: '/home/u/docs/report-1.pdf',
  file_name: 'report.pdf',
  error_key: null,
  error_message: null,
}
const WRONG_PASSWORD: DecryptionResponse = {
  success: false,
  output_path: '',
  file_name: 'report.pdf',
  error_key: 'TAVRIN_ERROR_INVALID_PASSWORD',
  error_message: 'Invalid password',
}

const state = (w: VueWrapper) => w.get('.decryption-view').attributes('data-state')
const decryptButton = (w: VueWrapper) => w.get('[data-testid="decrypt"]')
const errorNotice = (w: VueWrapper) => w.find('[data-testid="error-notice"]')

async function drop(native: FakeNative, path: string) {
  native.emit('drag-drop', { paths: [path] })
  await flushPromises()
}

function setup(info: unknown = PASSWORD_INFO) {
  const native = new FakeNative()
  native.handlers.get_file_info = () => info
  const { wrapper } = mountWith(DecryptionView, { native })
  return { wrapper, native }
}

describe('DecryptionView', () => {
  it('walks Choose → Ready → Decrypting → Done and reveals exactly the answered path', async () => {
    const { wrapper, native } = setup()
    await flushPromises()
    expect(state(wrapper)).toBe('choose')
    expect(wrapper.get('[data-testid="footer-text"]').text()).toBe('Velmoran Access v2.2.0')

    await drop(native, '/home/u/docs/report.pdf.cry')
    expect(state(wrapper)).toBe('ready')
    expect(native.callsOf('get_file_info')).toEqual([
      { cmd: 'get_file_info', args: { filePath: '/home/u/docs/report.pdf.cry' } },
    ])
    expect(wrapper.get('[data-testid="info-directory"]').text()).toBe('/home/u/docs')
    expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()

    // typing and deleting the password toggles Decrypt
    await wrapper.get('#password').setValue('x')
    expect(decryptButton(wrapper).attributes('disabled')).toBeUndefined()
    await wrapper.get('#password').setValue('')
    expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()

    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('correct horse')
    await decryptButton(wrapper).trigger('click')
    expect(state(wrapper)).toBe('decrypting')
    expect(native.callsOf('decrypt_file')[0].args).toEqual({
      filePath: '/home/u/docs/report.pdf.cry',
      password: 'correct horse',
      outputPath: null,
    })
    expect(decryptButton(wrapper).text()).toBe('Decrypting...')
    expect(decryptButton(wrapper).find('svg').exists()).toBe(false)
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('#password').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-testid="progress"]').exists()).toBe(true)

    answer.resolve(SUCCESS)
    await flushPromises()
    expect(state(wrapper)).toBe('done')
    expect(wrapper.find('#password').exists()).toBe(false)
    expect(wrapper.find('[data-testid="progress"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="success-notice"]').text()).toContain('Decryption successful')

    await wrapper.get('[data-testid="reveal"]').trigger('click')
    expect(native.revealed).toEqual(['/home/u/docs/report-1.pdf'])

    // dismissing the success notice returns to Ready with the password kept
    await wrapper.get('[data-testid="success-notice"] button').trigger('click')
    expect(state(wrapper)).toBe('ready')
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('correct horse')
  })

  it('keeps the description after a failed decryption, shows the message as details, empties the password', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/report.pdf.cry')
    native.handlers.decrypt_file = () => WRONG_PASSWORD
    await wrapper.get('#password').setValue('wrong')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(state(wrapper)).toBe('ready')
    expect(wrapper.find('[data-testid="file-info"]').exists()).toBe(true)
    expect(errorNotice(wrapper).get('.message').text()).toBe('Decryption failed')
    expect(errorNotice(wrapper).get('.details').text()).toBe('Invalid password')
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('')
    expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()
  })

  it.each([
    ['an answer with an empty message', () => ({ ...WRONG_PASSWORD, error_message: '' }), null],
    [
      'a rejected call',
      () => {
        throw 'invalid args `password` for command `decrypt_file`'
      },
      'invalid args `password` for command `decrypt_file`',
    ],
  ])('reports %s as a decryption failure', async (_name, handler, details) => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = handler
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(errorNotice(wrapper).get('.message').text()).toBe('Decryption failed')
    expect(errorNotice(wrapper).find('.details').exists()).toBe(details !== null)
    if (details) expect(errorNotice(wrapper).get('.details').text()).toBe(details)
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('')
  })

  it.each(['CERTIFICATE', 'certificate', 'Certificate'])(
    'blocks a %s-mode file, and keeps its password field disabled after dismissal',
    async (mode) => {
      const { wrapper, native } = setup({ ...PASSWORD_INFO, encryption_mode: mode })
      await drop(native, '/d/cert.cry')
      expect(state(wrapper)).toBe('blocked')
      expect(errorNotice(wrapper).get('.message').text()).toBe('Certificate mode is not supported in Velmoran Access.')
      expect(wrapper.find('#password').exists()).toBe(false)
      expect(wrapper.find('[data-testid="decrypt"]').exists()).toBe(false)
      expect(wrapper.find('[data-testid="another"]').exists()).toBe(true)
      expect(wrapper.get('[data-testid="info-mode"]').text()).toBe('Certificate')

      await errorNotice(wrapper).get('button').trigger('click')
      expect(state(wrapper)).toBe('ready')
      expect(wrapper.get('#password').attributes('disabled')).toBeDefined()
      expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()
      expect(native.callsOf('decrypt_file')).toHaveLength(0)
    },
  )

  it('blocks with the rejection text when the file cannot be read, and goes back to Choose', async () => {
    const native = new FakeNative()
    native.handlers.get_file_info = () => {
      throw 'Failed to parse .cry file: JSON decoding error'
    }
    const { wrapper } = mountWith(DecryptionView, { native })
    await flushPromises()
    await drop(native, '/d/bad.cry')
    expect(state(wrapper)).toBe('blocked')
    expect(wrapper.find('[data-testid="file-info"]').exists()).toBe(false)
    expect(errorNotice(wrapper).get('.message').text()).toBe('Failed to read file')
    expect(errorNotice(wrapper).get('.details').text()).toBe('Failed to parse .cry file: JSON decoding error')

    await wrapper.get('[data-testid="another"]').trigger('click')
    await flushPromises()
    expect(state(wrapper)).toBe('choose')
    expect(errorNotice(wrapper).exists()).toBe(false)
    expect(native.listenerCount('drag-drop')).toBe(1)
  })

  it('ignores drops while a file is selected', async () => {
    const { wrapper, native } = setup()
    await flushPromises()
    await drop(native, '/d/first.cry')
    expect(native.listenerCount()).toBe(0)
    await drop(native, '/d/second.cry')
    expect(native.callsOf('get_file_info')).toHaveLength(1)
    expect(state(wrapper)).toBe('ready')
  })

  it('discards a get_file_info answer for a file that is no longer selected', async () => {
    const native = new FakeNative()
    const answers: Record<string, ReturnType<typeof deferred<unknown>>> = {
      '/d/old.cry': deferred(),
      '/d/new.cry': deferred(),
    }
    native.handlers.get_file_info = (args) => answers[args.filePath as string].promise
    const { wrapper } = mountWith(DecryptionView, { native })
    await flushPromises()
    await drop(native, '/d/old.cry')
    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    await drop(native, '/d/new.cry')

    answers['/d/new.cry'].resolve({ ...PASSWORD_INFO, file_name: 'new.pdf' })
    await flushPromises()
    answers['/d/old.cry'].resolve({ ...PASSWORD_INFO, file_name: 'old.pdf', encryption_mode: 'CERTIFICATE' })
    await flushPromises()
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('new.pdf')
    expect(state(wrapper)).toBe('ready')

    // a late rejection for the old file is dropped too
    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    const slow = deferred<unknown>()
    native.handlers.get_file_info = (args) => (args.filePath === '/d/slow.cry' ? slow.promise : PASSWORD_INFO)
    await drop(native, '/d/slow.cry')
    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    await drop(native, '/d/fine.cry')
    slow.reject('File not found')
    await flushPromises()
    expect(errorNotice(wrapper).exists()).toBe(false)
    expect(state(wrapper)).toBe('ready')
  })

  it('simulates progress: 10, +5 every 100 ms up to 50, then 100 on the answer', async () => {
    vi.useFakeTimers()
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')

    const percent = () => wrapper.get('[data-testid="progress-percent"]').text()
    const status = () => wrapper.get('[data-testid="progress-status"]').text()
    expect(percent()).toBe('10%')
    expect(status()).toBe('Deriving encryption key...')
    const seen: string[] = []
    for (let i = 0; i < 10; i++) {
      await vi.advanceTimersByTimeAsync(100)
      seen.push(percent())
    }
    expect(seen).toEqual(['15%', '20%', '25%', '30%', '35%', '40%', '45%', '50%', '50%', '50%'])
    expect(status()).toBe('Decrypting file...')
    await vi.advanceTimersByTimeAsync(4000)
    expect(percent()).toBe('50%')

    answer.resolve(SUCCESS)
    await flushPromises()
    expect(vi.getTimerCount()).toBe(0)
    expect(state(wrapper)).toBe('done')
  })

  it('keeps "..." in the footer when the version cannot be read, and logs a failed reveal', async () => {
    const native = new FakeNative()
    native.version = new Error('no shell')
    native.handlers.get_file_info = () => PASSWORD_INFO
    native.handlers.decrypt_file = () => SUCCESS
    native.revealError = 'file manager missing'
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { wrapper } = mountWith(DecryptionView, { native })
    await flushPromises()
    expect(wrapper.get('[data-testid="footer-text"]').text()).toBe('Velmoran Access v...')
    expect(warn).toHaveBeenCalled()

    await drop(native, '/d/a.cry')
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    await wrapper.get('[data-testid="reveal"]').trigger('click')
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('Failed to reveal file:', 'file manager missing')
    expect(state(wrapper)).toBe('done')
    expect(errorNotice(wrapper).exists()).toBe(false)
  })

  it('Enter in the password field does not start a decryption', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = () => SUCCESS
    await wrapper.get('#password').setValue('pw')
    await wrapper.get('#password').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.callsOf('decrypt_file')).toHaveLength(0)
  })
})
