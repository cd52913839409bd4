import { afterEach, describe, expect, it } from 'vitest'
import ErrorDisplay from '../../src/components/ErrorDisplay.vue'
import FileInfo from '../../src/components/FileInfo.vue'
import FileSelector from '../../src/components/FileSelector.vue'
import LanguageSelector from '../../src/components/LanguageSelector.vue'
import PasswordInput from '../../src/components/PasswordInput.vue'
import ProgressBar from '../../src/components/ProgressBar.vue'
import { followDocumentLanguage } from '../../src/i18n'
import { menuPlacement } from '../../src/menuPlacement'
import { FakeNative, PASSWORD_INFO, deferred, flushPromises, mountWith } from './helpers'

afterEach(() => {
  document.body.innerHTML = ''
  localStorage.clear()
})

describe('FileSelector', () => {
  it('highlights while a drag is over the window, and stops listening when removed', async () => {
    const { wrapper, native } = mountWith(FileSelector)
    await flushPromises()
    expect(native.listenerCount('drag-over')).toBe(1)
    expect(native.listenerCount('drag-drop')).toBe(1)
    expect(native.listenerCount('drag-leave')).toBe(1)

    const zone = wrapper.get('[data-testid="drop-zone"]')
    native.emit('drag-over', null)
    await flushPromises()
    expect(zone.classes()).toContain('dragging')
    native.emit('drag-leave', null)
    await flushPromises()
    expect(zone.classes()).not.toContain('dragging')

    // the drop itself is the screen's: the zone only stops highlighting
    native.emit('drag-over', null)
    native.emit('drag-drop', { paths: ['/d/one.cry', '/d/two.cry', '/d/three.txt'] })
    await flushPromises()
    expect(zone.classes()).not.toContain('dragging')
    expect(wrapper.emitted('fileSelected')).toBeUndefined()

    wrapper.unmount()
    expect(native.listenerCount()).toBe(0)
  })

  it('browses with the translated Tavrin and All files filters and emits only a chosen path', async () => {
    const native = new FakeNative()
    const { wrapper } = mountWith(FileSelector, { native, locale: 'de' })
    await wrapper.get('button.browse').trigger('click')
    await flushPromises()
    expect(wrapper.emitted('fileSelected')).toBeUndefined()
    expect(native.callsOf('shell:open_dialog')[0].args).toEqual({
      options: {
        multiple: false,
        filters: [
          { name: 'Tavrin-Dateien', extensions: ['cry', 'zip'] },
          { name: 'Alle Dateien', extensions: ['*'] },
        ],
      },
    })
    native.dialogAnswer = '/home/u/doc.zip'
    await wrapper.get('button.browse').trigger('click')
    await flushPromises()
    expect(wrapper.emitted('fileSelected')).toEqual([['/home/u/doc.zip']])
  })

  it('opens one dialog for a click anywhere in the zone, the button included', async () => {
    const native = new FakeNative()
    const dialog = deferred<string | null>()
    native.openFileDialog = async (options) => {
      native.calls.push({ cmd: 'shell:open_dialog', args: { options } })
      return dialog.promise
    }
    const { wrapper } = mountWith(FileSelector, { native })
    await wrapper.get('.hint').trigger('click')
    await wrapper.get('button.browse').trigger('click') // ignored: a dialog is already open
    expect(native.callsOf('shell:open_dialog')).toHaveLength(1)
    dialog.resolve('/home/u/doc.cry')
    await flushPromises()
    expect(wrapper.emitted('fileSelected')).toEqual([['/home/u/doc.cry']])

    native.openFileDialog = async (options) => {
      native.calls.push({ cmd: 'shell:open_dialog', args: { options } })
      return null
    }
    await wrapper.get('button.browse').trigger('click')
    await flushPromises()
    expect(native.callsOf('shell:open_dialog')).toHaveLength(2)
  })
})

