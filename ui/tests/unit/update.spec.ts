import { describe, expect, it, vi } from 'vitest'
import { checkForUpdate, isNewerVersion } from '../../src/update/check'

describe('isNewerVersion', () => {
  it.each([
    ['2.2.0', '2.2.0', false],
    ['2.2.0', '2.2.1', true],
    ['2.2.0', '2.10.0', true],
    ['2.2.0', '2.1.9', false],
    ['2.2.0', '2.2', false],
    ['2.2.0', '2.2.0.0', false],
    ['2.2.0', '2.2.0.1', true],
    ['2.2', '2.2.0.1', true],
    ['2.2.0', '2.3.0-beta', true],
    ['2.2.0', '2.2.1-beta', false], // last part is not a number: 2.2.0
    ['2.2.0', 'v3.0.0', false], // leading v: first part counts as 0
    ['0.2.0', 'v3.0.0', false],
    ['0.2.0', 'v2.3.0', true],
    ['2.2.0', '10', true],
    ['2.2.0', '1.99.99', false],
    ['2.2.0', '3', true],
  ])('running %s, offered %s: newer %s', (running, offered, newer) => {
    expect(isNewerVersion(running, offered)).toBe(newer)
  })
})

function answer(status: number, body: unknown, asText = false) {
  return vi.fn(async () => new Response(asText ? (body as string) : JSON.stringify(body), { status }))
}

describe('checkForUpdate', () => {
  const URL = 'https://velmoran.example/api/versions.php'
  const deps = (fetchFn: unknown, version: () => Promise<string> = async () => '2.2.0') => ({
    url: URL,
    getVersion: version,
    fetchFn: fetchFn as typeof fetch,
  })

  it('sends one GET to the service and returns a newer offer', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const fetchFn = answer(200, { access: { version: '2.10.0', url: 'https://dl.example/x' }, vault: {} })
    await expect(checkForUpdate(deps(fetchFn))).resolves.toEqual({ version: '2.10.0', url: 'https://dl.example/x' })
    expect(fetchFn).toHaveBeenCalledTimes(1)
    expect(fetchFn).toHaveBeenCalledWith(URL, { method: 'GET' })
    expect(warn).not.toHaveBeenCalled()
  })

  it('offers nothing for the same version', async () => {
    const fetchFn = answer(200, { access: { version: '2.2.0', url: 'https://dl.example/x' } })
    await expect(checkForUpdate(deps(fetchFn))).resolves.toBeNull()
  })

  it('keeps a missing download address as null', async () => {
    const fetchFn = answer(200, { access: { version: '3.0.0' } })
    await expect(checkForUpdate(deps(fetchFn))).resolves.toEqual({ version: '3.0.0', url: null })
  })

  it('warns "Failed to fetch versions:" with the status outside 200..299', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(checkForUpdate(deps(answer(404, {})))).resolves.toBeNull()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn).toHaveBeenCalledWith('Failed to fetch versions:', 404)
  })

  it.each([
    ['a version given as a number', answer(200, { access: { version: 10, url: 'https://x' } })],
    ['no access member', answer(200, { other: {} })],
    ['an answer that is not JSON', answer(200, '<html>', true)],
    ['a JSON null', answer(200, null)],
    [
      'a network failure',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch')
      }),
    ],
  ])('warns "Update check failed:" for %s', async (_name, fetchFn) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(checkForUpdate(deps(fetchFn))).resolves.toBeNull()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0][0]).toBe('Update check failed:')
  })

  it('fails quietly when the running version cannot be read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const fetchFn = answer(200, { access: { version: '3.0.0', url: 'https://x' } })
    await expect(checkForUpdate(deps(fetchFn, () => Promise.reject('no shell')))).resolves.toBeNull()
    expect(warn).toHaveBeenCalledWith('Update check failed:', 'no shell')
  })
})
