import { afterEach, describe, expect, it, vi } from 'vitest'
import App from '../../src/App.vue'
import { FakeNative, flushPromises, mountWith } from './helpers'

afterEach(() => {
  document.body.innerHTML = ''
})

function serve(status: number, body: unknown) {
  const fetchFn = vi.fn(async (_url: string, _init?: RequestInit) => new Response(JSON.stringify(body), { status }))
  vi.stubGlobal('fetch', fetchFn)
  return fetchFn
}

describe('App update banner', () => {
  it('shows a newer version, opens its address through the shell, and stays away once closed', async () => {
    const fetchFn = serve(200, { access: { version: '2.10.0', url: 'https://velmoran.example/download' } })
    const native = new FakeNative()
    const { wrapper } = mountWith(App, { native, locale: 'de', props: { versionServiceUrl: 'https://v.example/api/versions.php' } })
    await flushPromises()
    expect(fetchFn).toHaveBeenCalledTimes(1)
    expect(fetchFn.mock.calls[0][0]).toBe('https://v.example/api/versions.php')
    const banner = wrapper.get('[data-testid="update-banner"]')
    expect(banner.get('[data-testid="update-message"]').text()).toBe('Neue Version (2.10.0) verfügbar')

    await banner.get('button.download').trigger('click')
    await banner.get('button.download').trigger('click')
    expect(native.opened).toEqual(['https://velmoran.example/download', 'https://velmoran.example/download'])

    const close = banner.get('button.close')
    expect(close.attributes('aria-label')).toBe('Schließen')
    await close.trigger('click')
    expect(wrapper.find('[data-testid="update-banner"]').exists()).toBe(false)
    expect(fetchFn).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the same version', { access: { version: '2.2.0', url: 'https://x.example/' } }],
    ['a newer version without address', { access: { version: '9.0.0' } }],
    ['an empty address', { access: { version: '9.0.0', url: '' } }],
  ])('shows no banner for %s', async (_name, body) => {
    serve(200, body)
    const { wrapper } = mountWith(App)
    await flushPromises()
    expect(wrapper.find('[data-testid="update-banner"]').exists()).toBe(false)
  })

  it('logs a refused download and keeps the banner', async () => {
    serve(200, { access: { version: '3.0.0', url: 'https://x.example/' } })
    const native = new FakeNative()
    native.openError = 'Not allowed'
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { wrapper } = mountWith(App, { native })
    await flushPromises()
    await wrapper.get('button.download').trigger('click')
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('Failed to open download URL:', 'Not allowed')
    expect(wrapper.find('[data-testid="update-banner"]').exists()).toBe(true)
  })

  it('keeps the screen usable when the service answers 404', async () => {
    serve(404, {})
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { wrapper } = mountWith(App)
    await flushPromises()
    expect(warn).toHaveBeenCalledWith('Failed to fetch versions:', 404)
    expect(wrapper.find('[data-testid="update-banner"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="drop-zone"]').exists()).toBe(true)
  })
})
