import { describe, expect, it } from 'vitest'
import { directoryOf, encryptionLabel, formatSize, isCertificateMode, kdfLabel, visibleName } from '../../src/format'

describe('formatSize', () => {
  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [750, '750 Bytes'],
    [999, '999 Bytes'],
    [1000, '1 KB'],
    [1500, '1.5 KB'],
    [1005, '1.01 KB'], // halves round up
    [1004, '1 KB'],
    [999_999, '1000 KB'], // unit chosen before rounding
    [1_048_576, '1.05 MB'],
    [5_242_880, '5.24 MB'],
    [1_000_000, '1 MB'],
    [999_995_000, '1000 MB'],
    [1_000_000_000, '1 GB'],
    [123_456_789_012, '123.46 GB'],
    [1_000_000_000_000, '1000 GB'], // 10^12 and more stay in GB
    [5_000_000_000_000_000, '5000000 GB'],
  ])('%d bytes reads %s', (n, text) => {
    expect(formatSize(n)).toBe(text)
  })

  it('writes the decimal separator and the units of the language', () => {
    expect(formatSize(1_048_576, 'de')).toBe('1,05 MB')
    expect(formatSize(1_048_576, 'fr')).toBe('1,05 Mo')
    expect(formatSize(750, 'fr')).toBe('750 octets')
    expect(formatSize(750, 'de')).toBe('750 Byte')
    expect(formatSize(1_048_576, 'nl')).toBe('1,05 MB')
    expect(formatSize(1_048_576, 'en')).toBe('1.05 MB')
    expect(formatSize(1_048_576, 'not a locale')).toBe('1.05 MB')
  })
})

describe('labels', () => {
  it.each([
    ['AES-GCM_AAD_256', 'AES-GCM-256'],
    ['CHACHA20-POLY1305', 'ChaCha20-Poly1305'],
    ['aes-gcm_aad_256', 'aes-gcm_aad_256'],
    ['XTEA', 'XTEA'],
  ])('encryption %s shows %s', (algo, label) => expect(encryptionLabel(algo)).toBe(label))

  it.each([
    [null, 'N/A'],
    ['', 'N/A'],
    ['PBKDF2', 'PBKDF2 (1M rounds)'],
    ['ARGON2id', 'Argon2id'],
    ['argon2id', 'argon2id'],
    ['SCRYPT', 'SCRYPT'],
  ])('KDF %s shows %s', (algo, label) => expect(kdfLabel(algo)).toBe(label))

  it('cuts the directory at the last slash', () => {
    expect(directoryOf('/home/u/docs/a.cry')).toBe('/home/u/docs')
    expect(directoryOf('/a.cry')).toBe('/')
    expect(directoryOf('a.cry')).toBe('')
  })

  it('recognises certificate mode whatever its letter case', () => {
    for (const m of ['CERTIFICATE', 'certificate', 'Certificate']) expect(isCertificateMode(m)).toBe(true)
    // Only ASCII letters change case, as on the native side: a dotless ı is not an i.
    for (const m of ['PASSWORD', 'password', '', 'CERT', 'CERT\u0131FICATE', null]) expect(isCertificateMode(m)).toBe(false)
  })
})

describe('visibleName', () => {
  it('shows every character that would hide or disguise a recorded name', () => {
    expect(visibleName('invoice\u202Efdp.sh')).toBe('invoice\\u202Efdp.sh')
    expect(visibleName('a\u200Bb\uFEFFc\u2028d\u0007e\u009bf')).toBe(
      'a\\u200Bb\\uFEFFc\\u2028d\\u0007e\\u009Bf',
    )
    expect(visibleName('Quartal Ü 2026.pdf')).toBe('Quartal Ü 2026.pdf')
  })

  it('shows the invisible characters the native side refuses, as the terminal does', () => {
    // A soft hyphen, an invisible operator ("a\u2062b.txt" reads "ab.txt"), a
    // variation selector, an annotation anchor, the Hangul filler, the blank
    // braille pattern; above U+FFFF a musical format character and tags.
    expect(visibleName('a\u00ADb\u2062c\uFE0Fd\uFFF9e\u3164f\u2800g')).toBe(
      'a\\u00ADb\\u2062c\\uFE0Fd\\uFFF9e\\u3164f\\u2800g',
    )
    expect(visibleName('beam\u{1D173}flag\u{E0067}\u{E007F}.txt')).toBe('beam\\U0001D173flag\\U000E0067\\U000E007F.txt')
    // Characters above U+FFFF that show are kept whole.
    expect(visibleName('smile \u{1F600}.txt')).toBe('smile \u{1F600}.txt')
  })
})
