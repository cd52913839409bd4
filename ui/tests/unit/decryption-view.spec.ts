import { afterEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import DecryptionView from '../../src/components/DecryptionView.vue'
import type { DecryptionResponse } from '../../src/types'
import { NativeFailure } from '../../src/native/bridge'
import { FakeNative, PASSWORD_INFO, deferred, flushPromises, mountWith } from './helpers'

// The view listens to the window's keys: a view left mounted would answer them too.
enableAutoUnmount(afterEach)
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
  failure: 'password',
}
const PASSWORD_TEXT = 'The password for report.pdf.cry is not correct. Type it again, minding capital letters.'


const state = (w: VueWrapper) => w.get('.decryption-view').attributes('data-state')
const decryptButton = (w: VueWrapper) => w.get('[data-testid="decrypt"]')
const errorNotice = (w: VueWrapper) => w.find('[data-testid="error-notice"]')
const announced = (w: VueWrapper) => ({
  status: w.get('[data-testid="status-announcer"]').text(),
  alert: w.get('[data-testid="alert-announcer"]').text(),
})

/** The window's title changes with the next frame the page draws. */
async function frame() {
  await new Promise((resolve) => requestAnimationFrame(resolve))
  await flushPromises()
}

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
    expect(announced(wrapper)).toEqual({ status: '', alert: '' })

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
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeUndefined()
    expect(wrapper.get('#password').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-testid="progress"]').exists()).toBe(true)
    expect(announced(wrapper)).toEqual({ status: 'Deriving encryption key...', alert: '' })

    answer.resolve(SUCCESS)
    await flushPromises()
    expect(state(wrapper)).toBe('done')
    expect(wrapper.find('#password').exists()).toBe(false)
    expect(wrapper.find('[data-testid="progress"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="success-notice"]').text()).toContain('Decryption successful')
    // the name taken beside the document gave report-1.pdf: the screen says so
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('report-1.pdf')
    expect(wrapper.get('[data-testid="info-directory"]').text()).toBe('/home/u/docs')
    expect(announced(wrapper)).toEqual({
      status: 'Decryption successful: report-1.pdf was saved in /home/u/docs.',
      alert: '',
    })
    expect(document.activeElement?.getAttribute('data-testid')).toBe('reveal')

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
    expect(errorNotice(wrapper).get('.message').text()).toBe(PASSWORD_TEXT)
    expect(errorNotice(wrapper).get('.details').text()).toBe('Invalid password')
    expect(announced(wrapper)).toEqual({ status: '', alert: PASSWORD_TEXT })
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('')
    expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()
    expect(document.activeElement?.id).toBe('password')
  })

  it.each([
    ['an answer without a kind or a message', () => ({ ...WRONG_PASSWORD, failure: null, error_message: '' }), null],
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
      expect(errorNotice(wrapper).get('.message').text()).toBe(
        'cert.cry is protected with a certificate, which Velmoran Access cannot open. Ask the sender for a copy protected with a password.',
      )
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
    expect(errorNotice(wrapper).get('.message').text()).toBe(
      'bad.cry could not be read. Check that it is still there and that you may read it, then open it again.',
    )
    expect(errorNotice(wrapper).get('.details').text()).toBe('Failed to parse .cry file: JSON decoding error')
    // The keyboard lands on the one way on, and from there on Browse.
    expect(document.activeElement?.getAttribute('data-testid')).toBe('another')

    await wrapper.get('[data-testid="another"]').trigger('click')
    await flushPromises()
    expect(state(wrapper)).toBe('choose')
    expect(document.activeElement?.textContent?.trim()).toBe('Browse Files')
    expect(errorNotice(wrapper).exists()).toBe(false)
    expect(native.listenerCount('drag-drop')).toBe(2) // the screen's, and the drop zone's highlight
  })

  // Each kind the native side names gets its own text, naming the document and the next step.
  it.each([
    ['damaged', { failure: 'damaged', damaged_at: 3_145_728 }, 'big.cry is damaged after about 3.15 MB of 10.49 MB.', true, 'ready'],
    ['incomplete', { failure: 'incomplete' }, 'big.cry is incomplete: its end is missing', true, 'ready'],
    ['not_a_document', { failure: 'not_a_document' }, 'big.cry is not an encrypted document', true, 'blocked'],
    ['unsupported', { failure: 'unsupported' }, 'big.cry is encrypted with a method this version', true, 'blocked'],
    ['cannot_read', { failure: 'cannot_read' }, 'big.cry could not be read.', true, 'blocked'],
    ['name_refused', { failure: 'name_refused' }, 'The file name recorded in big.cry is hidden, names no file', true, 'ready'],
    ['out_of_memory', { failure: 'out_of_memory' }, 'There was not enough memory to open big.cry.', true, 'ready'],
    ['an unknown kind', { failure: 'from-a-newer-shell' }, 'Decryption failed', false, 'ready'],
  ])('words a decrypt_file failure of kind %s', async (_kind, answer, text, kept, screen) => {
    const { wrapper, native } = setup({ ...PASSWORD_INFO, encrypted_size: 10_485_760 })
    await drop(native, '/d/big.cry')
    native.handlers.decrypt_file = () => ({ ...WRONG_PASSWORD, error_message: 'native text', ...answer })
    await wrapper.get('#password').setValue('correct horse')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(errorNotice(wrapper).get('.message').text()).toContain(text)
    expect(errorNotice(wrapper).get('.details').text()).toBe('native text')
    expect(state(wrapper)).toBe(screen)
    if (screen === 'ready') {
      expect((wrapper.get('#password').element as HTMLInputElement).value).toBe(kept ? 'correct horse' : '')
    }
    const saveTo = errorNotice(wrapper).find('[data-testid="notice-action"]')
    expect(saveTo.exists()).toBe(answer.failure === 'name_refused')
  })

  it.each([
    ['not_a_document', null, 'empty.cry is not an encrypted document: it is empty or another kind of file'],
    ['archive_entries', null, 'The archive empty.cry does not hold exactly one encrypted document.'],
    ['archive_too_large', 1_073_741_824, 'is larger than 1 GiB, the most taken from an archive.'],
    ['unsupported', null, 'empty.cry is encrypted with a method this version of Velmoran Access does not know.'],
  ])('refuses a description that fails with kind %s before any password is asked', async (kind, limit, text) => {
    const { wrapper, native } = setup()
    native.handlers.get_file_info = () => {
      throw new NativeFailure('native text', kind, limit)
    }
    await drop(native, '/d/empty.cry')
    expect(state(wrapper)).toBe('blocked')
    expect(wrapper.find('#password').exists()).toBe(false)
    expect(errorNotice(wrapper).get('.message').text()).toContain(text)
    expect(errorNotice(wrapper).get('.details').text()).toBe('native text')
  })

  it('shows the name decrypting would write, and proposes the document\'s own name for a refused one', async () => {
    const { wrapper, native } = setup({ ...PASSWORD_INFO, file_name: '../../evil/x.txt', output_name: 'x.txt' })
    await drop(native, '/d/x.cry')
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('x.txt')

    // A refused name is said as soon as the document is described, with Save to… at hand.
    native.handlers.get_file_info = () => ({ ...PASSWORD_INFO, file_name: 'invoice\u202efdp.sh', output_name: null })
    await drop(native, '/d/report.pdf.cry')
    expect(state(wrapper)).toBe('ready')
    expect(errorNotice(wrapper).get('.message').text()).toContain('The file name recorded in report.pdf.cry')
    // The name is shown as it is, not as it would look.
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('invoice\\u202Efdp.sh')
    await wrapper.get('#password').setValue('correct horse')
    await errorNotice(wrapper).get('[data-testid="notice-action"]').trigger('click')
    await flushPromises()
    // A document in the root folder: the dialog starts in "/", an absolute folder.
    await drop(native, '/invoice.cry')
    await wrapper.get('#password').setValue('correct horse')
    await errorNotice(wrapper).get('[data-testid="notice-action"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('shell:save_dialog').map((c) => c.args)).toEqual([
      { options: { defaultName: 'report.pdf', defaultFolder: '/d' } },
      { options: { defaultName: 'invoice', defaultFolder: '/' } },
    ])
    expect(native.callsOf('decrypt_file')).toEqual([])
  })

  it('refuses a document the description refuses, whatever the kind, without asking a password', async () => {
    const native = new FakeNative()
    native.handlers.get_file_info = () => {
      throw new NativeFailure('The body ends before part 3 of 4', 'incomplete')
    }
    const { wrapper } = mountWith(DecryptionView, { native })
    await flushPromises()
    await drop(native, '/d/cut.cry')
    expect(state(wrapper)).toBe('blocked')
    expect(wrapper.find('#password').exists()).toBe(false)
    expect(errorNotice(wrapper).get('.message').text()).toContain('cut.cry is incomplete')
  })

  it('shows a cut-short document\'s card with the reason it cannot be decrypted', async () => {
    const { wrapper, native } = setup({
      ...PASSWORD_INFO,
      is_streaming: true,
      chunk_count: 4,
      encrypted_size: 2_097_162,
      failure: 'incomplete',
      failure_message: 'The body ends before part 3 of 4',
    })
    await drop(native, '/d/cut.cry')
    expect(state(wrapper)).toBe('blocked')
    expect(wrapper.get('[data-testid="info-size"]').text()).toBe('2.1 MB')
    expect(wrapper.find('#password').exists()).toBe(false)
    expect(errorNotice(wrapper).get('.message').text()).toContain('cut.cry is incomplete')
    expect(errorNotice(wrapper).get('.details').text()).toBe('The body ends before part 3 of 4')
  })

  it.each([
    ['no_name', 'names no file'],
    ['hidden', 'starts with a dot'],
    ['control', 'contains control characters'],
    ['disguising', 'invisible or direction-changing characters'],
    ['line_break', 'contains a line break'],
    ['trailing_blank', 'ends with a space'],
    [null, 'is hidden, names no file, or contains characters'],
  ])('says which rule refused the recorded name (%s), described and when decrypting', async (rule, words) => {
    const { wrapper, native } = setup({ ...PASSWORD_INFO, output_name: null, name_refusal: rule })
    await drop(native, '/d/named.cry')
    expect(errorNotice(wrapper).get('.message').text()).toContain(words)
    expect(errorNotice(wrapper).find('[data-testid="notice-action"]').exists()).toBe(true)
    native.handlers.get_file_info = () => PASSWORD_INFO
    native.handlers.decrypt_file = () => ({
      ...WRONG_PASSWORD,
      error_key: 'TAVRIN_ERROR_WRITE_FAILED',
      error_message: 'Failed to write output file: the recorded file name is refused',
      failure: 'name_refused',
      name_refusal: rule,
    })
    await drop(native, '/d/other.cry')
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(errorNotice(wrapper).get('.message').text()).toContain(words)
    expect(errorNotice(wrapper).get('.message').text()).toContain('other.cry')
  })

  it('writes the sizes of a failure in the language shown, also after switching', async () => {
    const { wrapper, native, i18n } = (() => {
      const fake = new FakeNative()
      fake.handlers.get_file_info = () => ({ ...PASSWORD_INFO, encrypted_size: 5_242_880 })
      fake.handlers.decrypt_file = () => ({
        ...WRONG_PASSWORD,
        error_key: 'TAVRIN_ERROR_DECRYPT_CONTENT',
        error_message: 'Decryption failed',
        failure: 'damaged',
        damaged_at: 4_194_304,
      })
      return mountWith(DecryptionView, { native: fake })
    })()
    await drop(native, '/d/big.cry')
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(errorNotice(wrapper).get('.message').text()).toContain('after about 4.19 MB of 5.24 MB')
    i18n.global.locale.value = 'fr'
    await flushPromises()
    expect(errorNotice(wrapper).get('.message').text()).toContain('4,19 Mo')
    expect(errorNotice(wrapper).get('.message').text()).toContain('5,24 Mo')
    expect(wrapper.get('[data-testid="info-size"]').text()).toBe('5,24 Mo')
  })

  it('says when the recorded name was taken and the file got another, and what Open did', async () => {
    const { wrapper, native } = setup({ ...PASSWORD_INFO, output_name: 'report.pdf' })
    native.handlers.decrypt_file = () => SUCCESS
    await drop(native, '/home/u/docs/report.pdf.cry')
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    const text = 'Decryption successful. report.pdf already exists there, so the file was saved as report-1.pdf.'
    expect(wrapper.get('[data-testid="success-notice"] .message').text()).toBe(text)
    expect(announced(wrapper).status).toBe(`${text} Decryption successful: report-1.pdf was saved in /home/u/docs.`)
    await wrapper.get('[data-testid="open-file"]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-testid="info-notice"] .message').text()).toBe(
      'report-1.pdf was handed to the application that opens this kind of file. If no window appears, use Show File.',
    )
    expect(wrapper.find('[data-testid="handoff-failed"]').exists()).toBe(false)
  })

  it('a drop replaces the shown document; of several files the first opens and a notice counts the rest', async () => {
    const { wrapper, native } = setup()
    await flushPromises()
    expect(native.callsOf('shell:ready')).toHaveLength(1)
    await drop(native, '/d/first.cry')
    await wrapper.get('#password').setValue('pw')
    native.handlers.decrypt_file = () => SUCCESS
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(state(wrapper)).toBe('done')

    const notice = () => wrapper.find('[data-testid="not-opened-notice"]')
    for (const [paths, text] of [
      [['/d/second.cry', '/d/x.cry'], '1 more file was not opened: drop or choose one file at a time.'],
      [['/d/third.cry', '/d/x.cry', '/d/y.txt'], '2 more files were not opened: drop or choose one file at a time.'],
      [['/d/fourth.cry'], null],
    ] as const) {
      native.emit('drag-drop', { paths })
      await flushPromises()
      expect(state(wrapper)).toBe('ready')
      expect(native.callsOf('get_file_info').at(-1)?.args).toEqual({ filePath: paths[0] })
      expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('')
      expect(notice().exists()).toBe(text !== null)
      if (text) {
        expect(notice().get('.message').text()).toBe(text)
        expect(announced(wrapper).status).toBe(text)
      }
    }
    native.emit('drag-drop', { paths: [] })
    await flushPromises()
    expect(native.callsOf('get_file_info')).toHaveLength(4)
  })

  it('asks before a drop stops a running decryption: "Keep going" keeps it, "Cancel and open" opens the file once stopped', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/big.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    native.handlers.cancel_decrypt = () => null
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')

    const question = () => wrapper.find('[data-testid="replace-question"]')
    await drop(native, '/d/other.cry')
    expect(question().get('.message').text()).toBe('Stop decrypting big.cry and open other.cry?')
    expect(announced(wrapper).alert).toBe('Stop decrypting big.cry and open other.cry?')
    expect(document.activeElement?.textContent?.trim()).toBe('Keep going')
    await question().get('[data-testid="notice-secondary"]').trigger('click')
    await flushPromises()
    expect(question().exists()).toBe(false)
    expect(state(wrapper)).toBe('decrypting')
    // Where Enter and Space cannot stop the work that was kept.
    expect(document.activeElement?.getAttribute('data-testid')).toBe('progress-bar')

    native.emit('drag-drop', { paths: ['/d/other.cry', '/d/more.cry'] })
    await flushPromises()
    await question().get('[data-testid="notice-action"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('cancel_decrypt')).toHaveLength(1)
    expect(native.callsOf('get_file_info')).toHaveLength(1) // not before the work has stopped
    answer.resolve({ ...WRONG_PASSWORD, error_key: 'TAVRIN_ERROR_CANCELLED', error_message: 'Cancelled' })
    await flushPromises()
    expect(native.callsOf('get_file_info').at(-1)?.args).toEqual({ filePath: '/d/other.cry' })
    expect(state(wrapper)).toBe('ready')
    expect(wrapper.find('[data-testid="info-notice"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="not-opened-notice"]').text()).toContain('1 more file was not opened')
  })

  it.each([
    ['succeeds', SUCCESS, 'success', 'Decrypting big.cry finished: report-1.pdf was saved in /home/u/docs.'],
    [
      'fails',
      WRONG_PASSWORD,
      'info',
      'Decrypting big.cry did not finish, and nothing was written. Open it again to try once more.',
    ],
  ] as const)('a document dropped during the work opens when the work %s and the question is unanswered', async (_how, response, type, text) => {
    const { wrapper, native } = setup()
    await drop(native, '/d/big.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await drop(native, '/d/other.cry')
    expect(wrapper.find('[data-testid="replace-question"]').exists()).toBe(true)
    answer.resolve(response)
    await flushPromises()
    expect(wrapper.find('[data-testid="replace-question"]').exists()).toBe(false)
    expect(native.callsOf('get_file_info').at(-1)?.args).toEqual({ filePath: '/d/other.cry' })
    expect(native.callsOf('cancel_decrypt')).toEqual([])
    expect(state(wrapper)).toBe('ready')
    const earlier = wrapper.get('[data-testid="earlier-notice"]')
    expect(earlier.attributes('data-type')).toBe(type)
    expect(earlier.get('.message').text()).toBe(text)
    expect(announced(wrapper)).toEqual({ alert: '', status: text })
    expect(document.activeElement?.id).toBe('password')
    // It goes with the next document.
    await drop(native, '/d/third.cry')
    expect(wrapper.find('[data-testid="earlier-notice"]').exists()).toBe(false)
  })

  it('closing during a decryption asks first: Escape keeps going, "Stop and close" closes once stopped', async () => {
    const { wrapper, native } = setup()
    native.handlers['shell:close'] = () => null
    native.handlers.cancel_decrypt = () => null
    await flushPromises()
    // With nothing running, the window closes at once.
    native.emit('close-requested', null)
    await flushPromises()
    expect(native.callsOf('shell:close')).toHaveLength(1)

    await drop(native, '/d/big.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    const question = () => wrapper.find('[data-testid="close-question"]')
    native.emit('close-requested', null)
    await flushPromises()
    expect(question().get('.message').text()).toBe('Stop decrypting and close?')
    expect(question().get('[data-testid="notice-action"]').text()).toBe('Stop and close')
    expect(announced(wrapper).alert).toBe('Stop decrypting and close?')
    expect(document.activeElement?.textContent?.trim()).toBe('Keep going')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(question().exists()).toBe(false)
    expect(state(wrapper)).toBe('decrypting')
    expect(native.callsOf('cancel_decrypt')).toHaveLength(0)

    native.emit('close-requested', null)
    await flushPromises()
    await question().get('[data-testid="notice-action"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('cancel_decrypt')).toHaveLength(1)
    expect(native.callsOf('shell:close')).toHaveLength(1) // not before the work has stopped
    answer.resolve({ ...WRONG_PASSWORD, error_key: 'TAVRIN_ERROR_CANCELLED', error_message: 'Cancelled' })
    await flushPromises()
    expect(native.callsOf('shell:close')).toHaveLength(2)
  })

  it.each([
    ['de', 'Entschlüsselung von big.cry abbrechen und other.cry öffnen?', 'Abbrechen und öffnen', 'Weitermachen'],
    ['fr', 'Arrêter le déchiffrement de big.cry et ouvrir other.cry ?', 'Annuler et ouvrir', 'Continuer'],
  ] as const)('asks in %s', async (locale, text, confirm, keep) => {
    const native = new FakeNative()
    native.handlers.get_file_info = () => PASSWORD_INFO
    native.handlers.decrypt_file = () => new Promise(() => {})
    const { wrapper } = mountWith(DecryptionView, { native, locale })
    await drop(native, '/d/big.cry')
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await drop(native, '/d/other.cry')
    const question = wrapper.get('[data-testid="replace-question"]')
    expect(question.get('.message').text()).toBe(text)
    expect(question.get('[data-testid="notice-action"]').text()).toBe(confirm)
    expect(question.get('[data-testid="notice-secondary"]').text()).toBe(keep)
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

  it('shows the work\'s progress from 0 %, nothing simulated, the title with the same number', async () => {
    vi.useFakeTimers()
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')

    const seen = async () => {
      await vi.advanceTimersByTimeAsync(50) // a frame
      return [
        wrapper.get('[data-testid="progress-percent"]').text(),
        wrapper.get('[data-testid="progress-status"]').text(),
        document.title,
      ]
    }
    expect(await seen()).toEqual(['0%', 'Deriving encryption key...', '0 % – a.cry – Velmoran Access'])
    await vi.advanceTimersByTimeAsync(5000) // nothing moves without the work
    expect(await seen()).toEqual(['0%', 'Deriving encryption key...', '0 % – a.cry – Velmoran Access'])
    const report = (payload: unknown) => native.emit('decrypt-progress', payload)
    report({ phase: 'deriving', done: 0, total: 0 })
    expect(await seen()).toEqual(['0%', 'Deriving encryption key...', '0 % – a.cry – Velmoran Access'])
    report({ phase: 'decrypting', done: 0, total: 1000 })
    expect(await seen()).toEqual(['10%', 'Decrypting file...', '10 % – a.cry – Velmoran Access'])
    report({ phase: 'decrypting', done: 500, total: 1000 })
    expect(await seen()).toEqual(['55%', 'Decrypting file...', '55 % – a.cry – Velmoran Access'])

    answer.resolve(SUCCESS)
    await flushPromises()
    await vi.advanceTimersByTimeAsync(50) // the frame that shows it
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
    // never a silent no-op: the path is there to copy, and the text blames only the file manager
    expect(wrapper.get('[data-testid="handoff-failed"]').text()).toContain(
      'The file manager did not answer. The decrypted file is here:',
    )
  })


  it('Open hands the written file to the desktop; when nothing answers, the path is shown with Copy', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = () => SUCCESS
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-testid="open-file"]').text()).toBe('Open')
    expect(document.activeElement?.getAttribute('data-testid')).toBe('reveal')

    await wrapper.get('[data-testid="open-file"]').trigger('click')
    await flushPromises()
    expect(native.openedPaths).toEqual(['/home/u/docs/report-1.pdf'])
    expect(wrapper.find('[data-testid="handoff-failed"]').exists()).toBe(false)

    native.openPathError = 'No application is registered as handling this file'
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await wrapper.get('[data-testid="open-file"]').trigger('click')
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('Failed to open file:', 'No application is registered as handling this file')
    const panel = wrapper.get('[data-testid="handoff-failed"]')
    expect(panel.text()).toContain('No application answered.')
    expect((panel.get('[data-testid="output-path"]').element as HTMLInputElement).value).toBe(
      '/home/u/docs/report-1.pdf',
    )
    expect(announced(wrapper).status).toBe(
      'No application answered. The decrypted file is here: /home/u/docs/report-1.pdf',
    )

    const written: string[] = []
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: async (text: string) => written.push(text) } })
    try {
      await panel.get('[data-testid="copy-path"]').trigger('click')
      await flushPromises()
    } finally {
      vi.unstubAllGlobals()
    }
    expect(written).toEqual(['/home/u/docs/report-1.pdf'])
    expect(panel.get('[data-testid="copy-path"]').text()).toBe('Path copied')
  })

  it('Enter in the password field decrypts only when Decrypt is enabled', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = () => SUCCESS
    const field = wrapper.get('#password')
    await field.trigger('keydown', { key: 'Enter' })
    await field.setValue('pw')
    await field.trigger('keydown', { key: 'Enter', isComposing: true })
    await flushPromises()
    expect(native.callsOf('decrypt_file')).toHaveLength(0)

    await field.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.callsOf('decrypt_file')).toHaveLength(1)
    expect(state(wrapper)).toBe('done')
  })

  it('shows the chosen name while the description loads, keeps the password step disabled, then focuses it', async () => {
    const native = new FakeNative()
    const info = deferred<unknown>()
    native.handlers.get_file_info = () => info.promise
    const { wrapper } = mountWith(DecryptionView, { native })
    await flushPromises()
    await drop(native, '/home/u/big archive.zip')

    expect(state(wrapper)).toBe('loading')
    expect(wrapper.get('[data-testid="loading-name"]').text()).toBe('big archive.zip')
    expect(wrapper.get('[data-testid="loading"]').text()).toContain('Reading file...')
    expect(wrapper.get('#password').attributes('disabled')).toBeDefined()
    expect(decryptButton(wrapper).attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeUndefined()

    info.resolve(PASSWORD_INFO)
    await flushPromises()
    expect(state(wrapper)).toBe('ready')
    expect(wrapper.find('[data-testid="loading"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('report.pdf')
    expect(wrapper.get('#password').attributes('disabled')).toBeUndefined()
    expect(document.activeElement?.id).toBe('password')
  })

  it('follows decrypt-progress events, an archive\'s extraction first when one is reported, and stops listening afterwards', async () => {
    vi.useFakeTimers()
    const { wrapper, native } = setup()
    await drop(native, '/d/a.zip')
    expect(native.listenerCount('decrypt-progress')).toBe(0)
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    expect(native.listenerCount('decrypt-progress')).toBe(1)

    const percent = () => wrapper.get('[data-testid="progress-percent"]').text()
    const status = () => wrapper.get('[data-testid="progress-status"]').text()
    const report = async (payload: unknown) => {
      native.emit('decrypt-progress', payload)
      await flushPromises()
      return [percent(), status()]
    }
    expect([percent(), status()]).toEqual(['0%', 'Deriving encryption key...'])
    expect(await report({ phase: 'extracting', done: 10, total: 100 })).toEqual(['3%', 'Extracting from archive...'])
    expect(await report({ phase: 'extracting', done: 50, total: 100 })).toEqual(['15%', 'Extracting from archive...'])
    // an earlier point of the extraction does not move the bar back
    expect(await report({ phase: 'extracting', done: 20, total: 100 })).toEqual(['15%', 'Extracting from archive...'])
    expect(await report({ phase: 'deriving', done: 0, total: 0 })).toEqual(['30%', 'Deriving encryption key...'])
    expect(await report({ phase: 'decrypting', done: 500, total: 1000 })).toEqual(['70%', 'Decrypting file...'])
    expect(await report({ phase: 'decrypting', done: 2000, total: 1000 })).toEqual(['99%', 'Decrypting file...'])
    for (const bad of [null, { phase: 'writing', done: 1, total: 2 }, { phase: 'decrypting', done: '1', total: 2 }]) {
      expect(await report(bad)).toEqual(['99%', 'Decrypting file...'])
    }

    answer.resolve(SUCCESS)
    await flushPromises()
    await vi.advanceTimersByTimeAsync(50) // the frame that shows it
    expect(state(wrapper)).toBe('done')
    expect(native.listenerCount('decrypt-progress')).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('Cancel during decryption asks the native side to stop and returns to the password with it kept', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    native.handlers.cancel_decrypt = () => null
    await wrapper.get('#password').setValue('correct horse')
    await decryptButton(wrapper).trigger('click')

    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    expect(native.callsOf('cancel_decrypt')).toEqual([{ cmd: 'cancel_decrypt', args: {} }])
    // From the cancel to the answer, the screen says the work is stopping.
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-testid="progress-status"]').text()).toBe('Stopping…')
    expect(decryptButton(wrapper).text()).toBe('Stopping…')
    expect(state(wrapper)).toBe('stopping')
    expect(announced(wrapper).status).toBe('Stopping…')
    await frame()
    expect(document.title).toBe('Stopping – a.cry – Velmoran Access')

    answer.resolve({ ...WRONG_PASSWORD, error_key: 'TAVRIN_ERROR_CANCELLED', error_message: 'Cancelled' })
    await flushPromises()
    expect(state(wrapper)).toBe('ready')
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('correct horse')
    expect(errorNotice(wrapper).exists()).toBe(false)
    expect(wrapper.get('[data-testid="info-notice"]').text()).toContain(
      'Decrypting a.cry was cancelled and nothing was written.',
    )
    expect(document.activeElement?.id).toBe('password')
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeUndefined()

    // the next attempt clears the notice
    native.handlers.decrypt_file = () => SUCCESS
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="info-notice"]').exists()).toBe(false)
    expect(state(wrapper)).toBe('done')
  })

  it('Ctrl+O opens a document, Escape cancels a running decryption, the title follows', async () => {
    const { wrapper, native } = setup()
    const press = async (key: string, ctrlKey = false) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey, bubbles: true, cancelable: true }))
      await flushPromises()
    }
    await flushPromises()
    expect(document.title).toBe('Velmoran Access')
    await press('Escape') // nothing to cancel
    const dialog = deferred<string | null>()
    native.openFileDialog = async (options) => {
      native.calls.push({ cmd: 'shell:open_dialog', args: { options } })
      return dialog.promise
    }
    await press('o', true)
    await press('O', true) // one dialog at a time
    expect(native.callsOf('shell:open_dialog')).toEqual([
      {
        cmd: 'shell:open_dialog',
        args: {
          options: {
            multiple: false,
            filters: [
              { name: 'Tavrin Files', extensions: ['cry', 'zip'] },
              { name: 'All files', extensions: ['*'] },
            ],
          },
        },
      },
    ])
    dialog.resolve('/d/report.cry')
    await flushPromises()
    expect(state(wrapper)).toBe('ready')
    await frame()
    expect(document.title).toBe('report.cry – Velmoran Access')

    const answer = deferred<DecryptionResponse>()
    native.handlers.decrypt_file = () => answer.promise
    native.handlers.cancel_decrypt = () => null
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await frame()
    expect(document.title).toBe('0 % – report.cry – Velmoran Access')
    native.emit('decrypt-progress', { phase: 'decrypting', done: 1, total: 2 })
    await frame()
    expect(document.title).toBe('55 % – report.cry – Velmoran Access')
    await press('o', true) // while decrypting, the chosen document is asked about first
    expect(native.callsOf('shell:open_dialog')).toHaveLength(2)
    expect(wrapper.find('[data-testid="replace-question"]').exists()).toBe(true)
    await press('Escape') // answers "Keep going"
    expect(wrapper.find('[data-testid="replace-question"]').exists()).toBe(false)
    expect(native.callsOf('cancel_decrypt')).toHaveLength(0)
    await press('Escape')
    await press('Escape')
    expect(native.callsOf('cancel_decrypt')).toHaveLength(1)
    answer.resolve({ ...WRONG_PASSWORD, error_key: 'TAVRIN_ERROR_CANCELLED', error_message: 'Cancelled' })
    await flushPromises()
    expect(state(wrapper)).toBe('ready')
    await frame()
    expect(document.title).toBe('report.cry – Velmoran Access')

    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await frame()
    expect(document.title).toBe('Velmoran Access')
  })

  it('keeps Cancel usable when the native side cannot cancel', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = () => new Promise(() => {})
    native.handlers.cancel_decrypt = () => {
      throw 'unknown command cancel_decrypt'
    }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await wrapper.get('[data-testid="cancel"]').trigger('click')
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('Failed to cancel the decryption:', 'unknown command cancel_decrypt')
    expect(wrapper.get('[data-testid="cancel"]').attributes('disabled')).toBeUndefined()
    expect(state(wrapper)).toBe('decrypting')
  })

  it('offers Save to… when the output cannot be written beside the document, and decrypts to the chosen path', async () => {
    const { wrapper, native } = setup({ ...PASSWORD_INFO, file_name: 'reports/q3.pdf' })
    await drop(native, '/media/ro/docs/q3.pdf.cry')
    native.handlers.decrypt_file = () => ({
      ...WRONG_PASSWORD,
      file_name: 'reports/q3.pdf',
      error_key: 'TAVRIN_ERROR_WRITE_FAILED',
      error_message: 'Failed to write output file: Read-only file system (os error 30)',
      failure: 'cannot_write',
    })
    await wrapper.get('#password').setValue('correct horse')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()

    expect(state(wrapper)).toBe('ready')
    expect(errorNotice(wrapper).get('.message').text()).toBe(
      'The decrypted file of q3.pdf.cry could not be saved next to it. Choose another place with Save to…',
    )
    expect(errorNotice(wrapper).get('.details').text()).toBe(
      'Failed to write output file: Read-only file system (os error 30)',
    )
    expect((wrapper.get('#password').element as HTMLInputElement).value).toBe('correct horse')
    // writing there again would fail again: focus and Enter go to Save to…
    const saveTo = errorNotice(wrapper).get('[data-testid="notice-action"]')
    expect(saveTo.text()).toBe('Save to…')
    expect(document.activeElement).toBe(saveTo.element)

    // a cancelled dialog changes nothing
    await wrapper.get('#password').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(native.callsOf('shell:save_dialog')).toEqual([
      { cmd: 'shell:save_dialog', args: { options: { defaultName: 'q3.pdf', defaultFolder: '/media/ro/docs' } } },
    ])
    expect(native.callsOf('decrypt_file')).toHaveLength(1)
    expect(errorNotice(wrapper).exists()).toBe(true)

    native.saveAnswer = '/home/u/Saved/q3 copy.pdf'
    native.handlers.decrypt_file = (args) => ({ ...SUCCESS, output_path: args.outputPath, file_name: 'reports/q3.pdf' })
    await saveTo.trigger('click')
    await flushPromises()
    expect(native.callsOf('decrypt_file')[1].args).toEqual({
      filePath: '/media/ro/docs/q3.pdf.cry',
      password: 'correct horse',
      outputPath: '/home/u/Saved/q3 copy.pdf',
    })
    expect(state(wrapper)).toBe('done')
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('q3 copy.pdf')
    expect(wrapper.get('[data-testid="info-directory"]').text()).toBe('/home/u/Saved')
    await wrapper.get('[data-testid="reveal"]').trigger('click')
    expect(native.revealed).toEqual(['/home/u/Saved/q3 copy.pdf'])
  })

  it('puts the notification after the controls, its dismiss button right after its text in Tab order', async () => {
    const { wrapper, native } = setup()
    await drop(native, '/d/a.cry')
    native.handlers.decrypt_file = () => WRONG_PASSWORD
    await wrapper.get('#password').setValue('pw')
    await decryptButton(wrapper).trigger('click')
    await flushPromises()
    const focusable = [...wrapper.element.querySelectorAll('input, button, select')].map(
      (el) => el.getAttribute('data-testid') ?? el.getAttribute('aria-label') ?? el.id,
    )
    expect(focusable).toEqual([
      'password',
      'Show password',
      'cancel',
      'decrypt',
      'details-toggle',
      'Dismiss',
      'language-selector',
    ])
  })
})
