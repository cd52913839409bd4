// Decryption of a streaming document's body from the file: what reaches the
// sink and which error is reported, with the pipelined and the one-thread runs
// held to identical results.
#include "tavrin_core/models/streaming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "models/streaming_pipeline.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin_core::ErrorKind;
using tavrin_core::models::TavrinDoc;
using velmoran_test::DocForm;
using velmoran_test::from_hex;
using velmoran_test::TestBytes;
using velmoran_test::TestCipher;
namespace streaming = tavrin_core::models::streaming;

// Also the chunk size of the streaming format: the tests compute the start of chunk i as i * mib
// from the start of the body.
constexpr std::size_t mib = 1'048'576;
// 32 bytes, used for both ciphers. Tests that need a wrong key change a copy.
const TestBytes key = from_hex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");

// The same size gives the same bytes on each call, so expected output can be regenerated instead
// of stored. ShortLastChunk also relies on a shorter plaintext being a prefix of a longer one, as
// it compares a 2.5 MiB document with the start of the 4.5 MiB one.
std::string plaintext_of(std::size_t size) {
  std::string s(size, '\0');
  velmoran_test::test_chunk_plaintext(42, reinterpret_cast<std::uint8_t*>(s.data()), size);
  return s;
}

velmoran_test::EncryptOptions options_for(TestCipher cipher, std::size_t size) {
  velmoran_test::EncryptOptions o;
  o.cipher = cipher;
  o.form = DocForm::Streaming;
  o.key = key;
  o.plaintext = plaintext_of(size);
  return o;
}

// What one run produced. Equality covers the full error text and the delivered bytes, so two modes
// that fail alike but deliver a different number of chunks count as different.
struct Outcome {
  std::optional<std::string> error;   // debug form of the error
  std::optional<std::string> output;  // what reached the sink; nothing when the input did not open

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Gives the size of the output and not its content, which can be several MiB.
std::string describe(const Outcome& o) {
  return "error " + o.error.value_or("none") + ", output " +
         (o.output ? std::to_string(o.output->size()) + " bytes" : std::string("absent"));
}

// One way to run the decryption; threads and slots go unchanged to detail::decrypt_body, except
// for the value 99.
struct Mode {
  const char* name;
  unsigned threads;
  unsigned slots;
};
// 99: the public entry with its own choice. More workers than slots makes
// workers wait for the slot of a chunk that has not been written yet.
const Mode modes[] = {{"in turn", 0, 1},
                      {"pipelined, 2 slots", 2, 2},
                      {"3 workers, 1 slot", 3, 1},
                      {"default", 99, 99}};

// Runs the decryption of `file` in every mode and checks that they agree.
Outcome decrypt(const fs::path& file, const TavrinDoc& doc, const TestBytes& k,
                std::uint64_t body_offset) {
  // The outcome of the first mode becomes the reference for the others and is the one returned, so
  // the caller's checks cover the modes that matched it. The table of modes must not be empty.
  std::optional<Outcome> first;
  for (const auto& mode : modes) {
    Outcome o;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // output stays unset here, which keeps a file that could not be opened apart from a run that
      // delivered nothing, where output is an empty string.
      o.error = tavrin_core::TavrinError::from_errno(errno).debug();
    } else {
      std::string delivered;
      const streaming::Sink sink = [&](tavrin_core::utils::ByteView plaintext) {
        delivered.append(plaintext.begin(), plaintext.end());
        return tavrin_core::Result<void>();
      };
      const auto r = mode.threads == 99
                         ? streaming::decrypt_body(fd, body_offset, doc, k, sink)
                         : streaming::detail::decrypt_body(fd, body_offset, doc, k, sink, {},
                                                           mode.threads, mode.slots);
      ::close(fd);
      if (!r) o.error = r.error().debug();
      // Kept on failure as well: the tests check how much reached the sink before the error.
      o.output = std::move(delivered);
    }
    if (first) {
      // EXPECT lets the remaining modes run after a mismatch; ASSERT would not compile in a
      // function that returns a value.
      EXPECT_EQ(o, *first) << mode.name << ": " << describe(o) << " vs " << describe(*first);
    } else {
      first = o;
    }
  }
  return *first;
}

// A header that does not parse marks the test as failed and gives an empty document, so the caller
// can go on without dereferencing a missing value.
TavrinDoc parse(const std::string& header) {
  auto doc = TavrinDoc::parse(header);
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : TavrinDoc{};
}

