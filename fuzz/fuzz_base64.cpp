// Arbitrary text as Base64: whatever decodes must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin_core/utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = tavrin_core::utils::base64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = b64::decode(text)) {
    if (b64::encode(*bytes) != text) {
      __builtin_trap();
    }
  }
  return 0;
}
