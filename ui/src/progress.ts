import type { DecryptPhase, DecryptProgressPayload } from './native/bridge'

const PHASES: readonly DecryptPhase[] = ['extracting', 'deriving', 'decrypting']

/**
 * Share of the bar each phase fills, as [start, end] percent. Key derivation
 * reports no bytes and takes a fixed early portion, and decrypting fills the
 * rest. Copying a document out of an archive, for a native side that does so
 * (this one reads an archive's entry in place), comes first and takes a band
 * of its own only when it is reported: the bar starts from 0 whatever the
 * work. The bar stops short of 100 until `decrypt_file` has answered, since
 * the output is still being finished.
 */
const BANDS: Record<DecryptPhase, readonly [number, number]> = {
  extracting: [0, 30],
  deriving: [0, 10],
  decrypting: [10, 99],
}
const BANDS_AFTER_EXTRACTING: Record<DecryptPhase, readonly [number, number]> = {
  extracting: [0, 30],
  deriving: [30, 40],
  decrypting: [40, 99],
}

/** A "decrypt-progress" payload as sent by the native side, or null when it is not one. */
export function readProgress(payload: unknown): DecryptProgressPayload | null {
  if (!payload || typeof payload !== 'object') return null
  const { phase, done, total } = payload as Record<string, unknown>
  if (typeof phase !== 'string' || !(PHASES as readonly string[]).includes(phase)) return null
  if (typeof done !== 'number' || typeof total !== 'number') return null
  if (!Number.isFinite(done) || !Number.isFinite(total) || done < 0 || total < 0) return null
  return { phase: phase as DecryptPhase, done, total }
}

/**
 * Where the bar stands for one progress report (0 to 99); `extracted` tells
 * whether this run reported extracting first.
 */
export function progressPercent({ phase, done, total }: DecryptProgressPayload, extracted = false): number {
  const [start, end] = (extracted ? BANDS_AFTER_EXTRACTING : BANDS)[phase]
  const fraction = total > 0 ? Math.min(1, done / total) : 0
  return start + (end - start) * fraction
}
