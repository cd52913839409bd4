#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "cli/commands/each_document.hpp"
#include "cli/stop_signals.hpp"
#include "cli/terminal_text.hpp"
#include "tavrin_core/document.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access::cli::commands {

namespace {

using tavrin_core::models::TavrinDoc;
namespace doc_ns = tavrin_core::document;

constexpr std::size_t prefix_chars = 20;

using doc_ns::Description;

// Whether the text form calls the content chunked ("Streaming: Yes").
bool chunked(const Description& d) {
  return d.layout != doc_ns::Layout::Whole;
}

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

void print_summary(const std::string& input, const Description& d) {
  const TavrinDoc& doc = d.doc;
  fmt::print("File information: {}\n\n", escape_control(input));
  fmt::print("  Version:        {}\n", escape_control(doc.version));
  fmt::print("  Algorithm:      {}\n", escape_control(doc.cipher_algo));
  fmt::print("  Mode:           {}\n", escape_control(doc.encryption_mode));
  if (doc.pbkdf) {
    fmt::print("  KDF:            {}\n", escape_control(doc.pbkdf->algorithm));
  }
  if (d.size_bytes) {
    fmt::print("  Size:           {} bytes ({:.2f} KB)\n", *d.size_bytes,
               static_cast<double>(*d.size_bytes) / 1024.0);
    if (chunked(d)) {
      fmt::print("  Streaming:      Yes ({} chunks of {} bytes)\n", d.chunk_count, d.chunk_size);
    } else {
      fmt::print("  Streaming:      No (file < {}MB)\n",
                 doc_ns::chunking_threshold_bytes / (1024 * 1024));
    }
  }
  // Said before anyone types a password: decrypting would refuse it.
  if (d.missing_part) {
    fmt::print("  Incomplete:     the body ends before part {} of {}\n", *d.missing_part + 1,
               d.chunk_count);
  }
}

void print_details(const Description& d) {
  const TavrinDoc& doc = d.doc;
  const auto prefix = [](const std::string& text) {
    return escape_control(first_chars(text, prefix_chars));
  };
  fmt::print("\n  Technical details:\n");
  if (doc.salt) {
    fmt::print("    \u2022 Salt (Base64):   {}...\n", prefix(*doc.salt));
  }
  fmt::print("    \u2022 Nonce (Base64):  {}...\n", prefix(doc.key_nonce));
  fmt::print("    \u2022 Tag (Base64):    {}...\n", prefix(doc.key_tag));
  if (d.certificate_any_case) {
    fmt::print("    \u2022 Certificate:     {}\n", escape_control(doc.kewc->recipient));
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
  fmt::print("    \u2022 Original file:   {}\n", escape_control(doc.file_name));
}

// JSON already escapes C0 controls; every other character that hides or
// disguises text (DEL, C1 controls, separators, bidirectional controls,
// invisible characters) is escaped here too, as JSON writes it ("\u202e", a
// surrogate pair above U+FFFF), so the object is as safe to show on a
// terminal as the text form, and reads back as the same text.
std::string escape_disguising(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const std::size_t length = tavrin_core::utils::well_formed_length(json, i);
    const char32_t c = length == 0 ? 0 : tavrin_core::utils::code_point_at(json, i, length);
    // Raw C0 bytes are the layout's own line feeds: those inside strings are escaped already.
    if (length == 0 || c < 0x20 || !tavrin_core::utils::is_disguising(c)) {
      out.append(json, i, std::max<std::size_t>(length, 1));
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<std::uint32_t>(0xD800 + (v >> 10)),
                         static_cast<std::uint32_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    }
    i += length;
  }
  return out;
}

template <typename T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Every field of the text form under a stable name; absent values are null,
// and salt, nonce and tag are given whole. One document's object is indented;
// several are printed one object per line (JSON Lines).
void print_json(const std::string& input, const Description& d, bool one_line) {
  const TavrinDoc& doc = d.doc;
  const auto& pbkdf = doc.pbkdf;
  nlohmann::ordered_json out;
  out["file"] = input;
  out["version"] = doc.version;
  out["algorithm"] = doc.cipher_algo;
  out["mode"] = doc.encryption_mode;
  out["kdf"] = pbkdf ? nlohmann::ordered_json(pbkdf->algorithm) : nullptr;
  out["size_bytes"] = value_or_null(d.size_bytes);
  out["streaming"] = d.size_bytes ? nlohmann::ordered_json(chunked(d)) : nullptr;
  const bool in_chunks = d.size_bytes && chunked(d);
  out["chunk_count"] = in_chunks ? nlohmann::ordered_json(d.chunk_count) : nullptr;
  out["chunk_size_bytes"] = in_chunks ? nlohmann::ordered_json(d.chunk_size) : nullptr;
  // The first part a body cut short lacks (counted from 1), or null.
  out["missing_part"] = d.missing_part ? nlohmann::ordered_json(*d.missing_part + 1)
                                       : nlohmann::ordered_json(nullptr);
  out["salt"] = value_or_null(doc.salt);
  out["nonce"] = doc.key_nonce;
  out["tag"] = doc.key_tag;
  out["certificate"] =
      d.certificate_any_case ? nlohmann::ordered_json(doc.kewc->recipient) : nullptr;
  out["kdf_rounds"] = pbkdf ? nlohmann::ordered_json(pbkdf->rounds) : nullptr;
  out["memory_cost_kb"] = pbkdf ? value_or_null(pbkdf->memory_cost) : nullptr;
  out["parallelism"] = pbkdf ? value_or_null(pbkdf->parallelism) : nullptr;
  out["original_file"] = doc.file_name;
  const std::string text =
      out.dump(one_line ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  fmt::print("{}\n", escape_disguising(text));
}

CommandResult describe_input(const std::string& input, const InfoArgs& args, bool several,
                             const StopSignals& stop) {
  const bool json = args.format == InfoFormat::Json;
  // The JSON object is the whole output: no progress lines before it.
  auto document =
      open_document(input, args.verbose && !json, ExtractedNote::BlankLineAfter, stop.flag());
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  const auto description = doc_ns::describe(document->document);
  if (!description) {
    const bool entry_unreadable = !document->document.entry().empty() &&
                                  description.error().error.kind() == tavrin_core::ErrorKind::Io;
    return std::unexpected(CommandError(
        entry_unreadable ? "Failed to extract .cry from ZIP" : "Failed to read .cry file",
        description.error().error));
  }
  if (json) {
    print_json(input, *description, several);
    return {};
  }
  print_summary(input, *description);
  if (args.verbose) {
    print_details(*description);
  }
  return {};
}

}  // namespace

CommandResult info(const InfoArgs& args) {
  // A signal ends every wait for input; the process then ends with it.
  StopSignals stop;
  const bool several = args.inputs.size() > 1;
  auto result = for_each_document(
      args.inputs, args.verbose, stop,
      [&](const std::string& input) { return describe_input(input, args, several, stop); },
      several && args.format == InfoFormat::Text ? Separator::BlankLine : Separator::None);
  stop.end_as_signalled();
  return result;
}

}  // namespace velmoran_access::cli::commands