describe('FileInfo', () => {
  it('shows labels, values and the directory line', () => {
    const { wrapper } = mountWith(FileInfo, {
      props: { fileInfo: { ...PASSWORD_INFO, encrypted_size: 999_999 }, fileDirectory: '/home/u/docs' },
    })
    expect(wrapper.text()).toContain('File Information')
    expect(wrapper.get('[data-testid="info-file"]').text()).toBe('report.pdf')
    expect(wrapper.get('[data-testid="info-directory"]').text()).toBe('/home/u/docs')
    expect(wrapper.get('[data-testid="info-encryption"]').text()).toBe('AES-GCM-256')
    expect(wrapper.get('[data-testid="info-kdf"]').text()).toBe('PBKDF2 (1M rounds)')
    expect(wrapper.get('[data-testid="info-mode"]').text()).toBe('Password')
    expect(wrapper.get('[data-testid="info-size"]').text()).toBe('1000 KB')
    expect(wrapper.find('[data-testid="info-streaming"]').exists()).toBe(false)
    // A description list: every value follows its label, for a screen reader too.
    const terms = wrapper.findAll('dt').map((d) => d.text())
    expect(terms).toEqual(['File:', 'Encryption', 'KDF Algorithm', 'Mode', 'Size'])
    for (const term of wrapper.findAll('dt')) expect(term.element.nextElementSibling?.tagName).toBe('DD')
  })

  it('shows the streaming line with its trailing space, and a password mode for anything but certificate', () => {
    const { wrapper } = mountWith(FileInfo, {
      locale: 'fr',
      props: {
        fileInfo: {
          ...PASSWORD_INFO,
          encryption_mode: 'password',
          encrypted_size: 5_242_880,
          kdf_algo: null,
          cipher_algo: 'CHACHA20-POLY1305',
          is_streaming: true,
          chunk_count: 3,
        },
        fileDirectory: '',
      },
    })
    expect(wrapper.get('[data-testid="info-streaming"]').element.textContent).toBe('Oui (3 blocs) ')
    expect(wrapper.get('[data-testid="info-mode"]').text()).toBe('Mot de passe')
    expect(wrapper.get('[data-testid="info-kdf"]').text()).toBe('Aucune')
    // Numbers as the language writes them.
    expect(wrapper.get('[data-testid="info-size"]').text()).toBe('5,24 Mo')
    expect(wrapper.get('[data-testid="info-encryption"]').text()).toBe('ChaCha20-Poly1305')
    expect(wrapper.find('[data-testid="info-directory"]').exists()).toBe(false)
  })
})

describe('PasswordInput', () => {
  it('emits every keystroke, toggles masking with matching labels, and disables both controls', async () => {
    const { wrapper } = mountWith(PasswordInput, { props: { modelValue: '', disabled: false } })
    const input = wrapper.get('input#password')
    expect(input.attributes('type')).toBe('password')
    expect(input.attributes('autocomplete')).toBe('off')
    expect(input.attributes('placeholder')).toBe('Enter your password')
    expect(wrapper.get('label').attributes('for')).toBe('password')

    await input.setValue('s3')
    expect(wrapper.emitted('update:modelValue')).toEqual([['s3']])

    const toggle = wrapper.get('button.toggle')
    expect(toggle.attributes('aria-label')).toBe('Show password')
    await toggle.trigger('click')
    expect(input.attributes('type')).toBe('text')
    expect(toggle.attributes('aria-label')).toBe('Hide password')

    await wrapper.setProps({ disabled: true })
    expect(input.attributes('disabled')).toBeDefined()
    expect(toggle.attributes('disabled')).toBeDefined()
  })
})

