/**
 * Whether the page asks the version service at start. A build with
 * VITE_UPDATE_CHECK=off (a distribution's package, whose updates come from
 * the package manager) leaves the check and the service's address out.
 */
export const UPDATE_CHECK_ENABLED: boolean = import.meta.env.VITE_UPDATE_CHECK !== 'off'

/** Address of the maker's version service, fixed when the page is built. */
export const VERSION_SERVICE_URL: string = UPDATE_CHECK_ENABLED
  ? import.meta.env.VITE_VERSION_SERVICE_URL || 'https://velmoran.example/api/versions.php'
  : ''

function versionParts(v: string): number[] {
  return v.split('.').map((part) => {
    const n = Number(part)
    return Number.isNaN(n) ? 0 : n
  })
}

/**
 * True when `offered` is a higher version than `running`: dotted parts are
 * compared as numbers from the left, a part that is not a number and a missing
 * part both count as 0.
 */
export function isNewerVersion(running: string, offered: string): boolean {
  const r = versionParts(running)
  const o = versionParts(offered)
  const len = Math.max(r.length, o.length)
  for (let i = 0; i < len; i++) {
    const a = r[i] ?? 0
    const b = o[i] ?? 0
    if (a !== b) return b > a
  }
  return false
}

export interface UpdateOffer {
  version: string
  url: string | null
}

export interface UpdateCheckDeps {
  url: string
  getVersion: () => Promise<string>
  fetchFn?: typeof fetch
}

/**
 * Asks the version service once whether a newer version exists. Resolves with
 * the offer when there is one, otherwise null; every failure is only logged.
 */
export async function checkForUpdate(deps: UpdateCheckDeps): Promise<UpdateOffer | null> {
  try {
    const running = await deps.getVersion()
    const fetchFn = deps.fetchFn ?? fetch
    const response = await fetchFn(deps.url, { method: 'GET' })
    if (response.status < 200 || response.status > 299) {
      console.warn('Failed to fetch versions:', response.status)
      return null
    }
    const doc = (await response.json()) as { access: { version: unknown; url?: unknown } }
    const offered = doc.access.version
    if (typeof offered !== 'string') throw new TypeError('access.version is not a string')
    if (!isNewerVersion(running, offered)) return null
    const url = doc.access.url
    return { version: offered, url: typeof url === 'string' ? url : null }
  } catch (e) {
    console.warn('Update check failed:', e)
    return null
  }
}
