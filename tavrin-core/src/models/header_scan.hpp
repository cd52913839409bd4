// The header-end scan: finds the closing brace that ends a .cry header
// without parsing JSON. Its state carries over from one read to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin_core::models::detail {

// The header must end within the first 200 KiB for its body to be found.
inline constexpr std::uint64_t header_scan_limit_bytes = 204'800;
inline constexpr std::size_t header_scan_read_bytes = 8'192;

class HeaderEndScanner {
 public:
  // Feeds the next bytes; returns the offset just past the header's closing
  // brace once it has been seen in these bytes.
  std::optional<std::uint64_t> feed(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint8_t b = bytes[i];
      if (escape_) {
        escape_ = false;
        continue;
      }
      if (b == '"') {
        in_string_ = !in_string_;
        continue;
      }
      if (b == '\\') {  // outside strings too
        escape_ = true;
        continue;
      }
      if (in_string_) {
        continue;
      }
      if (b == '{') {
        ++depth_;
        started_ = true;
      } else if (b == '}') {
        --depth_;
        if (depth_ == 0 && started_) {
          return total_ + i + 1;
        }
      }
    }
    total_ += bytes.size();
    return std::nullopt;
  }

  // How many more bytes the scan may examine.
  [[nodiscard]] std::uint64_t remaining() const {
    return total_ >= header_scan_limit_bytes ? 0 : header_scan_limit_bytes - total_;
  }

 private:
  std::int64_t depth_ = 0;  // may go negative on stray closing braces
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  std::uint64_t total_ = 0;
};

}  // namespace tavrin_core::models::detail
