/*
 * Finds where the JSON header of an encrypted document ends and parses it into a TavrinDoc, so
 * that the body behind it can be read separately. Bytes first pass a scanner that only follows
 * braces and strings; the text up to the closing brace then goes to DocReader, which the JSON
 * library drives event by event. If the scanned part shows no end, the whole input is taken as the
 * header, up to a fixed limit. Inside the reader, a key either names a pending field or marks its
 * value for skipping, and the next value event uses that up.
 */
#include "tavrin_core/models/tavrin_doc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "models/header_scan.hpp"
#include "tavrin_core/utils/utf8.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::models {

namespace {

// A standard document whose header does not end within the scan limit is
// read whole, but never more than this.
constexpr std::uint64_t whole_file_limit_bytes = 4'718'592;

// ---------------------------------------------------------------------------
// Strict reader on the JSON SAX interface. Every event is checked against
// the record being filled; unknown members are skipped whatever their shape.

enum class Record { Doc, Pbkdf, Kewc };

// The known member whose value comes next. With None, a value outside chunkTags is refused unless
// it is being skipped.
enum class Field {
  None,
  // TavrinDoc
  Version,
  FileName,
  CipherAlgo,
  Pbkdf,
  Salt,
  KeyNonce,
  KeyTag,
  Content,
  EncryptionMode,
  Kewc,
  StreamingMode,
  ChunkSize,
  ChunkTags,
  // PbkdfConfig
  Algorithm,
  Rounds,
  MemoryCost,
  Parallelism,
  // KewcConfig
  Me,
  Recipient,
};

// An entry's index in its table is also its bit in the seen masks: `salt` has index 4, so its bit
// is 16. A table can therefore hold at most 32 entries.
struct KeyEntry {
  std::string_view key;
  Field field;
};

constexpr std::array doc_keys{
    KeyEntry{"version", Field::Version},
    KeyEntry{"fileName", Field::FileName},
    KeyEntry{"cipherAlgo", Field::CipherAlgo},
    KeyEntry{"pbkdf", Field::Pbkdf},
    KeyEntry{"salt", Field::Salt},
    KeyEntry{"keyNonce", Field::KeyNonce},
    KeyEntry{"keyTag", Field::KeyTag},
    KeyEntry{"content", Field::Content},
    KeyEntry{"encryptionMode", Field::EncryptionMode},
    KeyEntry{"kewc", Field::Kewc},
    KeyEntry{"streamingMode", Field::StreamingMode},
    KeyEntry{"chunkSize", Field::ChunkSize},
    KeyEntry{"chunkTags", Field::ChunkTags},
};
constexpr std::array pbkdf_keys{
    KeyEntry{"algorithm", Field::Algorithm},
    KeyEntry{"rounds", Field::Rounds},
    KeyEntry{"memoryCost", Field::MemoryCost},
    KeyEntry{"parallelism", Field::Parallelism},
};
constexpr std::array kewc_keys{
    KeyEntry{"me", Field::Me},
    KeyEntry{"recipient", Field::Recipient},
};

// The event methods return true to go on and false to make the parse fail. Values in chunkTags
// have no key of their own, so in_chunk_tags_ is tested before take_field(). A section is gathered
// in pbkdf_ or kewc_ and moves to doc_ when its object closes.
class DocReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  TavrinDoc take() { return std::move(doc_); }
  [[nodiscard]] bool complete() const { return done_; }

  bool null() override {
    if (skip_value()) {
      return true;
    }
    if (in_chunk_tags_) {
      return false;
    }
    switch (take_field()) {
      // Members that read null as "absent".
      case Field::Pbkdf:
      case Field::Salt:
      case Field::Kewc:
      case Field::StreamingMode:
      case Field::ChunkSize:
      case Field::ChunkTags:
      case Field::MemoryCost:
      case Field::Parallelism:
      case Field::Me:
        return true;
      default:
        return false;
    }
  }

