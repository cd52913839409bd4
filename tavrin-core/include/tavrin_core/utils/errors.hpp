// The one error type of the core library: ten kinds, each with an English
// display text and a fixed localization key that the window hands to the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrin_core::utils::errors {

enum class ErrorKind {
  Io,
  JSONDecoding,
  InvalidEncryptedFileFormat,
  FileSizeTooBig,
  Base64Decoding,
  KeyDerivation,
  InvalidPassword,
  InvalidNonce,
  DecryptContent,
  UnsupportedCipherAlgorithm,
};

class TavrinError {
 public:
  // A bare kind. Io errors are made with io() or from_errno() so they always carry their text.
  explicit TavrinError(ErrorKind kind);

  // Io with the given description ("failed to fill whole buffer", or a system message).
  static TavrinError io(std::string description);
  // Io from an operating-system error number: "<system message> (os error N)".
  static TavrinError from_errno(int error_number);
  // Io for a read that ended before the requested number of bytes.
  static TavrinError unexpected_eof();
  // Io for text that is not valid UTF-8.
  static TavrinError invalid_utf8();
  // Io for memory that could not be had: the system's ENOMEM, as from_errno gives it.
  static TavrinError out_of_memory();

  // Memory ran out: the faces name it as such, never as damage or a wrong key.
  [[nodiscard]] bool is_out_of_memory() const;

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The Io payload; empty for every other kind.
  [[nodiscard]] const std::string& io_description() const { return io_description_; }

  // Display text for people, e.g. "Invalid password" or "I/O error: No such file ... (os error 2)".
  [[nodiscard]] std::string message() const;
  // "TAVRIN_ERROR_" + the kind in upper snake case.
  [[nodiscard]] std::string_view localization_key() const;
  // The kind's name (`InvalidPassword`); Io adds its payload as a quoted, escaped string:
  // Io("...").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const TavrinError&, const TavrinError&) = default;

 private:
  ErrorKind kind_;
  std::string io_description_;
};

// The result of every core operation that can fail. Ignoring one is a bug the
// compiler reports.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, TavrinError> {
 public:
  using Base = std::expected<T, TavrinError>;
  using Base::Base;
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a plain expected converts freely.
  Result(Base base) : Base(std::move(base)) {}
};

}  // namespace tavrin_core::utils::errors

namespace tavrin_core {
using utils::errors::ErrorKind;
using utils::errors::Result;
using utils::errors::TavrinError;
}  // namespace tavrin_core

// Propagates the error of an expression returning std::expected; yields its value otherwise.
#define TAVRIN_TRY(expr)                                             \
  __extension__({                                                    \
    auto&& tavrin_try_result_ = (expr);                              \
    if (!tavrin_try_result_) {                                       \
      return std::unexpected(std::move(tavrin_try_result_).error()); \
    }                                                                \
    std::move(tavrin_try_result_).value();                           \
  })
