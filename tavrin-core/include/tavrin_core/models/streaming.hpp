// Decrypts a streaming document's body (1 MiB chunks after the header, one
// nonce per chunk) straight from the input file into the output file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "tavrin_core/io/source.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::models::streaming {

inline constexpr std::size_t chunk_size_bytes = 1'048'576;

// Where the plaintext goes, chunk by chunk and in order. A failure ends the
// decryption with that error.
using Sink = std::function<Result<void>(utils::ByteView plaintext)>;

// What a caller may watch and stop while a body is decrypted.
struct Observer {
  // Called on the calling thread after each chunk has gone to the sink, with the
  // body bytes consumed so far and the body's length.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Looked at before each chunk; once true, decryption stops with `cancelled()`.
  const std::atomic<bool>* cancel = nullptr;

  [[nodiscard]] bool cancelled() const {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  }
};

// The error with which a cancelled decryption ends (Io "cancelled"); callers
// tell it apart by asking their Observer.
TavrinError cancelled_error();

// Decrypts the body read in order from `body` into `sink`. The cipher is the
// header's; an unknown one is noticed at the first chunk. A chunk is read
// only once the chunk a few places before it has gone to the sink, so memory
// stays bounded whatever the body's size. On failure `held` (when given)
// tells how many bytes of the failing chunk the body held: 0 when it had
// ended there, a whole chunk when it could not be read. Errors:
// InvalidEncryptedFileFormat (no chunkTags), Base64Decoding,
// UnsupportedCipherAlgorithm, KeyDerivation, InvalidNonce, DecryptContent (a
// chunk that does not open, or a body cut short), the body's and the sink's.
Result<void> decrypt_body(io::Source& body, const TavrinDoc& doc, utils::ByteView key,
                          const Sink& sink, const Observer& observer = {},
                          std::uint64_t* held = nullptr);

// The same for the body that starts at `body_offset` of the open document
// `input_fd` (read with pread; the descriptor's position is not used) into
// `sink`. The cipher is the header's; an unknown one is noticed at the first
// chunk. Errors: InvalidEncryptedFileFormat (no chunkTags), Base64Decoding, Io,
// UnsupportedCipherAlgorithm, KeyDerivation, InvalidNonce, DecryptContent
// (a chunk that does not open, or a body cut short), and the sink's.
Result<void> decrypt_body(int input_fd, std::uint64_t body_offset, const TavrinDoc& doc,
                          utils::ByteView key, const Sink& sink, const Observer& observer = {});

}  // namespace tavrin_core::models::streaming
