#include <fmt/core.h>

#include <cstdint>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace velmoran_access::cli::commands {

namespace {

constexpr std::size_t chunking_threshold_bytes = 3 * 1024 * 1024;
constexpr std::size_t prefix_chars = 20;

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      ++i;
    }
  }
  return text.substr(0, i);
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

void print_summary(const std::string& input, const tavrin_core::models::TavrinDoc& doc) {
  fmt::print("File information: {}\n\n", input);
  fmt::print("  Version:        {}\n", doc.version);
  fmt::print("  Algorithm:      {}\n", doc.cipher_algo);
  fmt::print("  Mode:           {}\n", doc.encryption_mode);
  if (doc.pbkdf) {
    fmt::print("  KDF:            {}\n", doc.pbkdf->algorithm);
  }
  if (const auto content = tavrin_core::utils::base64::decode(doc.content)) {
    const std::size_t size = content->size();
    fmt::print("  Size:           {} bytes ({:.2f} KB)\n", size,
               static_cast<double>(size) / 1024.0);
    if (size <= chunking_threshold_bytes) {
      fmt::print("  Streaming:      No (file < 3MB)\n");
    } else {
      const std::size_t chunks = doc.chunk_tags ? doc.chunk_tags->size() : 0;
      fmt::print("  Streaming:      Yes ({} chunks of {} bytes)\n", chunks,
                 doc.chunk_size.value_or(0));
    }
  }
}

void print_details(const tavrin_core::models::TavrinDoc& doc) {
  fmt::print("\n  Technical details:\n");
  if (doc.salt) {
    fmt::print("    \u2022 Salt (Base64):   {}...\n", first_chars(*doc.salt, prefix_chars));
  }
  fmt::print("    \u2022 Nonce (Base64):  {}...\n", first_chars(doc.key_nonce, prefix_chars));
  fmt::print("    \u2022 Tag (Base64):    {}...\n", first_chars(doc.key_tag, prefix_chars));
  if (upper_ascii(doc.encryption_mode) == "CERTIFICATE" && doc.kewc) {
    fmt::print("    \u2022 Certificate:     {}\n", doc.kewc->recipient);
  }
  if (doc.pbkdf) {
    fmt::print("    \u2022 KDF rounds:      {}\n", doc.pbkdf->rounds);
    if (doc.pbkdf->memory_cost) {
      fmt::print("    \u2022 Memory cost:     {} KB\n", *doc.pbkdf->memory_cost);
    }
    if (doc.pbkdf->parallelism) {
      fmt::print("    \u2022 Parallelism:     {}\n", *doc.pbkdf->parallelism);
    }
  }
  fmt::print("    \u2022 Original file:   {}\n", doc.file_name);
}

}  // namespace

CommandResult info(const std::string& input, bool verbose) {
  auto document = open_document(input, verbose, ExtractedNote::BlankLineAfter);
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  const auto doc = tavrin_core::models::TavrinDoc::from_file(document->cry_path);
  if (!doc) {
    return std::unexpected(CommandError("Failed to read .cry file", doc.error()));
  }
  print_summary(input, *doc);
  if (verbose) {
    print_details(*doc);
  }
  return {};
}

}  // namespace velmoran_access::cli::commands