describe('ProgressBar', () => {
  it.each([
    [-5, '0%', '0%'],
    [42.6, '43%', '42.6%'],
    [150, '100%', '100%'],
  ])('clamps %d to %s', (progress, label, width) => {
    const { wrapper } = mountWith(ProgressBar, { props: { progress } })
    expect(wrapper.get('[data-testid="progress-percent"]').text()).toBe(label)
    expect(wrapper.get('.fill').attributes('style')).toContain(`width: ${width}`)
    expect(wrapper.get('[data-testid="progress-status"]').text()).toBe('Processing...')
  })

  it('shows a given status, and is a named progress bar whose value text says it', () => {
    const { wrapper } = mountWith(ProgressBar, { props: { progress: 42.4, status: 'Busy' }, locale: 'de' })
    expect(wrapper.get('[data-testid="progress-status"]').text()).toBe('Busy')
    const bar = wrapper.get('[role="progressbar"]')
    expect(bar.attributes('aria-label')).toBe('Fortschritt der Entschlüsselung')
    expect(bar.attributes('aria-valuenow')).toBe('42')
    expect(bar.attributes('aria-valuetext')).toBe('42% Busy')
  })
})

describe('ErrorDisplay', () => {
  it('shows message and optional details, emits dismiss from the "Dismiss" button', async () => {
    const { wrapper } = mountWith(ErrorDisplay, { props: { message: 'Decryption failed', details: 'Invalid password' } })
    expect(wrapper.classes()).toContain('notice-error')
    expect(wrapper.get('.message').text()).toBe('Decryption failed')
    expect(wrapper.get('.details').text()).toBe('Invalid password')
    // The details are behind a button that says whether they are shown, and which text it shows.
    const toggle = wrapper.get('[data-testid="details-toggle"]')
    expect(toggle.element.tagName).toBe('BUTTON')
    expect(toggle.attributes('aria-expanded')).toBe('false')
    expect(toggle.attributes('aria-controls')).toBe(wrapper.get('.details').attributes('id'))
    expect(wrapper.get('.details').isVisible()).toBe(false)
    await toggle.trigger('click')
    expect(toggle.attributes('aria-expanded')).toBe('true')
    expect(wrapper.get('.details').isVisible()).toBe(true)
    const dismiss = wrapper.get('button[aria-label="Dismiss"]')
    await dismiss.trigger('click')
    expect(wrapper.emitted('dismiss')).toHaveLength(1)
  })

  it('names its dismiss button in the current language', () => {
    const { wrapper } = mountWith(ErrorDisplay, { props: { message: 'm' }, locale: 'fr' })
    expect(wrapper.get('button.dismiss').attributes('aria-label')).toBe('Fermer la notification')
  })

  it.each(['error', 'warning', 'info', 'success'])('uses the %s look', (type) => {
    const { wrapper } = mountWith(ErrorDisplay, { props: { message: 'm', type } })
    expect(wrapper.classes()).toContain(`notice-${type}`)
    expect(wrapper.find('.details').exists()).toBe(false)
  })
})

