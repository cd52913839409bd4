import { formatSize } from './format'

/**
 * How the screen words a failure that the native side names by kind
 * (decrypt_file's `failure`, get_file_info's rejection): the message key,
 * whether the password typed stays, and whether the document may be tried
 * again at all.
 */
export interface FailureWording {
  key: string
  /** The password was not the fault: it stays in the field. */
  keepPassword: boolean
  /** Nothing the user types could help: no password is asked. */
  blocking: boolean
  /** The output could not be written where it was meant to: Save to… is offered. */
  saveElsewhere: boolean
}

const word = (key: string, keepPassword: boolean, blocking = false, saveElsewhere = false): FailureWording => ({
  key,
  keepPassword,
  blocking,
  saveElsewhere,
})

const WORDING: Record<string, FailureWording> = {
  password: word('errors.password', false),
  damaged: word('errors.damaged', true),
  incomplete: word('errors.incomplete', true),
  not_a_document: word('errors.notADocument', true, true),
  archive_entries: word('errors.archiveEntries', true, true),
  archive_too_large: word('errors.archiveTooLarge', true, true),
  unsupported: word('errors.unsupported', true, true),
  certificate: word('errors.certificate', true, true),
  cannot_read: word('errors.cannotRead', true, true),
  cannot_write: word('errors.cannotWrite', true, false, true),
  // Nothing was wrong with the document or the password: it may be tried again.
  out_of_memory: word('errors.outOfMemory', true),
}

/**
 * A recorded name that is refused is worded by the rule that refused it
 * (get_file_info's and decrypt_file's `name_refusal`); without one, in
 * general terms.
 */
const NAME_REFUSALS: Record<string, string> = {
  no_name: 'noName',
  hidden: 'hidden',
  control: 'control',
  disguising: 'disguising',
  line_break: 'lineBreak',
  trailing_blank: 'trailingBlank',
}
const nameRefused = (refusal: string | null | undefined) =>
  word(
    `errors.nameRefused.${(refusal && Object.prototype.hasOwnProperty.call(NAME_REFUSALS, refusal) ? NAME_REFUSALS[refusal] : undefined) ?? 'any'}`,
    true,
    false,
    true,
  )

/**
 * The wording of a failure kind (for "name_refused", of the rule that refused
 * the name); an unknown or absent kind is worded as the generic failure.
 */
export function failureWording(kind: string | null | undefined, nameRefusal?: string | null): FailureWording {
  if (kind === 'name_refused') return nameRefused(nameRefusal)
  return (kind && Object.prototype.hasOwnProperty.call(WORDING, kind) ? WORDING[kind] : undefined) ?? word('errors.decryptionFailed', false)
}

const EVERY_WORDING = [...Object.values(WORDING), nameRefused(null), ...Object.keys(NAME_REFUSALS).map(nameRefused)]

/** Keys of the failures after which the document cannot be tried again. */
export const BLOCKING_KEYS: ReadonlySet<string> = new Set(EVERY_WORDING.filter((w) => w.blocking).map((w) => w.key))

/** Keys of the failures after which Save to… is offered. */
export const SAVE_ELSEWHERE_KEYS: ReadonlySet<string> = new Set(
  EVERY_WORDING.filter((w) => w.saveElsewhere).map((w) => w.key),
)

/** A size limit for people: whole binary units as such ("1 GiB"), anything else as formatSize does. */
export function formatLimit(bytes: number, locale = 'en'): string {
  const gib = 1024 ** 3
  const binaryUnit = locale.slice(0, 2).toLowerCase() === 'fr' ? 'Gio' : 'GiB'
  return bytes > 0 && bytes % gib === 0 ? `${bytes / gib} ${binaryUnit}` : formatSize(bytes, locale)
}