class StreamingFile : public ::testing::TestWithParam<TestCipher> {
 protected:
  // A 4.5 MiB document: chunks 0-3 of 1 MiB and a 512 KiB chunk 4.
  const velmoran_test::EncryptedDocument& doc() {
    // GoogleTest builds a new fixture for each test, so the cache is static: the document is
    // encrypted once per cipher. References into a std::map stay valid when other entries are
    // added, so the returned one can be kept. Tests that alter the document work on copies.
    static std::map<TestCipher, velmoran_test::EncryptedDocument> cache;
    auto it = cache.find(GetParam());
    if (it == cache.end()) {
      it = cache
               .emplace(GetParam(),
                        velmoran_test::encrypt_document(options_for(GetParam(), 4 * mib + mib / 2)))
               .first;
    }
    return it->second;
  }
  const std::string& plain() {
    static const std::string p = plaintext_of(4 * mib + mib / 2);
    return p;
  }

  velmoran_test::TempDir dir;
  // Initialised from dir, which therefore has to be declared first.
  fs::path file = dir / "doc.cry";
};

TEST_P(StreamingFile, DecryptsTheWholeBody) {
  doc().write_to(file);
  const auto o = decrypt(file, parse(doc().header), key, doc().header.size());
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_TRUE(o.output.has_value());
  // EXPECT_TRUE on the comparison, since EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(*o.output == plain());
}

// The tag of chunk `index` sealing an empty plaintext, as an encrypter writes
// the last chunk of an empty or chunk-aligned plaintext.
std::string empty_chunk_tag(TestCipher cipher, const TestBytes& k, const TestBytes& base,
                            std::uint32_t index) {
  TestBytes tag;
  // With no plaintext there is no ciphertext, so the tag is the whole result. The nonce is derived
  // from the chunk index, so the tag fits only at that position in the list.
  velmoran_test::seal(cipher, k, velmoran_test::streaming_chunk_nonce(base, index), nullptr, 0,
                      tag);
  return tavrin_core::utils::base64::encode(tag);
}