describe('LanguageSelector', () => {
  const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))

  it('lists the seven languages in order, named in their own, stores the choice, and the document follows it', async () => {
    const { wrapper, i18n } = mountWith(LanguageSelector, { locale: 'de' })
    followDocumentLanguage(i18n)
    expect(document.documentElement.getAttribute('lang')).toBe('de')
    const button = wrapper.get('[data-testid="language-selector"]')
    expect(button.text()).toBe('Deutsch')
    expect(wrapper.get('#language-label').text()).toBe('Sprache')
    expect(button.attributes('aria-expanded')).toBe('false')
    await button.trigger('click')
    await flushPromises()
    expect(button.attributes('aria-expanded')).toBe('true')
    const options = wrapper.findAll('[role="option"]')
    expect(options.map((o) => o.text())).toEqual([
      'Français',
      'English',
      'Deutsch',
      'Nederlands',
      'Español',
      'Português',
      'Italiano',
    ])
    expect(options.map((o) => o.attributes('lang'))).toEqual(['fr', 'en', 'de', 'nl', 'es', 'pt', 'it'])
    expect(options.map((o) => o.attributes('aria-selected'))).toEqual(['false', 'false', 'true', 'false', 'false', 'false', 'false'])
    await options[6].trigger('click')
    await flushPromises()
    expect(i18n.global.locale.value).toBe('it')
    expect(localStorage.getItem('locale')).toBe('it')
    expect(document.documentElement.getAttribute('lang')).toBe('it')
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    expect(wrapper.get('#language-label').text()).toBe('Lingua')
    expect(document.activeElement).toBe(button.element)
  })

  it('hands the choice to the shell for the next start\'s first frame, and a stored choice it does not have yet', async () => {
    const native = new FakeNative()
    native.handlers['shell:remember_locale'] = () => null
    localStorage.setItem('locale', 'nl')
    const window_ = window as unknown as { __velmoranStart?: { locale?: string } }
    window_.__velmoranStart = { locale: 'de' }
    try {
      const { wrapper } = mountWith(LanguageSelector, { locale: 'nl', native })
      await flushPromises()
      expect(native.callsOf('shell:remember_locale')).toEqual([{ cmd: 'shell:remember_locale', args: { locale: 'nl' } }])
      await wrapper.get('[data-testid="language-selector"]').trigger('click')
      await flushPromises()
      await wrapper.get('[role="option"][lang="fr"]').trigger('click')
      await flushPromises()
      expect(native.callsOf('shell:remember_locale').map((c) => c.args.locale)).toEqual(['nl', 'fr'])
      // The shell already has what is stored: nothing to hand over.
      window_.__velmoranStart = { locale: 'fr' }
      mountWith(LanguageSelector, { locale: 'fr', native })
      await flushPromises()
      expect(native.callsOf('shell:remember_locale')).toHaveLength(2)
    } finally {
      delete window_.__velmoranStart
      localStorage.removeItem('locale')
    }
  })

  it('is worked by the keyboard: arrows open and move, Enter chooses, Escape closes without choosing and is not passed on', async () => {
    const { wrapper, i18n } = mountWith(LanguageSelector, { locale: 'en' })
    const button = wrapper.get('[data-testid="language-selector"]')
    const passedOn: string[] = []
    const onWindow = (e: KeyboardEvent) => {
      if (!e.defaultPrevented) passedOn.push(e.key)
    }
    window.addEventListener('keydown', onWindow)
    try {
      key(button.element, 'ArrowDown')
      await flushPromises()
      const list = wrapper.get('[role="listbox"]')
      expect(document.activeElement).toBe(list.element)
      expect(list.attributes('aria-activedescendant')).toBe('language-option-en')
      for (const k of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'ArrowDown']) key(list.element, k)
      await flushPromises()
      expect(list.attributes('aria-activedescendant')).toBe('language-option-it')
      key(list.element, 'Home')
      key(list.element, 'Escape')
      await flushPromises()
      expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
      expect(i18n.global.locale.value).toBe('en')
      expect(document.activeElement).toBe(button.element)

      key(button.element, 'ArrowUp')
      await flushPromises()
      const again = wrapper.get('[role="listbox"]')
      key(again.element, 'ArrowDown')
      key(again.element, 'Enter')
      await flushPromises()
      expect(i18n.global.locale.value).toBe('de')
      expect(passedOn).toEqual([])
    } finally {
      window.removeEventListener('keydown', onWindow)
    }
  })

  it('closes when the pointer goes down elsewhere', async () => {
    const { wrapper } = mountWith(LanguageSelector)
    await wrapper.get('[data-testid="language-selector"]').trigger('click')
    await flushPromises()
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flushPromises()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
  })
})

describe('menuPlacement', () => {
  // A 300 px list under or over a 30 px button.
  it.each([
    ['room below', { top: 100, bottom: 130 }, 750, 'below', 608],
    ['no room below, more above', { top: 690, bottom: 720 }, 750, 'above', 678],
    ['no room on either side, more below', { top: 60, bottom: 90 }, 250, 'below', 148],
    ['no room on either side, more above', { top: 160, bottom: 190 }, 250, 'above', 148],
    ['a window shorter than one row', { top: 0, bottom: 30 }, 50, 'below', 40],
  ] as const)('%s', (_, button, windowHeight, side, maxHeight) => {
    expect(menuPlacement(button, windowHeight, 300)).toEqual({ side, maxHeight })
  })
})
