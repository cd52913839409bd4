#include "tavrin_core/models/streaming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/aead.hpp"
#include "models/streaming_pipeline.hpp"
#include "tavrin_core/models/tavrin_crypto_config.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "utils/fd.hpp"
#include "utils/threads.hpp"

namespace tavrin_core::models::streaming {

namespace {

using crypto::detail::aead_key_bytes;
using crypto::detail::aead_nonce_bytes;
using crypto::detail::aead_tag_bytes;
using crypto::detail::AeadCipher;
using crypto::detail::AeadOpener;

TavrinError error(ErrorKind kind) {
  return TavrinError(kind);
}

// One chunk under the per-chunk rules: the key (set up once in `opener`), then
// the nonce length, then chunk ‖ tag split so that its last 16 bytes are the
// tag. The plaintext goes to `in_place` (the chunk's own buffer) when possible,
// otherwise to `spill`.
Result<utils::ByteView> open_chunk(AeadCipher cipher, std::optional<AeadOpener>& opener,
                                   utils::ByteView key, utils::ByteView nonce,
                                   utils::ByteView chunk, utils::ByteView tag,
                                   std::uint8_t* in_place, utils::SecretBytes& spill) {
  if (key.size() != aead_key_bytes) {
    return std::unexpected(error(ErrorKind::KeyDerivation));
  }
  if (!opener) {
    opener = AeadOpener::create(cipher, key);
    if (!opener) {
      return std::unexpected(error(ErrorKind::KeyDerivation));
    }
  }
  if (nonce.size() != aead_nonce_bytes) {
    return std::unexpected(error(ErrorKind::InvalidNonce));
  }
  const std::size_t total = chunk.size() + tag.size();
  if (total < aead_tag_bytes) {
    return std::unexpected(error(ErrorKind::DecryptContent));
  }
  const std::size_t ciphertext_size = total - aead_tag_bytes;

  // A tag that is not 16 bytes long moves the boundary between ciphertext and tag.
  utils::ByteView first;
  utils::ByteView second;
  std::uint8_t real_tag[aead_tag_bytes];
  if (tag.size() >= aead_tag_bytes) {
    first = chunk;
    second = tag.first(tag.size() - aead_tag_bytes);
    std::copy_n(tag.end() - aead_tag_bytes, aead_tag_bytes, real_tag);
  } else {
    first = chunk.first(ciphertext_size);
    const auto from_chunk = chunk.subspan(ciphertext_size);
    std::copy(from_chunk.begin(), from_chunk.end(), real_tag);
    std::copy(tag.begin(), tag.end(), real_tag + from_chunk.size());
  }

  std::uint8_t* out = nullptr;
  if (in_place != nullptr && second.empty()) {
    out = in_place;
  } else {
    spill.assign(ciphertext_size, 0);
    out = spill.data();
  }
  if (!opener->open(nonce, {}, first, second, real_tag, out)) {
    return std::unexpected(error(ErrorKind::DecryptContent));
  }
  return utils::ByteView(out, ciphertext_size);
}

// What every chunk needs besides its bytes; shared read-only by all threads.
// Only the calling thread reads the body.
struct Job {
  const TavrinDoc& doc;
  utils::ByteView key;
  utils::Bytes base_nonce;
  std::optional<AeadCipher> cipher;  // nothing for an unknown cipherAlgo
  std::size_t chunk_count;           // T, the number of tags
  io::Source& body;
  std::uint64_t body_bytes;  // what the body held when it started, or T chunks when unknown
  const Sink& sink;
  const Observer& observer;
  std::uint64_t* held;  // where a failure tells how much of its chunk the body held

  // Reads the next chunk into `buffer`; 0 at the end of the body.
  [[nodiscard]] Result<std::size_t> read_chunk(std::span<std::uint8_t> buffer) const {
    return io::read_up_to(body, buffer);
  }
  void report(std::uint64_t bytes_done) const {
    if (observer.progress) {
      observer.progress(std::min(bytes_done, body_bytes), body_bytes);
    }
  }
  // A read that failed counts as a whole chunk held; one that found the end, as none.
  void note_held(const Result<std::size_t>& length) const {
    if (held != nullptr) *held = length ? *length : chunk_size_bytes;
  }
};

// Opens chunks one after another with one cipher instance (one per thread).
class ChunkOpener {
 public:
  explicit ChunkOpener(const Job& job) : job_(job) {}

  Result<utils::ByteView> open(std::size_t index, std::uint8_t* buffer, std::size_t length,
                               utils::SecretBytes& spill) {
    if (const auto hook = detail::before_chunk_opens.load(std::memory_order_relaxed)) {
      hook(index);
    }
    const auto nonce = tavrin_crypto_config::calculate_chunk_nonce_bytes(
        job_.base_nonce, static_cast<std::uint32_t>(index));
    const auto tag = utils::base64::decode((*job_.doc.chunk_tags)[index]);
    if (!tag) {
      return std::unexpected(error(ErrorKind::Base64Decoding));
    }
    if (!job_.cipher) {
      return std::unexpected(error(ErrorKind::UnsupportedCipherAlgorithm));
    }
    return open_chunk(*job_.cipher, opener_, job_.key, nonce, {buffer, length}, *tag, buffer,
                      spill);
  }