TEST_P(StreamingFile, StopsAtTheTagListAndRefusesABodyCutShort) {
  struct Case {
    const char* what;
    std::size_t body_bytes;  // how much of the body is in the file
    int extra_tags;          // tags removed (-) from the list, or tags added (+) ...
    bool added_seal_empty;   // ... that seal an empty chunk (else a copy of tag 0)
    std::optional<std::size_t> expected_output;  // nothing: DecryptContent
  };
  // The document has 5 tags, and the number left decides how many chunks are read: 5 - 3 = 2 tags
  // give 2 MiB although 3 MiB are there. A tag without ciphertext must seal an empty chunk. So a
  // body cut at 3 MiB fails at chunk 3, and a copy of tag 0 fails as chunk 5, while a tag that
  // really seals an empty chunk 5 is accepted and adds no output.
  const Case cases[] = {
      {"body of 3 MiB with 2 tags: the rest is ignored", 3 * mib, -3, false, 2 * mib},
      {"empty tag list, full body", 4 * mib + mib / 2, -5, false, 0},
      {"body cut at a chunk boundary", 3 * mib, 0, false, std::nullopt},
      {"no body, 5 tags", 0, 0, false, std::nullopt},
      {"one tag more than chunks", 4 * mib + mib / 2, 1, false, std::nullopt},
      {"an empty chunk sealed after the last", 4 * mib + mib / 2, 1, true, 4 * mib + mib / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TavrinDoc header = parse(doc().header);
    auto& tags = *header.chunk_tags;
    if (c.extra_tags < 0) {
      // The sign is changed before the cast, as converting the negative number itself would wrap
      // to a huge size.
      tags.resize(tags.size() - static_cast<std::size_t>(-c.extra_tags));
    } else if (c.extra_tags > 0) {
      // Taken before the push: with 5 tags the new one has index 5, the index its nonce must be
      // derived from.
      const auto index = static_cast<std::uint32_t>(tags.size());
      tags.push_back(c.added_seal_empty ? empty_chunk_tag(GetParam(), key, doc().nonce, index)
                                        : tags[0]);
    }
    // The file keeps the original header with its 5 tags. Only the parsed copy was changed, so the
    // expected results hold if the tag list comes from the document passed in and the file
    // supplies just the body.
    velmoran_test::write_file(file, doc().bytes.substr(0, doc().header.size() + c.body_bytes));
    const auto o = decrypt(file, header, key, doc().header.size());
    if (!c.expected_output) {
      EXPECT_EQ(o.error, "DecryptContent");
      continue;
    }
    EXPECT_EQ(o.error, std::nullopt);
    ASSERT_TRUE(o.output.has_value());
    EXPECT_EQ(o.output->size(), *c.expected_output);
    EXPECT_TRUE(*o.output == plain().substr(0, *c.expected_output));
  }
}

TEST_P(StreamingFile, ShortLastChunk) {
  // 2.5 MiB with three tags: chunks of 1 MiB, 1 MiB and 512 KiB.
  const auto d = velmoran_test::encrypt_document(options_for(GetParam(), 2 * mib + mib / 2));
  ASSERT_EQ(d.chunk_tags.size(), 3U);
  d.write_to(file);
  const auto o = decrypt(file, parse(d.header), key, d.header.size());
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_TRUE(o.output.has_value());
  EXPECT_TRUE(*o.output == plain().substr(0, 2 * mib + mib / 2));
}

TEST_P(StreamingFile, FailuresLeaveExactlyTheChunksBeforeTheFailingOne) {
  const std::size_t e = doc().header.size();
  // Applies one change to fresh copies of the header, the file bytes and the key, so the rows
  // cannot affect each other.
  auto with = [&](std::function<void(TavrinDoc&, std::string&, TestBytes&)> change) {
    TavrinDoc header = parse(doc().header);
    std::string bytes = doc().bytes;
    TestBytes k = key;
    change(header, bytes, k);
    return std::make_tuple(header, bytes, k);
  };
  struct Case {
    const char* what;
    std::tuple<TavrinDoc, std::string, TestBytes> input;
    std::optional<std::string> error;   // debug form
    std::optional<std::size_t> output;  // bytes that reached the sink; nothing: none
  };
  // The output column shows where an error takes effect. Faults in the key, nonce or cipher stop
  // the run before chunk 0, but a bad tag is reported in its chunk's turn: malformed tag 2 still
  // lets chunks 0 and 1 through, 2 MiB. 22 Base64 characters plus padding decode to 16 bytes and
  // 20 characters to 15, so those two rows are valid Base64 of the wrong length.
  const Case cases[] = {
      {"no chunkTags", with([](TavrinDoc& d, auto&, auto&) { d.chunk_tags.reset(); }),
       "InvalidEncryptedFileFormat", std::nullopt},
      {"keyNonce not Base64", with([](TavrinDoc& d, auto&, auto&) { d.key_nonce = "abc"; }),
       "Base64Decoding", std::nullopt},
      {"wrong key", with([](auto&, auto&, TestBytes& k) { k[0] ^= 1; }), "DecryptContent", 0},
      {"31-byte key", with([](auto&, auto&, TestBytes& k) { k.pop_back(); }), "KeyDerivation", 0},
      {"16-byte keyNonce",
       with([](TavrinDoc& d, auto&, auto&) { d.key_nonce = std::string(22, 'A') + "=="; }),
       "InvalidNonce", 0},
      {"unknown cipher", with([](TavrinDoc& d, auto&, auto&) { d.cipher.reset(); }),
       "UnsupportedCipherAlgorithm", 0},
      {"damage in chunk 3", with([&](auto&, std::string& b, auto&) {
         // Flips one bit of byte 77 in chunk 3. The offset works because the body is ciphertext
         // only, with the tags in the header, so chunks follow each other without gaps.
         b[e + 3 * mib + 77] = static_cast<char>(b[e + 3 * mib + 77] ^ 4);
       }),
       "DecryptContent", 3 * mib},
      {"damage in the last byte of chunk 4",
       with([](auto&, std::string& b, auto&) { b.back() = static_cast<char>(b.back() ^ 0x40); }),
       "DecryptContent", 4 * mib},
      {"malformed tag 2", with([](TavrinDoc& d, auto&, auto&) { (*d.chunk_tags)[2] = "A==="; }),
       "Base64Decoding", 2 * mib},
      {"tag 1 of 15 bytes",
       with([](TavrinDoc& d, auto&, auto&) { (*d.chunk_tags)[1] = std::string(20, 'A'); }),
       "DecryptContent", 1 * mib},
      {"tags of chunks 1 and 2 swapped",
       with([](TavrinDoc& d, auto&, auto&) { std::swap((*d.chunk_tags)[1], (*d.chunk_tags)[2]); }),
       "DecryptContent", 1 * mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& [header, bytes, k] = c.input;
    velmoran_test::write_file(file, bytes);
    const auto o = decrypt(file, header, k, e);
    EXPECT_EQ(o.error, c.error);
    ASSERT_TRUE(o.output.has_value());
    // An unset output column counts as 0: the input file opened, so the outcome holds an empty
    // string and not nothing.
    EXPECT_EQ(o.output->size(), c.output.value_or(0));
    EXPECT_TRUE(*o.output == plain().substr(0, c.output.value_or(0)));
  }
}

TEST_P(StreamingFile, ABodyThatDoesNotStartRightAfterTheHeaderFailsAtChunk0) {
  auto options = options_for(GetParam(), mib + 10);
  // Puts one extra byte between header and body. The offset passed below is still the header's
  // size, so chunk 0 starts with the newline and its ciphertext is shifted by one, which its tag
  // does not match.
  options.after_header = "\n";
  const auto d = velmoran_test::encrypt_document(options);
  d.write_to(file);
  const auto o = decrypt(file, parse(d.header), key, d.header.size());
  EXPECT_EQ(o.error, "DecryptContent");
  EXPECT_EQ(o.output, "");
}

TEST_P(StreamingFile, EmptyPlaintextIsOneEmptySealedChunk) {
  // An empty document: no body, one tag that seals the empty chunk 0.
  auto options = options_for(GetParam(), 0);
  const auto d = velmoran_test::encrypt_document(options);
  TavrinDoc header = parse(d.header);
  // Replaces whatever list the header had with exactly one tag, made for index 0.
  header.chunk_tags = {empty_chunk_tag(GetParam(), key, d.nonce, 0)};
  // Only the header is written, so the body offset is the end of the file and chunk 0 has to be
  // read as empty.
  velmoran_test::write_file(file, d.header);
  const auto opened = decrypt(file, header, key, d.header.size());
  EXPECT_EQ(opened.error, std::nullopt);
  EXPECT_EQ(opened.output, "");
  // With an unknown cipher nothing can be checked: a listed chunk cannot be opened.
  header.cipher.reset();
  EXPECT_EQ(decrypt(file, header, key, d.header.size()).error, "UnsupportedCipherAlgorithm");
}

TEST_P(StreamingFile, AMissingInputIsIo) {
  const auto d = velmoran_test::encrypt_document(options_for(GetParam(), 2 * mib));
  // Nothing is written to this path, so open() fails in the helper and the expected text is what
  // from_errno gives for ENOENT.
  const auto missing = decrypt(dir / "missing.cry", parse(d.header), key, d.header.size());
  EXPECT_EQ(missing.error, "Io(\"No such file or directory (os error 2)\")");
}

// A failing sink and a cancel request end the decryption at their chunk, ahead
// of damage further on, but not ahead of damage in an earlier chunk.
TEST_P(StreamingFile, SinkFailureAndCancelTakeTheirPlaceInChunkOrder) {
  struct Case {
    const char* what;
    std::optional<std::size_t> damaged_chunk;
    std::optional<std::size_t> failing_write;  // the sink fails on this chunk
    std::optional<std::size_t> cancel_after;   // cancel is raised while this chunk is written
    std::string error;
    std::size_t delivered;  // bytes the sink accepted
  };
  // With chunks of 1 MiB, a sink that refuses chunk 2 has accepted 2 MiB. Damage in chunk 1 ends
  // the run first, so that row's sink is not asked for chunk 2. A cancel raised during chunk 1
  // lets that chunk count and stops before chunk 2, again 2 MiB. Raised during chunk 4, it finds
  // nothing left to stop and the run succeeds.
  const Case cases[] = {
      {"sink fails on chunk 2", std::nullopt, 2, std::nullopt, "Io(\"full\")", 2 * mib},
      {"sink fails on chunk 2, damage in chunk 3", 3, 2, std::nullopt, "Io(\"full\")", 2 * mib},
      {"damage in chunk 1, sink would fail on chunk 2", 1, 2, std::nullopt, "DecryptContent",
       1 * mib},
      {"cancel while chunk 1 is written, damage in chunk 3", 3, std::nullopt, 1,
       "Io(\"cancelled\")", 2 * mib},
      {"cancel while the last chunk is written", std::nullopt, std::nullopt, 4, "", plain().size()},
  };
  const std::size_t e = doc().header.size();
  const TavrinDoc header = parse(doc().header);
  for (const auto& c : cases) {
    std::string bytes = doc().bytes;
    if (c.damaged_chunk) {
      // Byte 5 of the damaged chunk, counted from the start of the file: header, whole chunks
      // before it, then 5.
      const std::size_t at = e + *c.damaged_chunk * mib + 5;
      bytes[at] = static_cast<char>(bytes[at] ^ 1);
    }
    velmoran_test::write_file(file, bytes);
    // One descriptor serves the modes one after another, so each run has to find the body from the
    // offset it is given and not from where the previous run left the file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(c.what) + ", " + mode.name);
      // A new flag for each mode, because a flag still raised from the last run would cancel the
      // next. The observer only holds its address, so it must outlive the call.
      std::atomic<bool> cancel{false};
      streaming::Observer observer;
      observer.cancel = &cancel;
      std::uint64_t progress = 0;
      observer.progress = [&](std::uint64_t done, std::uint64_t) { progress = done; };
      std::string delivered;
      std::size_t calls = 0;
      const streaming::Sink sink =
          [&](tavrin_core::utils::ByteView plaintext) -> tavrin_core::Result<void> {
        // The call number stands for the chunk index, which holds as long as the sink gets one
        // call per chunk, in order.
        const std::size_t index = calls++;
        // An empty optional compares unequal to any index, so rows without a failing write don't
        // need a separate check.
        if (c.failing_write == index) {
          return std::unexpected(tavrin_core::TavrinError::io("full"));
        }
        delivered.append(plaintext.begin(), plaintext.end());
        // Raised after the bytes are stored and before success is returned, so the current chunk
        // still counts as delivered.
        if (c.cancel_after == index) {
          cancel = true;
        }
        return {};
      };
      const auto r = mode.threads == 99
                         ? streaming::decrypt_body(fd, e, header, key, sink, observer)
                         : streaming::detail::decrypt_body(fd, e, header, key, sink, observer,
                                                           mode.threads, mode.slots);
      // Success is mapped to an empty string, matching the empty error of the row that expects
      // none.
      EXPECT_EQ(r ? std::string() : r.error().debug(), c.error);
      EXPECT_EQ(delivered.size(), c.delivered);
      EXPECT_TRUE(delivered == plain().substr(0, c.delivered));
      // Progress must cover just the bytes the sink accepted: when chunk 2 is refused it stays at
      // 2 MiB, even if later chunks have already been opened by other threads.
      EXPECT_EQ(progress, c.delivered);
    }
    ::close(fd);
  }
}

// Memory running out while a chunk is opened, on whichever thread opens it,
// reaches the caller as std::bad_alloc in that chunk's turn, after the chunks
// before it have gone to the sink; the process goes on.
TEST_P(StreamingFile, MemoryRunningOutWhileAChunkIsOpenedIsThrownToTheCaller) {
  velmoran_test::write_file(file, doc().bytes);
  const TavrinDoc header = parse(doc().header);
  // Installs the hook for the lifetime of this object. The hook is global, so the destructor has
  // to clear it on each way out, including an early return from ASSERT_GE; otherwise later tests
  // would throw at chunk 2 too. The lambda captures nothing and reads only its argument, so
  // several workers can call it at once.
  struct Hook {
    Hook() {
      streaming::detail::before_chunk_opens = [](std::size_t index) {
        if (index == 2) throw std::bad_alloc();
      };
    }
    ~Hook() { streaming::detail::before_chunk_opens = nullptr; }
  } hook;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string delivered;
    const streaming::Sink sink = [&](tavrin_core::utils::ByteView plaintext) {
      delivered.append(plaintext.begin(), plaintext.end());
      return tavrin_core::Result<void>();
    };
    // Wrapped in a lambda so that both entry points are checked by the one EXPECT_THROW below.
    const auto run = [&] {
      return mode.threads == 99
                 ? streaming::decrypt_body(fd, doc().header.size(), header, key, sink)
                 : streaming::detail::decrypt_body(fd, doc().header.size(), header, key, sink, {},
                                                   mode.threads, mode.slots);
    };
    // The descriptor is closed after this check, as the exception is caught inside the macro.
    EXPECT_THROW((void)run(), std::bad_alloc);
    ::close(fd);
    // The hook throws for chunk 2, so chunks 0 and 1 must have arrived in full, also in modes
    // where a worker reached chunk 2 before they were written.
    EXPECT_TRUE(delivered == plain().substr(0, 2 * mib)) << delivered.size();
  }
}

INSTANTIATE_TEST_SUITE_P(BothCiphers, StreamingFile,
                         ::testing::Values(TestCipher::AesGcm, TestCipher::ChaCha20Poly1305),
                         [](const auto& param_info) {
                           // The suffix becomes part of the test name, so it may hold only
                           // letters, digits and underscores and must differ between the ciphers.
                           // A third cipher would need its own branch.
                           return param_info.param == TestCipher::AesGcm ? std::string("AesGcm")
                                                                         : std::string("ChaCha20");
                         });

}  // namespace
