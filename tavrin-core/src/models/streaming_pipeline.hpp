// Internal entries to the streaming decryption: the body with its degree of
// overlap made explicit, so tests can hold the pipelined and the one-thread
// runs to the same observable results, and one chunk on its own.
#pragma once

#include <atomic>
#include <cstddef>

#include "tavrin_core/models/streaming.hpp"

namespace tavrin_core::models::streaming::detail {

// decrypt_threads == 0: read, open and write each chunk in turn on the calling
// thread. Otherwise the calling thread reads the chunks in order, `decrypt_threads`
// threads open them in place, and the calling thread writes them in order; at most `slots` chunks
// are in flight, so the buffers take at most 2 x slots x chunk_size_bytes
// (one chunk per slot for 16-byte tags) whatever the document's size. The
// output and the error are the same either way.
Result<void> decrypt_body(io::Source& body, const TavrinDoc& doc, utils::ByteView key,
                          const Sink& sink, const Observer& observer, unsigned decrypt_threads,
                          unsigned slots, std::uint64_t* held);
Result<void> decrypt_body(int input_fd, std::uint64_t body_offset, const TavrinDoc& doc,
                          utils::ByteView key, const Sink& sink, const Observer& observer,
                          unsigned decrypt_threads, unsigned slots);

inline constexpr unsigned default_decrypt_threads = 2;
inline constexpr unsigned default_slots = 4;

// For tests: when set, called with the chunk's index on the thread that is
// about to open it, so that a test can fail that thread at a known chunk (by
// throwing std::bad_alloc, as memory running out there would). The program
// never sets it.
inline std::atomic<void (*)(std::size_t index)> before_chunk_opens{nullptr};

}  // namespace tavrin_core::models::streaming::detail

namespace tavrin_core::models::streaming {

// One chunk. Errors: KeyDerivation, InvalidNonce, DecryptContent.
Result<utils::SecretBytes> decrypt_chunk_aes_gcm(utils::ByteView chunk, utils::ByteView key,
                                                 utils::ByteView nonce, utils::ByteView tag);
Result<utils::SecretBytes> decrypt_chunk_chacha20(utils::ByteView chunk, utils::ByteView key,
                                                  utils::ByteView nonce, utils::ByteView tag);

}  // namespace tavrin_core::models::streaming