 private:
  const Job& job_;
  std::optional<AeadOpener> opener_;
};

// The body ended before chunk `first` although the header lists chunks up to
// T - 1. An encrypter seals an empty plaintext as one empty chunk, so each
// remaining tag must open an empty chunk; otherwise the body was cut short
// (an incomplete download or copy), which fails like a damaged chunk.
Result<void> verify_empty_tail(const Job& job, std::size_t first, ChunkOpener& opener) {
  std::uint8_t nothing[1] = {};
  utils::SecretBytes spill;
  for (std::size_t i = first; i < job.chunk_count; ++i) {
    TAVRIN_TRY(opener.open(i, nothing, 0, spill));
  }
  return {};
}

Result<void> run_in_turn(const Job& job) {
  utils::SecretBytes buffer(chunk_size_bytes);
  utils::SecretBytes spill;
  ChunkOpener opener(job);
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < job.chunk_count; ++i) {
    if (job.observer.cancelled()) {
      return std::unexpected(cancelled_error());
    }
    const auto length = job.read_chunk(buffer);
    job.note_held(length);
    if (!length) return std::unexpected(length.error());
    if (*length == 0) {
      return verify_empty_tail(job, i, opener);
    }
    const auto plaintext = TAVRIN_TRY(opener.open(i, buffer.data(), *length, spill));
    TAVRIN_TRY(job.sink(plaintext));
    done += *length;
    job.report(done);
  }
  return {};
}

// Chunks are independent, so reading, opening and writing overlap: the
// calling thread reads the body in order into free slots and hands each
// chunk to the workers, which open it in place, and it gives the opened
// chunks to the sink in order. Chunk i goes to the sink only after chunks
// 0..i-1, and the first failure in chunk order is reported: the output and
// the error are those of the one-thread loop. Nothing past a failing read or
// the body's end is read, and never more than T chunks. An exception on a
// worker (memory running out while a chunk is opened) ends nothing there: it
// is thrown again on the calling thread in its chunk's turn, as the
// one-thread loop would have thrown it.
//
// Memory: one chunk buffer per slot (plus, per slot, a second one only for
// tags of unusual length), so at most 2 x slots x chunk_size_bytes whatever
// the size of the document; 4 MiB with the default 4 slots and 16-byte tags.
// Chunk i is read only once chunk i - slots has gone to the sink.
class Pipeline {
 public:
  Pipeline(const Job& job, unsigned slots) : job_(job), slots_(slots) {
    for (auto& slot : slots_) {
      slot.buffer.resize(chunk_size_bytes);
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { stop(); }

  // Starts the workers; false when they cannot all be started (nothing has been read then).
  bool start(unsigned workers) {
    const utils::detail::QuietNewThreads quiet;  // stop signals stay with the reading thread
    try {
      for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
      }
    } catch (const std::system_error&) {
      stop();
      return false;
    }
    return true;
  }

  Result<void> deliver_in_order() {
    std::uint64_t done = 0;
    std::size_t next_read = 0;
    bool read_ended = false;
    for (std::size_t i = 0; i < job_.chunk_count; ++i) {
      if (job_.observer.cancelled()) {
        return std::unexpected(cancelled_error());
      }
      while (!read_ended && next_read < job_.chunk_count && next_read - i < slots_.size()) {
        read_ended = !read_into_slot(next_read++);
        if (job_.observer.cancelled()) {
          return std::unexpected(cancelled_error());
        }
      }
      std::unique_lock lock(mutex_);
      Slot& slot = slot_of(i);
      ready_.wait(lock, [&] { return slot.ready == i; });
      if (slot.thrown) {
        std::rethrow_exception(slot.thrown);  // the workers stop when the pipeline goes
      }
      job_.note_held(slot.length);
      if (!slot.length) {
        return std::unexpected(std::move(slot.length).error());
      }
      if (*slot.length == 0) {
        lock.unlock();
        ChunkOpener opener(job_);
        return verify_empty_tail(job_, i, opener);
      }
      if (!slot.result) {
        return std::unexpected(std::move(slot.result).error());
      }
      const utils::ByteView plaintext = *slot.result;
      const std::size_t length = *slot.length;
      lock.unlock();
      TAVRIN_TRY(job_.sink(plaintext));
      done += length;
      job_.report(done);
      lock.lock();
      slot.ready = none;
    }
    return {};
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
      work_.notify_all();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    threads_.clear();
  }

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  struct Slot {
    utils::SecretBytes buffer;
    utils::SecretBytes spill;
    std::size_t ready = none;  // index of the chunk whose results are below
    Result<std::size_t> length;
    Result<utils::ByteView> result;
    std::exception_ptr thrown;  // instead of a result
  };

  Slot& slot_of(std::size_t index) { return slots_[index % slots_.size()]; }

  // Reads chunk `index` into its slot (free: chunk index - slots has gone to
  // the sink) and queues it for a worker; false when the body ended or could
  // not be read there, which the slot then holds as its result.
  bool read_into_slot(std::size_t index) {
    Slot& slot = slot_of(index);
    auto length = job_.read_chunk(slot.buffer);
    const bool more = length && *length > 0;
    const std::lock_guard lock(mutex_);
    slot.length = std::move(length);
    slot.result = std::unexpected(cancelled_error());  // until a worker has opened it
    slot.thrown = nullptr;
    if (more) {
      queue_.push_back(index);
      work_.notify_one();
    } else {
      slot.ready = index;
    }
    return more;
  }

  void work() {
    ChunkOpener opener(job_);
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) {
        return;
      }
      const std::size_t index = queue_.front();
      queue_.pop_front();
      Slot& slot = slot_of(index);
      const std::size_t length = *slot.length;
      lock.unlock();
      Result<utils::ByteView> result;
      std::exception_ptr thrown;
      try {
        result = opener.open(index, slot.buffer.data(), length, slot.spill);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      slot.result = std::move(result);
      slot.thrown = std::move(thrown);
      slot.ready = index;
      ready_.notify_one();
    }
  }