  bool boolean(bool value) override {
    if (skip_value()) {
      return true;
    }
    if (in_chunk_tags_ || take_field() != Field::StreamingMode) {
      return false;
    }
    doc_.streaming_mode = value;
    return true;
  }

  bool number_integer(json::number_integer_t value) override {
    if (skip_value()) {
      return true;
    }
    return store_integer(value);
  }

  bool number_unsigned(json::number_unsigned_t value) override {
    if (skip_value()) {
      return true;
    }
    // Without this test the cast would wrap: 18446744073709551615 would become -1 and be stored as
    // a chunkSize.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;  // beyond every member's range
    }
    return store_integer(static_cast<std::int64_t>(value));
  }

  // A fraction or an exponent is never an integer, even when its value is whole.
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) override {
    if (skip_value()) {
      return true;
    }
    return false;
  }

  bool string(json::string_t& value) override {
    if (skip_value()) {
      return true;
    }
    if (in_chunk_tags_) {
      doc_.chunk_tags->push_back(std::move(value));
      return true;
    }
    switch (take_field()) {
      case Field::Version:
        doc_.version = std::move(value);
        return true;
      case Field::FileName:
        doc_.file_name = std::move(value);
        return true;
      case Field::CipherAlgo:
        // Looked up before the move empties `value`. An unknown name still parses and leaves
        // `cipher` without a value; for a chunked body the failure comes when a chunk is to be
        // opened.
        doc_.cipher = crypto::cipher_from_name(value);
        doc_.cipher_algo = std::move(value);
        return true;
      case Field::Salt:
        doc_.salt = std::move(value);
        return true;
      case Field::KeyNonce:
        doc_.key_nonce = std::move(value);
        return true;
      case Field::KeyTag:
        doc_.key_tag = std::move(value);
        return true;
      case Field::Content:
        doc_.content = std::move(value);
        return true;
      case Field::EncryptionMode:
        doc_.encryption_mode = std::move(value);
        return true;
      case Field::Algorithm:
        pbkdf_.kdf = crypto::kdf_from_name(value);
        pbkdf_.algorithm = std::move(value);
        return true;
      case Field::Me:
        kewc_.me = std::move(value);
        return true;
      case Field::Recipient:
        kewc_.recipient = std::move(value);
        return true;
      default:
        return false;
    }
  }

  bool binary(json::binary_t& /*value*/) override { return false; }

  bool start_object(std::size_t /*elements*/) override {
    // For an unknown "x": {"a": [1]} the depth is 1 at the object, 2 at the array and 0 again
    // after both close. skip_next_ is cleared because the depth does the skipping from here.
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    if (in_chunk_tags_) {
      return false;
    }
    // The first object is the document itself and has no key, so it is handled before
    // take_field(), which would find None.
    if (!started_) {
      started_ = true;
      record_ = Record::Doc;
      return true;
    }
    const Field field = take_field();
    if (record_ == Record::Doc && field == Field::Pbkdf) {
      record_ = Record::Pbkdf;
      pbkdf_ = {};
      seen_inner_ = 0;
      return true;
    }
    if (record_ == Record::Doc && field == Field::Kewc) {
      record_ = Record::Kewc;
      kewc_ = {};
      seen_inner_ = 0;
      return true;
    }
    return false;
  }

  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (record_) {
      case Record::Pbkdf:
        doc_.pbkdf = std::move(pbkdf_);
        record_ = Record::Doc;
        return true;
      case Record::Kewc:
        doc_.kewc = std::move(kewc_);
        record_ = Record::Doc;
        return true;
      case Record::Doc:
        done_ = true;
        return true;
    }
    return false;
  }

  bool start_array(std::size_t /*elements*/) override {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    if (!started_ || in_chunk_tags_ || take_field() != Field::ChunkTags) {
      return false;  // the top level must be an object
    }
    in_chunk_tags_ = true;
    // An empty array gives a list that is present but empty. Null or a missing member leaves no
    // list at all, which decrypt_body() refuses.
    doc_.chunk_tags.emplace();
    return true;
  }

  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // Only chunkTags gets here, since start_array() refuses any other array that is not skipped.
    in_chunk_tags_ = false;
    return true;
  }

  bool key(json::string_t& name) override {
    // Names inside a skipped value are not looked up, so a `salt` in there neither sets a field
    // nor counts as a repeat.
    if (skip_depth_ > 0) {
      return true;
    }
    const auto lookup = [&](const auto& table) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == name) {
          return std::pair{table[i].field, i};
        }
      }
      return std::pair{Field::None, std::size_t{0}};
    };
    std::pair<Field, std::size_t> found;
    std::uint32_t* seen = &seen_doc_;
    switch (record_) {
      case Record::Doc:
        found = lookup(doc_keys);
        break;
      case Record::Pbkdf:
        found = lookup(pbkdf_keys);
        seen = &seen_inner_;
        break;
      case Record::Kewc:
        found = lookup(kewc_keys);
        seen = &seen_inner_;
        break;
    }
    if (found.first == Field::None) {
      skip_next_ = true;
      return true;
    }
    const std::uint32_t bit = 1U << found.second;
    if ((*seen & bit) != 0) {
      return false;  // a known key twice, even if the first value was null
    }
    *seen |= bit;
    pending_ = found.first;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

 private:
  // True when the current value belongs to an unknown member (or lies inside one).
  bool skip_value() {
    if (skip_depth_ > 0) {
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }

  // Clearing pending_ while reading it makes a key serve one value only.
  Field take_field() { return std::exchange(pending_, Field::None); }

  // chunkSize is signed 32-bit; the other integer members are unsigned 32-bit.
  bool store_integer(std::int64_t value) {
    if (in_chunk_tags_) {
      return false;
    }
    const Field field = take_field();
    if (field == Field::ChunkSize) {
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      doc_.chunk_size = static_cast<std::int32_t>(value);
      return true;
    }
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    const auto v = static_cast<std::uint32_t>(value);
    switch (field) {
      case Field::Rounds:
        pbkdf_.rounds = v;
        return true;
      case Field::MemoryCost:
        pbkdf_.memory_cost = v;
        return true;
      case Field::Parallelism:
        pbkdf_.parallelism = v;
        return true;
      default:
        return false;
    }
  }

  TavrinDoc doc_;
  PbkdfConfig pbkdf_;
  KewcConfig kewc_;
  Record record_ = Record::Doc;
  Field pending_ = Field::None;
  std::uint32_t seen_doc_ = 0;
  std::uint32_t seen_inner_ = 0;
  // Open objects and arrays of the unknown member being skipped; 0 outside one.
  std::size_t skip_depth_ = 0;
  bool skip_next_ = false;
  bool started_ = false;
  bool in_chunk_tags_ = false;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// File access on a raw descriptor, so each read is exactly one system call.

template <typename ReadFn>
Result<std::optional<std::uint64_t>> scan_header_end(ReadFn&& read_fn) {
  // `read_fn` must carry on where its last call ended and return 0 at the end of the input. No
  // value means that the input or the 200 KiB ran out before the header closed, which is not an
  // error here.
  detail::HeaderEndScanner scanner;
  std::array<std::uint8_t, detail::header_scan_read_bytes> buffer{};
  while (scanner.remaining() > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), scanner.remaining()));
    const std::size_t got = TAVRIN_TRY(read_fn(buffer.data(), want));
    if (got == 0) {
      return std::nullopt;
    }
    if (const auto end = scanner.feed({buffer.data(), got})) {
      return end;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<TavrinDoc> TavrinDoc::parse(std::string_view json) {
  DocReader reader;
  // The last argument demands that nothing but white space follow the object, so `json` must not
  // run on into the body.
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.complete()) {
    return std::unexpected(TavrinError(ErrorKind::JSONDecoding));
  }
  return reader.take();
}

