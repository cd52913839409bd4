/** Description of an encrypted document, as answered by `get_file_info`. */
export interface FileInfoResponse {
  version: string
  cipher_algo: string
  encryption_mode: string
  kdf_algo: string | null
  file_name: string
  is_streaming: boolean
  chunk_count: number | null
  encrypted_size: number
  supports_certificate: boolean
  /** The name decrypting would write (the recorded name's last component); null when that name is refused. */
  output_name?: string | null
  /** Why the recorded name is refused ("no_name", "hidden", "control", "disguising", "line_break", "trailing_blank"). */
  name_refusal?: string | null
  /** A document described although it cannot be decrypted: the failure's kind ("incomplete") and English text. */
  failure?: string | null
  failure_message?: string | null
}

/** Outcome of `decrypt_file`; failures are reported inside it. */
export interface DecryptionResponse {
  success: boolean
  output_path: string
  file_name: string
  error_key: string | null
  error_message: string | null
  /** The short name of the failure, which the page words (see failures.ts). */
  failure?: string | null
  /** "damaged": where the part that does not open starts, in bytes of the encrypted document. */
  damaged_at?: number | null
  /** "archive_too_large": the most taken from an archive, in bytes. */
  size_limit?: number | null
  /** "name_refused": which rule refused the recorded name (as in FileInfoResponse). */
  name_refusal?: string | null
}
