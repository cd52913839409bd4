#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "cli/stop_signals.hpp"
#include "cli/terminal_text.hpp"
#include "tavrin_core/document.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace velmoran_access::cli::commands {

namespace {

using tavrin_core::models::TavrinDoc;
namespace doc_ns = tavrin_core::document;

constexpr std::size_t prefix_chars = 20;

// What both forms of the description show, taken from the header once.
struct Description {
  std::string input;  // as typed
  const TavrinDoc& doc;
  std::optional<std::uint64_t> size_bytes;  // absent when `content` is not Base64
  bool chunked = false;
  bool certificate = false;  // the recipient is shown
};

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

std::size_t chunk_count(const TavrinDoc& doc) {
  return doc.chunk_tags ? doc.chunk_tags->size() : 0;
}

std::expected<Description, CommandError> describe(const std::string& input,
                                                  const std::filesystem::path& cry_path,
                                                  const TavrinDoc& doc) {
  Description d{input, doc, std::nullopt};
  d.certificate = upper_ascii(doc.encryption_mode) == "CERTIFICATE" && doc.kewc.has_value();
  const auto content = tavrin_core::utils::base64::decode(doc.content);
  if (!content) {
    return d;
  }
  const auto layout = doc_ns::layout_by_content(doc, content->size());
  d.chunked = layout != doc_ns::Layout::Whole;
  if (layout != doc_ns::Layout::Body) {
    d.size_bytes = content->size();
    return d;
  }
  // A streaming document keeps its ciphertext in a body after the header.
  const auto body = doc_ns::Body::open(cry_path);
  if (body) {
    d.size_bytes = body->size();
  } else if (body.error().failure == doc_ns::Body::Failure::NoHeaderEnd) {
    d.size_bytes = 0;  // the header was read as the whole file: no body
  } else {
    return std::unexpected(CommandError("Failed to read .cry file", body.error().error));
  }
  return d;
}

void print_summary(const Description& d) {
  const TavrinDoc& doc = d.doc;
  fmt::print("File information: {}\n\n", escape_control(d.input));
  fmt::print("  Version:        {}\n", escape_control(doc.version));
  fmt::print("  Algorithm:      {}\n", escape_control(doc.cipher_algo));
  fmt::print("  Mode:           {}\n", escape_control(doc.encryption_mode));
  if (doc.pbkdf) {
    fmt::print("  KDF:            {}\n", escape_control(doc.pbkdf->algorithm));
  }
  if (d.size_bytes) {
    fmt::print("  Size:           {} bytes ({:.2f} KB)\n", *d.size_bytes,
               static_cast<double>(*d.size_bytes) / 1024.0);
    if (d.chunked) {
      fmt::print("  Streaming:      Yes ({} chunks of {} bytes)\n", chunk_count(doc),
                 doc.chunk_size.value_or(0));
    } else {
      fmt::print("  Streaming:      No (file < 3MB)\n");
    }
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
  if (d.certificate) {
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

// JSON already escapes C0 controls; DEL and C1 controls are escaped here too,
// so the object is as safe to show on a terminal as the text form.
std::string escape_remaining_controls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

template <typename T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Every field of the text form under a stable name; absent values are null,
// and salt, nonce and tag are given whole.
void print_json(const Description& d) {
  const TavrinDoc& doc = d.doc;
  const auto& pbkdf = doc.pbkdf;
  nlohmann::ordered_json out;
  out["file"] = d.input;
  out["version"] = doc.version;
  out["algorithm"] = doc.cipher_algo;
  out["mode"] = doc.encryption_mode;
  out["kdf"] = pbkdf ? nlohmann::ordered_json(pbkdf->algorithm) : nullptr;
  out["size_bytes"] = value_or_null(d.size_bytes);
  out["streaming"] = d.size_bytes ? nlohmann::ordered_json(d.chunked) : nullptr;
  const bool chunked = d.size_bytes && d.chunked;
  out["chunk_count"] = chunked ? nlohmann::ordered_json(chunk_count(doc)) : nullptr;
  out["chunk_size_bytes"] = chunked ? nlohmann::ordered_json(doc.chunk_size.value_or(0)) : nullptr;
  out["salt"] = value_or_null(doc.salt);
  out["nonce"] = doc.key_nonce;
  out["tag"] = doc.key_tag;
  out["certificate"] = d.certificate ? nlohmann::ordered_json(doc.kewc->recipient) : nullptr;
  out["kdf_rounds"] = pbkdf ? nlohmann::ordered_json(pbkdf->rounds) : nullptr;
  out["memory_cost_kb"] = pbkdf ? value_or_null(pbkdf->memory_cost) : nullptr;
  out["parallelism"] = pbkdf ? value_or_null(pbkdf->parallelism) : nullptr;
  out["original_file"] = doc.file_name;
  const std::string text = out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  fmt::print("{}\n", escape_remaining_controls(text));
}

}  // namespace

namespace {

CommandResult describe_input(const std::string& input, bool verbose, InfoFormat format,
                             const StopSignals& stop) {
  const bool json = format == InfoFormat::Json;
  // The JSON object is the whole output: no progress lines before it.
  auto document =
      open_document(input, verbose && !json, ExtractedNote::BlankLineAfter, stop.flag());
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  const auto doc = TavrinDoc::from_file(document->cry_path);
  if (!doc) {
    return std::unexpected(CommandError("Failed to read .cry file", doc.error()));
  }
  const auto description = describe(input, document->cry_path, *doc);
  if (!description) {
    return std::unexpected(description.error());
  }
  if (json) {
    print_json(*description);
    return {};
  }
  print_summary(*description);
  if (verbose) {
    print_details(*description);
  }
  return {};
}

}  // namespace

CommandResult info(const std::string& input, bool verbose, InfoFormat format) {
  // A signal stops the extraction of an archive; its copy is removed before
  // the process ends with the signal.
  StopSignals stop;
  auto result = describe_input(input, verbose, format, stop);
  stop.end_as_signalled();
  return result;
}

}  // namespace velmoran_access::cli::commands
