/*
 * Walks text one UTF-8 sequence at a time, copying it through or writing a visible escape in its
 * place.
 */
#include "cli/terminal_text.hpp"

#include <fmt/core.h>

#include <cstdint>

#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access::cli {

std::string escaped_code_point(char32_t c) {
  const auto value = static_cast<std::uint32_t>(c);
  return value > 0xFFFF ? fmt::format("\\U{:08x}", value) : fmt::format("\\u{:04x}", value);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const std::size_t length = tavrin_core::utils::well_formed_length(text, at);
    // Length 0 means ill-formed: just this byte is consumed, so a valid character right after it
    // is still recognised.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", lead);
      ++at;
      continue;
    }
    const char32_t c = tavrin_core::utils::code_point_at(text, at, length);
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      out += fmt::format("\\x{:02x}", lead);
    } else if (tavrin_core::utils::is_disguising(c)) {
      out += escaped_code_point(c);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace velmoran_access::cli
