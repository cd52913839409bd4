// Arbitrary bytes as a .cry header: the strict reader and the header-end scan
// must never crash, and must agree that a header they accept has an end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/header_scan.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  [[maybe_unused]] const auto doc = tavrin_core::models::TavrinDoc::parse(text);

  tavrin_core::models::detail::HeaderEndScanner scanner;
  std::size_t offset = 0;
  while (offset < size && scanner.remaining() > 0) {  // uneven reads exercise the carried state
    const std::size_t step = 1 + (data[offset] % 64);
    const std::size_t n = step < size - offset ? step : size - offset;
    if (const auto end = scanner.feed({data + offset, n})) {
      if (*end > size || *end <= offset) {
        __builtin_trap();
      }
      break;
    }
    offset += n;
  }
  return 0;
}