Result<std::optional<std::uint64_t>> TavrinDoc::find_json_end_offset(int fd) {
  std::uint64_t offset = 0;
  return scan_header_end(
      [fd, &offset](std::uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
        for (;;) {
          // The offset is counted here, so the position of `fd` stays unchanged. It advances by
          // what was really read, so a short read leaves no gap.
          const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
          if (n >= 0) {
            offset += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
          }
          if (errno != EINTR) {
            return std::unexpected(TavrinError::from_errno(errno));
          }
        }
      });
}

Result<TavrinDoc> TavrinDoc::from_file(const std::filesystem::path& path) {
  const utils::UniqueFd fd = TAVRIN_TRY(utils::open_regular_file(path));
  return from_descriptor(fd.get());
}

Result<TavrinDoc> TavrinDoc::from_descriptor(int fd) {
  // The source closes the descriptor it owns, so it gets a duplicate and the caller's `fd` stays
  // open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(TavrinError::from_errno(errno));
  auto source = TAVRIN_TRY(io::DescriptorSource::open(utils::UniqueFd(copy)));
  auto header = TAVRIN_TRY(read_header(*source));
  return std::move(header.doc);
}

// The source must stand at the document's first byte, since `end` counts from there. It is read
// forward only, so a pipe works as well as a file.
Result<Header> read_header(io::Source& source) {
  // The header's end is looked for in the first 200 KiB, read as it comes.
  std::vector<std::uint8_t> text;
  detail::HeaderEndScanner scanner;
  std::optional<std::uint64_t> end;
  bool ended = false;
  while (!end && scanner.remaining() > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(detail::header_scan_read_bytes, scanner.remaining()));
    const std::size_t had = text.size();
    // Grown for the read and cut back to what arrived, so the scanner is fed only new bytes and
    // `text` holds no padding.
    text.resize(had + want);
    const std::size_t got = TAVRIN_TRY(source.read(std::span(text).subspan(had)));
    text.resize(had + got);
    if (got == 0) {
      ended = true;
      break;
    }
    end = scanner.feed(std::span(text).subspan(had));
  }
  Header header;
  if (end) {
    const auto at = static_cast<std::size_t>(*end);
    // These bytes have already left the source, so they must be put before whatever it yields
    // next. If the header ends at 1000 and the first read gave 8192 bytes, `after` holds the first
    // 7192 bytes of the body.
    header.after.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
    header.doc = TAVRIN_TRY(TavrinDoc::parse({reinterpret_cast<const char*>(text.data()), at}));
    header.end = end;
    return header;
  }
  // No end within the limit: the whole document is the header, never more
  // than the limit even if the source goes on.
  if (const auto left = source.remaining();
      !ended && left && text.size() + *left > whole_file_limit_bytes) {
    // A known length over the limit is refused before anything more is read; exactly the limit
    // still passes.
    return std::unexpected(TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  }
  while (!ended) {
    const std::size_t had = text.size();
    if (had > whole_file_limit_bytes) {
      return std::unexpected(TavrinError(ErrorKind::InvalidEncryptedFileFormat));
    }
    text.resize(std::max<std::size_t>(had + detail::header_scan_read_bytes, had * 2));
    // With full reads the size doubles from 204800 up to one byte over the limit. That extra byte
    // tells a document of 4718592 bytes, which passes, from a longer one. It also keeps the buffer
    // for the read from being empty, as a result of 0 would then look like the end.
    text.resize(std::min<std::size_t>(text.size(), whole_file_limit_bytes + 1));
    const std::size_t got = TAVRIN_TRY(source.read(std::span(text).subspan(had)));
    text.resize(had + got);
    ended = got == 0;
  }
  const std::string_view whole(reinterpret_cast<const char*>(text.data()), text.size());
  // Tested before parsing so that bad UTF-8 gets its own error; the parser would make it
  // JSONDecoding.
  if (!utils::is_valid_utf8(whole)) {
    return std::unexpected(TavrinError::invalid_utf8());
  }
  header.doc = TAVRIN_TRY(TavrinDoc::parse(whole));
  return header;
}

}  // namespace tavrin_core::models
