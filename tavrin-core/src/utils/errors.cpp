/*
 * Builds the library's error values and turns them into text. Each error has a kind, and one table
 * gives that kind's debug name, message and localization key; only the Io kind also carries a
 * description. The errno, end-of-file, UTF-8 and out-of-memory factories all end in io(), so
 * message() and debug() treat them alike.
 */
#include "tavrin_core/utils/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"

namespace tavrin_core::utils::errors {

namespace {

// The views point at string literals, so localization_key() can return one that outlives the
// error.
struct KindInfo {
  std::string_view name;
  std::string_view text;
  std::string_view key;
};

constexpr KindInfo info(ErrorKind kind) {
  // There is no default case: a new ErrorKind needs its own entry here, because a value that
  // matches none reaches std::unreachable, which is undefined behavior.
  switch (kind) {
    case ErrorKind::Io:
      return {"Io", "I/O error: ", "TAVRIN_ERROR_IO"};
    case ErrorKind::JSONDecoding:
      return {"JSONDecoding", "JSON decoding failed", "TAVRIN_ERROR_JSON_DECODING"};
    case ErrorKind::InvalidEncryptedFileFormat:
      return {"InvalidEncryptedFileFormat", "Invalid encrypted file format",
              "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT"};
    case ErrorKind::FileSizeTooBig:
      return {"FileSizeTooBig", "File size too big", "TAVRIN_ERROR_FILE_SIZE_TOO_BIG"};
    case ErrorKind::Base64Decoding:
      return {"Base64Decoding", "Base64 decoding failed", "TAVRIN_ERROR_BASE64_DECODING"};
    case ErrorKind::KeyDerivation:
      return {"KeyDerivation", "Key derivation failed", "TAVRIN_ERROR_KEY_DERIVATION"};
    case ErrorKind::InvalidPassword:
      return {"InvalidPassword", "Invalid password", "TAVRIN_ERROR_INVALID_PASSWORD"};
    case ErrorKind::InvalidNonce:
      return {"InvalidNonce", "Invalid nonce", "TAVRIN_ERROR_INVALID_NONCE"};
    case ErrorKind::DecryptContent:
      return {"DecryptContent", "Decryption failed", "TAVRIN_ERROR_DECRYPT_CONTENT"};
    case ErrorKind::UnsupportedCipherAlgorithm:
      return {"UnsupportedCipherAlgorithm", "Unsupported cipher algorithm",
              "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM"};
  }
  std::unreachable();
}

// Quoted and escaped the way a debug view shows a string: "a\"b\n".
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the control-character
    // test below; as unsigned they are copied unchanged, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

TavrinError::TavrinError(ErrorKind kind) : kind_(kind) {}

TavrinError TavrinError::io(std::string description) {
  TavrinError error(ErrorKind::Io);
  error.io_description_ = std::move(description);
  return error;
}

TavrinError TavrinError::from_errno(int error_number) {
  // On Linux, error number 2 typically gives "No such file or directory (os error 2)".
  return io(fmt::format("{} (os error {})", platform::error_text(error_number), error_number));
}

TavrinError TavrinError::unexpected_eof() {
  return io("failed to fill whole buffer");
}

TavrinError TavrinError::invalid_utf8() {
  return io("stream did not contain valid UTF-8");
}

TavrinError TavrinError::out_of_memory() {
  return from_errno(ENOMEM);
}

bool TavrinError::is_out_of_memory() const {
  // No flag marks this case. The test compares against a freshly built ENOMEM error, so changing
  // the text made by from_errno() changes both sides together, while an ENOMEM error worded
  // elsewhere may not match.
  return *this == out_of_memory();
}

std::string TavrinError::message() const {
  const auto text = info(kind_).text;
  if (kind_ == ErrorKind::Io) {
    // The Io text ends in a colon and a space because the description follows it directly.
    return fmt::format("{}{}", text, io_description_);
  }
  return std::string(text);
}

std::string_view TavrinError::localization_key() const {
  return info(kind_).key;
}

std::string TavrinError::debug() const {
  if (kind_ == ErrorKind::Io) {
    // Quoting keeps a description with line breaks or quotes on one line, clearly bounded.
    return fmt::format("Io({})", quote(io_description_));
  }
  return std::string(info(kind_).name);
}

}  // namespace tavrin_core::utils::errors
