// Internal entry to the streaming decryption with its degree of overlap made
// explicit, so tests can hold the pipelined and the one-thread runs to the
// same observable results.
#pragma once

#include <filesystem>

#include "tavrin_core/models/streaming.hpp"

namespace tavrin_core::models::streaming::detail {

// decrypt_threads == 0: read, open and write each chunk in turn on the calling
// thread. Otherwise `decrypt_threads` threads each read a chunk and open it in
// place, and the calling thread writes them in order; at most `slots` chunks
// are in flight, so the buffers take at most 2 x slots x chunk_size_bytes
// (one chunk per slot for 16-byte tags) whatever the document's size. The
// output and the error are the same either way.
Result<void> decrypt_streaming_file(const std::filesystem::path& input, const TavrinDoc& doc,
                                    utils::ByteView key, const std::filesystem::path& output,
                                    std::uint64_t body_offset, unsigned decrypt_threads,
                                    unsigned slots);
Result<void> decrypt_body(int input_fd, std::uint64_t body_offset, const TavrinDoc& doc,
                          utils::ByteView key, const Sink& sink, const Observer& observer,
                          unsigned decrypt_threads, unsigned slots);

inline constexpr unsigned default_decrypt_threads = 2;
inline constexpr unsigned default_slots = 4;

}  // namespace tavrin_core::models::streaming::detail
