// The page's files, compiled into the executable Brotli-compressed and
// decompressed when the web view asks for them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmoran_access_lib::gui::assets {

struct EmbeddedFile {
  std::string_view path;      // absolute request path: "/index.html"
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The table generated from the page's build output, sorted by path.
std::span<const EmbeddedFile> embedded_files();
// The 32 x 32 window icon as PNG.
std::span<const unsigned char> window_icon_png();

struct Asset {
  std::string bytes;
  std::string_view content_type;
};

// Looks `request_path` up in `table`, trying the path itself, the path with
// ".html" appended, the path with "/index.html" appended and last
// "/index.html". Nothing when none is present or the entry does not inflate.
std::optional<Asset> find_asset(std::span<const EmbeddedFile> table, std::string_view request_path);

// The entry's bytes, or nothing when its stream is damaged.
std::optional<std::string> decompress(const EmbeddedFile& file);

// Content type by file extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace velmoran_access_lib::gui::assets
