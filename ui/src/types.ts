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
}

/** Outcome of `decrypt_file`; failures are reported inside it. */
export interface DecryptionResponse {
  success: boolean
  output_path: string
  file_name: string
  error_key: string | null
  error_message: string | null
}
