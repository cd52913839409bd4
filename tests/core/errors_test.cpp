/*
 * Checks the user-visible side of TavrinError: message, localization key and debug form. Kinds
 * without a payload are built straight from ErrorKind and compared with a table. The Io kind is
 * tested apart, because its message and debug form include a payload, taken here from a real
 * failed open, an errno value or fixed text.
 */
#include "tavrin_core/utils/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "tavrin_core/models/tavrin_doc.hpp"

namespace {

using tavrin_core::ErrorKind;
using tavrin_core::TavrinError;

TEST(TavrinError, KindsHaveTheirTextsKeysAndDebugNames) {
  struct Row {
    ErrorKind kind;
    const char* text;
    const char* key;
    const char* debug;
  };
  // Io has no row here, since its message and debug form depend on the payload.
  const Row rows[] = {
      {ErrorKind::JSONDecoding, "JSON decoding failed", "TAVRIN_ERROR_JSON_DECODING",
       "JSONDecoding"},
      {ErrorKind::InvalidEncryptedFileFormat, "Invalid encrypted file format",
       "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT", "InvalidEncryptedFileFormat"},
      {ErrorKind::FileSizeTooBig, "File size too big", "TAVRIN_ERROR_FILE_SIZE_TOO_BIG",
       "FileSizeTooBig"},
      {ErrorKind::Base64Decoding, "Base64 decoding failed", "TAVRIN_ERROR_BASE64_DECODING",
       "Base64Decoding"},
      {ErrorKind::KeyDerivation, "Key derivation failed", "TAVRIN_ERROR_KEY_DERIVATION",
       "KeyDerivation"},
      {ErrorKind::InvalidPassword, "Invalid password", "TAVRIN_ERROR_INVALID_PASSWORD",
       "InvalidPassword"},
      {ErrorKind::InvalidNonce, "Invalid nonce", "TAVRIN_ERROR_INVALID_NONCE", "InvalidNonce"},
      {ErrorKind::DecryptContent, "Decryption failed", "TAVRIN_ERROR_DECRYPT_CONTENT",
       "DecryptContent"},
      {ErrorKind::UnsupportedCipherAlgorithm, "Unsupported cipher algorithm",
       "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM", "UnsupportedCipherAlgorithm"},
  };
  for (const auto& row : rows) {
    const TavrinError error(row.kind);
    EXPECT_EQ(error.message(), row.text) << row.debug;
    EXPECT_EQ(error.localization_key(), row.key) << row.debug;
    // No label is streamed here because the expected value is itself the row's name.
    EXPECT_EQ(error.debug(), row.debug);
  }
}

TEST(TavrinError, IoCarriesTheSystemMessageAndErrorNumber) {
  // The parent directories do not exist either, so the open fails with ENOENT, which is error 2 on
  // Linux.
  const auto error = tavrin_core::models::TavrinDoc::from_file("/nonexistent/velmoran/doc.cry");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), ErrorKind::Io);
  EXPECT_EQ(error.error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(error.error().localization_key(), "TAVRIN_ERROR_IO");
  EXPECT_EQ(error.error().debug(), "Io(\"No such file or directory (os error 2)\")");
}

TEST(TavrinError, IoDebugFormEscapesItsPayload) {
  // Quotes, the backslash, the newline and the tab each come out as a two-character escape; the
  // raw string on the right shows them literally.
  EXPECT_EQ(TavrinError::io("say \"hi\"\\\n\tend").debug(), R"(Io("say \"hi\"\\\n\tend"))");
  // Errors that do not come from errno have no "(os error N)" suffix.
  EXPECT_EQ(TavrinError::unexpected_eof().message(), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(TavrinError::invalid_utf8().message(), "I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(TavrinError::from_errno(EACCES).message(),
            "I/O error: Permission denied (os error 13)");
}

}  // namespace
