/*
 * Turns a request path into decompressed bytes and a content type, using a table of
 * Brotli-compressed entries. The lookup tries several spellings of the path, inflates the first
 * entry found and takes the type from that entry's extension. Nothing is cached, so each
 * successful lookup decompresses again.
 */
#include "gui/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmoran_access_lib::gui::assets {

namespace {

// A linear scan, so it does not depend on the table's order; the result points into the table's
// own storage.
const EmbeddedFile* find_exact(std::span<const EmbeddedFile> table, std::string_view path) {
  const auto it = std::ranges::find(table, path, &EmbeddedFile::path);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t decoded_size = out.size();
  const auto result = BrotliDecoderDecompress(file.size, file.data, &decoded_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer holds exactly original_size bytes: a longer stream fails to decode, and a shorter
  // one is caught by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.original_size) {
    return std::nullopt;
  }
  return out;
}

std::optional<Asset> find_asset(std::span<const EmbeddedFile> table,
                                std::string_view request_path) {
  const std::string path(request_path);
  for (const auto& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const auto* file = find_exact(table, candidate)) {
      auto bytes = decompress(*file);
      // A damaged entry ends the search; later candidates are not tried in its place.
      if (!bytes) return std::nullopt;
      // Typed by the entry found, not the request: "/help" served from "/help.html" is text/html.
      return Asset{std::move(*bytes), content_type_for(file->path)};
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Cutting at the last slash keeps a folder's dot from counting: "/v1.2/readme" has no extension.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [suffix, type] : types) {
      // Equal sizes keep std::equal within the suffix. Only the path's letters are lowered, so
      // table suffixes must be lower-case.
      if (ext.size() == suffix.size() &&
          std::equal(ext.begin(), ext.end(), suffix.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace velmoran_access_lib::gui::assets
