/** Documents the scripted native side knows, shared by the end-to-end tests. */
export const DIR = '/home/user/Documents'
export const GOOD = `${DIR}/report.pdf.cry`
export const WRONG = `${DIR}/wrong.cry`
export const CERT = `${DIR}/contract.cry`
export const BROKEN = `${DIR}/broken.cry`
export const ARCHIVE = `${DIR}/backup.zip`

/** get_file_info's description of a streaming password document. */
export const PASSWORD_INFO = {
  version: '4',
  cipher_algo: 'AES-GCM_AAD_256',
  encryption_mode: 'PASSWORD',
  kdf_algo: 'PBKDF2',
  file_name: 'report.pdf',
  is_streaming: true,
  chunk_count: 5,
  encrypted_size: 5_242_880,
  supports_certificate: false,
}

/** decrypt_file's answer for WRONG: the password was not right. */
export const WRONG_PASSWORD_ANSWER = {
  success: false,
  output_path: '',
  file_name: 'notes.txt',
  error_key: 'TAVRIN_ERROR_INVALID_PASSWORD',
  error_message: 'Invalid password',
  failure: 'password',
}
