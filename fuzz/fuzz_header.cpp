// Arbitrary bytes as a .cry header: the strict reader and the header-end scan
// must never crash, and must agree that a header they accept has an end; the
// header read from a source that gives the bytes in uneven pieces must be
// the one parsed from them, and leave exactly the rest for the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "models/header_scan.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"

namespace {

// The input given in pieces of 1 to 64 bytes, each size taken from the input.
class Pieces final : public tavrin_core::io::Source {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  tavrin_core::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (at_ >= size_) return 0;
    const std::size_t step = 1 + (data_[at_] % 64);
    const std::size_t n = std::min({step, size_ - at_, out.size()});
    std::memcpy(out.data(), data_ + at_, n);
    at_ += n;
    return n;
  }
  [[nodiscard]] std::size_t left() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void read_from_a_source(const std::uint8_t* data, std::size_t size) {
  Pieces source(data, size);
  const auto header = tavrin_core::models::read_header(source);
  if (!header) return;
  if (header->end) {
    // The header's bytes, then the body: what was read past the end is the body's start.
    if (*header->end + header->after.size() + source.left() != size) __builtin_trap();
    const std::string_view text(reinterpret_cast<const char*>(data), *header->end);
    if (!tavrin_core::models::TavrinDoc::parse(text)) __builtin_trap();
  } else if (!header->after.empty() || source.left() != 0) {
    __builtin_trap();  // read whole: nothing may be left
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_from_a_source(data, size);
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