  const Job& job_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable work_;   // workers wait for a chunk to open
  std::condition_variable ready_;  // the deliverer waits for the next chunk in order
  std::deque<std::size_t> queue_;  // chunks read and not yet claimed by a worker
  bool stop_ = false;
};

}  // namespace

namespace detail {

Result<void> decrypt_body(io::Source& body, const TavrinDoc& doc, utils::ByteView key,
                          const Sink& sink, const Observer& observer, unsigned decrypt_threads,
                          unsigned slots, std::uint64_t* held) {
  if (!doc.chunk_tags) {
    return std::unexpected(error(ErrorKind::InvalidEncryptedFileFormat));
  }
  auto base_nonce = utils::base64::decode(doc.key_nonce);
  if (!base_nonce) {
    return std::unexpected(error(ErrorKind::Base64Decoding));
  }
  const std::size_t chunk_count = doc.chunk_tags->size();
  const Job job{doc,
                key,
                std::move(*base_nonce),
                doc.cipher,
                chunk_count,
                body,
                body.remaining().value_or(chunk_count * std::uint64_t{chunk_size_bytes}),
                sink,
                observer,
                held};
  body.read_ahead();
  if (decrypt_threads > 0 && job.chunk_count > 1) {
    Pipeline pipeline(job, std::max(slots, 1U));
    if (pipeline.start(decrypt_threads)) {
      return pipeline.deliver_in_order();
    }
  }
  return run_in_turn(job);
}

Result<void> decrypt_body(int input_fd, std::uint64_t body_offset, const TavrinDoc& doc,
                          utils::ByteView key, const Sink& sink, const Observer& observer,
                          unsigned decrypt_threads, unsigned slots) {
  if (body_offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(TavrinError::from_errno(EINVAL));
  }
  const int copy = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(TavrinError::from_errno(errno));
  auto body = TAVRIN_TRY(io::DescriptorSource::open(utils::UniqueFd(copy), {}, body_offset));
  return decrypt_body(*body, doc, key, sink, observer, decrypt_threads, slots, nullptr);
}

}  // namespace detail

TavrinError cancelled_error() {
  return TavrinError::io("cancelled");
}

Result<void> decrypt_body(io::Source& body, const TavrinDoc& doc, utils::ByteView key,
                          const Sink& sink, const Observer& observer, std::uint64_t* held) {
  return detail::decrypt_body(body, doc, key, sink, observer, detail::default_decrypt_threads,
                              detail::default_slots, held);
}

Result<void> decrypt_body(int input_fd, std::uint64_t body_offset, const TavrinDoc& doc,
                          utils::ByteView key, const Sink& sink, const Observer& observer) {
  return detail::decrypt_body(input_fd, body_offset, doc, key, sink, observer,
                              detail::default_decrypt_threads, detail::default_slots);
}

Result<utils::SecretBytes> decrypt_chunk_aes_gcm(utils::ByteView chunk, utils::ByteView key,
                                                 utils::ByteView nonce, utils::ByteView tag) {
  std::optional<AeadOpener> opener;
  utils::SecretBytes plaintext;
  TAVRIN_TRY(open_chunk(AeadCipher::Aes256Gcm, opener, key, nonce, chunk, tag, nullptr, plaintext));
  return plaintext;
}

Result<utils::SecretBytes> decrypt_chunk_chacha20(utils::ByteView chunk, utils::ByteView key,
                                                  utils::ByteView nonce, utils::ByteView tag) {
  std::optional<AeadOpener> opener;
  utils::SecretBytes plaintext;
  TAVRIN_TRY(
      open_chunk(AeadCipher::ChaCha20Poly1305, opener, key, nonce, chunk, tag, nullptr, plaintext));
  return plaintext;
}

}  // namespace tavrin_core::models::streaming
