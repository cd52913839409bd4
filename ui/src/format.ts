import { DISGUISING_RANGES } from './disguisingCharacters'

const SIZE_UNITS = ['Bytes', 'KB', 'MB', 'GB'] as const

/** The size units as each language writes them; English's for the others. */
const SIZE_UNITS_BY_LANGUAGE: Record<string, readonly string[]> = {
  fr: ['octets', 'Ko', 'Mo', 'Go'],
  de: ['Byte', 'KB', 'MB', 'GB'],
  nl: ['bytes', 'KB', 'MB', 'GB'],
  es: ['bytes', 'KB', 'MB', 'GB'],
  pt: ['bytes', 'KB', 'MB', 'GB'],
  it: ['byte', 'KB', 'MB', 'GB'],
}

function sizeUnits(locale: string): readonly string[] {
  return SIZE_UNITS_BY_LANGUAGE[locale.slice(0, 2).toLowerCase()] ?? SIZE_UNITS
}

/**
 * A byte count for people: base 1000, two decimals at most (halves rounded up),
 * no trailing zeros, with the decimal separator and units of `locale`. The unit is chosen before rounding, so 999,999 reads
 * "1000 KB". Sizes of 10^12 bytes and more stay in GB.
 */
export function formatSize(bytes: number, locale = 'en'): string {
  const units = sizeUnits(locale)
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`
  const n = BigInt(Math.floor(bytes))
  if (n === 0n) return `0 ${units[0]}`
  // index = floor(log1000(n)), computed exactly and capped at the last unit.
  let index = 0
  let divisor = 1n
  while (index < SIZE_UNITS.length - 1 && n >= divisor * 1000n) {
    divisor *= 1000n
    index++
  }
  // hundredths = round(n * 100 / divisor), halves up.
  const hundredths = (n * 200n + divisor) / (2n * divisor)
  const whole = hundredths / 100n
  const frac = hundredths % 100n
  let text = whole.toString()
  if (frac !== 0n) text += decimalSeparator(locale) + frac.toString().padStart(2, '0').replace(/0$/, '')
  return `${text} ${units[index]}`
}

/** The decimal separator of `locale` ("," in French or German), "." when unknown. */
function decimalSeparator(locale: string): string {
  try {
    return new Intl.NumberFormat(locale).formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.'
  } catch {
    return '.'
  }
}

export function encryptionLabel(cipherAlgo: string): string {
  if (cipherAlgo === 'AES-GCM_AAD_256') return 'AES-GCM-256'
  if (cipherAlgo === 'CHACHA20-POLY1305') return 'ChaCha20-Poly1305'
  return cipherAlgo
}

export function kdfLabel(kdfAlgo: string | null | undefined): string {
  if (kdfAlgo === null || kdfAlgo === undefined || kdfAlgo === '') return 'N/A'
  if (kdfAlgo === 'PBKDF2') return 'PBKDF2 (1M rounds)'
  if (kdfAlgo === 'ARGON2id') return 'Argon2id'
  return kdfAlgo
}

/** The directory part of a path: everything before its last slash ("/" for a file in the root). */
export function directoryOf(path: string): string {
  const i = path.lastIndexOf('/')
  if (i < 0) return ''
  return i === 0 ? '/' : path.slice(0, i)
}

/** The last component of a path: everything after its last slash. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1)
}

/**
 * A document in certificate mode: "CERTIFICATE" with the letter case of
 * ASCII letters ignored, as the native side compares it; every other mode,
 * none included, is a password document.
 */
export function isCertificateMode(encryptionMode: string | null | undefined): boolean {
  return typeof encryptionMode === 'string' && encryptionMode.replace(/[a-z]/g, (c) => c.toUpperCase()) === 'CERTIFICATE'
}

/** Whether the code point `cp` hides or disguises the text it is in (the table the native side uses too). */
export function isDisguising(cp: number): boolean {
  let low = 0
  let high = DISGUISING_RANGES.length
  while (low < high) {
    const mid = (low + high) >> 1
    if (DISGUISING_RANGES[mid][1] < cp) low = mid + 1
    else high = mid
  }
  return low < DISGUISING_RANGES.length && DISGUISING_RANGES[low][0] <= cp
}

/**
 * A recorded name as it really is: each character that would hide or disguise
 * it (controls, separators, direction marks, invisible characters) shown as
 * \uXXXX, or \UXXXXXXXX above U+FFFF.
 */
export function visibleName(name: string): string {
  let out = ''
  for (const ch of name) {
    const cp = ch.codePointAt(0) ?? 0
    if (!isDisguising(cp)) out += ch
    else if (cp > 0xffff) out += `\\U${cp.toString(16).toUpperCase().padStart(8, '0')}`
    else out += `\\u${cp.toString(16).toUpperCase().padStart(4, '0')}`
  }
  return out
}
