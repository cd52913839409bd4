// Argon2id: first blocks from the pre-hash, the memory filled pass by pass and
// slice by slice, and the tag from the XOR of each lane's last block.
//
// Within a slice the lanes are independent (a block only refers to other lanes
// through slices already finished), so each thread fills its share of the
// lanes and the threads meet at a barrier at every slice boundary. The helper
// threads are started once per derivation.
#include <atomic>
#include <barrier>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/argon2/blake2b.hpp"
#include "crypto/argon2/block.hpp"

#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail {

namespace {

using argon2::Block;
using argon2::block_bytes;
using argon2::block_words;
using argon2::CompressFn;

constexpr std::uint32_t sync_points = 4;  // slices per pass
constexpr std::uint32_t version = 0x13;
constexpr std::uint32_t argon2id_type = 2;
constexpr std::uint32_t min_out_bytes = 4;
constexpr std::uint32_t min_salt_bytes = 8;
constexpr std::uint32_t max_lanes = 0xffffff;
constexpr std::size_t h0_bytes = 64;

// Where the compression engines are and what the CPU offers.
CompressFn compress_for(Argon2Engine engine) {
  switch (engine) {
    case Argon2Engine::Best:
      if (argon2_engine_available(Argon2Engine::Avx512)) {
        return compress_for(Argon2Engine::Avx512);
      }
      if (argon2_engine_available(Argon2Engine::Avx2)) {
        return compress_for(Argon2Engine::Avx2);
      }
      return argon2::compress_portable;
    case Argon2Engine::Portable:
      return argon2::compress_portable;
    case Argon2Engine::Avx2:
#if TAVRIN_ARGON2_X86
      return argon2_engine_available(engine) ? argon2::compress_avx2 : nullptr;
#else
      return nullptr;
#endif
    case Argon2Engine::Avx512:
#if TAVRIN_ARGON2_X86
      return argon2_engine_available(engine) ? argon2::compress_avx512 : nullptr;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

void block_from_bytes(Block& block, const std::uint8_t* bytes) {
  std::memcpy(block.v, bytes, block_bytes);
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& w : block.v) {
      w = std::byteswap(w);
    }
  }
}

void block_to_bytes(std::uint8_t* bytes, Block& block) {
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& w : block.v) {
      w = std::byteswap(w);
    }
  }
  std::memcpy(bytes, block.v, block_bytes);
}

// The whole memory, allocated once and wiped before it is released: it holds
// password-derived data.
class BlockMemory {
 public:
  explicit BlockMemory(std::size_t count)
      : count_(count),
        blocks_(static_cast<Block*>(std::aligned_alloc(alignof(Block), count * sizeof(Block)))) {}
  ~BlockMemory() {
    if (blocks_ != nullptr) {
      utils::secure_wipe(blocks_, count_ * sizeof(Block));
      std::free(blocks_);
    }
  }
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  [[nodiscard]] Block* get() const { return blocks_; }

 private:
  std::size_t count_;
  Block* blocks_;
};

struct Layout {
  Block* memory;
  std::uint32_t lanes;
  std::uint32_t passes;
  std::uint32_t lane_length;  // blocks per lane
  std::uint32_t segment_length;
  CompressFn compress;

  [[nodiscard]] Block& at(std::uint32_t lane, std::uint32_t index) const {
    return memory[std::size_t{lane} * lane_length + index];
  }
};

// Position in the reference lane of the block that block `index` of the
// current segment refers to, from the 32 low bits of its pseudo-random word.
std::uint32_t reference_index(const Layout& m, std::uint32_t pass, std::uint32_t slice,
                              std::uint32_t index, std::uint32_t j1, bool same_lane) {
  // Blocks that may be referenced: everything finished so far (the whole lane
  // minus the current segment after the first pass), never the block just
  // before the current one, which is already an input; in another lane, not
  // that lane's last block when this is the segment's first block.
  std::uint32_t area = 0;
  const std::uint32_t finished =
      pass == 0 ? slice * m.segment_length : m.lane_length - m.segment_length;
  if (same_lane) {
    area = finished + index - 1;
  } else {
    area = finished - (index == 0 ? 1 : 0);
  }
  // Square the uniform value to favour recent blocks.
  std::uint64_t x = j1;
  x = (x * x) >> 32;
  const auto relative = static_cast<std::uint32_t>(area - 1 - ((area * x) >> 32));
  const std::uint32_t start =
      (pass != 0 && slice != sync_points - 1) ? (slice + 1) * m.segment_length : 0;
  return static_cast<std::uint32_t>((std::uint64_t{start} + relative) % m.lane_length);
}

void fill_segment(const Layout& m, std::uint32_t pass, std::uint32_t lane, std::uint32_t slice) {
  // The first half of the first pass takes its reference positions from a
  // counter (no data-dependent memory access while the password is fresh);
  // everything after from the previous block.
  const bool independent = pass == 0 && slice < sync_points / 2;
  Block zero{};
  Block input{};
  Block addresses{};
  if (independent) {
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = std::uint64_t{m.lane_length} * m.lanes;
    input.v[4] = m.passes;
    input.v[5] = argon2id_type;
  }
  // Blocks 0 and 1 of each lane come from the pre-hash.
  const std::uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
  for (std::uint32_t i = first; i < m.segment_length; ++i) {
    const std::uint32_t index = slice * m.segment_length + i;
    const Block& prev = m.at(lane, index == 0 ? m.lane_length - 1 : index - 1);
    std::uint64_t pseudo_random = 0;
    if (independent) {
      if (i == first || i % block_words == 0) {
        ++input.v[6];
        m.compress(zero, input, addresses, false);
        m.compress(zero, addresses, addresses, false);
      }
      pseudo_random = addresses.v[i % block_words];
    } else {
      pseudo_random = prev.v[0];
    }
    const std::uint32_t ref_lane =
        (pass == 0 && slice == 0) ? lane
                                  : static_cast<std::uint32_t>((pseudo_random >> 32) % m.lanes);
    const std::uint32_t ref_index = reference_index(
        m, pass, slice, i, static_cast<std::uint32_t>(pseudo_random), ref_lane == lane);
    m.compress(prev, m.at(ref_lane, ref_index), m.at(lane, index), pass != 0);
  }
  utils::secure_wipe(addresses.v, sizeof addresses.v);
}

// Fills every segment; the lanes of a slice are shared out over `threads`
// threads (the caller's included).
void fill_memory(const Layout& m, std::uint32_t threads) {
  if (threads <= 1) {
    for (std::uint32_t pass = 0; pass < m.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < sync_points; ++slice) {
        for (std::uint32_t lane = 0; lane < m.lanes; ++lane) {
          fill_segment(m, pass, lane, slice);
        }
      }
    }
    return;
  }
  std::barrier slice_done(static_cast<std::ptrdiff_t>(threads));
  std::latch start(1);
  std::atomic<std::uint32_t> workers{threads};
  auto work = [&](std::uint32_t id) {
    start.wait();
    const std::uint32_t stride = workers.load(std::memory_order_relaxed);
    for (std::uint32_t pass = 0; pass < m.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < sync_points; ++slice) {
        for (std::uint32_t lane = id; lane < m.lanes; lane += stride) {
          fill_segment(m, pass, lane, slice);
        }
        slice_done.arrive_and_wait();
      }
    }
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::uint32_t id = 1; id < threads; ++id) {
    try {
      helpers.emplace_back(work, id);
    } catch (const std::system_error&) {
      // Carry on with the threads we have: the missing ones leave the
      // barrier and their lanes go to the others.
      workers.store(id, std::memory_order_relaxed);
      for (std::uint32_t missing = id; missing < threads; ++missing) {
        slice_done.arrive_and_drop();
      }
      break;
    }
  }
  start.count_down();
  work(0);
}

bool valid(utils::ByteView password, utils::ByteView salt, utils::ByteView secret,
           utils::ByteView associated_data, const Argon2idParams& params, std::size_t out_bytes) {
  constexpr auto max_len = std::numeric_limits<std::uint32_t>::max();
  return password.size() <= max_len && salt.size() <= max_len && secret.size() <= max_len &&
         associated_data.size() <= max_len && out_bytes <= max_len && out_bytes >= min_out_bytes &&
         salt.size() >= min_salt_bytes && params.passes >= 1 && params.lanes >= 1 &&
         params.lanes <= max_lanes && params.threads >= 1 &&
         params.memory_kib >= 2 * sync_points * params.lanes;
}

// H0: every input and parameter, each length-prefixed, hashed to 64 bytes.
void pre_hash(std::span<std::uint8_t, h0_bytes> h0, utils::ByteView password, utils::ByteView salt,
              utils::ByteView secret, utils::ByteView associated_data, const Argon2idParams& params,
              std::size_t out_bytes) {
  argon2::Blake2b h(h0_bytes);
  std::array<std::uint8_t, 4> word{};
  auto number = [&](std::size_t v) {
    store_le32(word.data(), static_cast<std::uint32_t>(v));
    h.update(word);
  };
  number(params.lanes);
  number(out_bytes);
  number(params.memory_kib);
  number(params.passes);
  number(version);
  number(argon2id_type);
  for (const auto field : {password, salt, secret, associated_data}) {
    number(field.size());
    h.update(field);
  }
  h.final(h0);
}

}  // namespace

bool argon2_engine_available(Argon2Engine engine) {
  switch (engine) {
    case Argon2Engine::Best:
    case Argon2Engine::Portable:
      return true;
    case Argon2Engine::Avx2:
#if TAVRIN_ARGON2_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Argon2Engine::Avx512:
#if TAVRIN_ARGON2_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

bool argon2id(utils::ByteView password, utils::ByteView salt, utils::ByteView secret,
              utils::ByteView associated_data, const Argon2idParams& params,
              std::span<std::uint8_t> out, Argon2Engine engine) {
  if (!valid(password, salt, secret, associated_data, params, out.size())) {
    return false;
  }
  const CompressFn compress = compress_for(engine);
  if (compress == nullptr) {
    return false;
  }
  // Memory is rounded down to whole segments in every lane.
  const std::uint32_t segment_length = params.memory_kib / (sync_points * params.lanes);
  const std::uint32_t lane_length = segment_length * sync_points;
  BlockMemory memory(std::size_t{lane_length} * params.lanes);
  if (memory.get() == nullptr) {
    throw std::bad_alloc();
  }
  const Layout m{memory.get(), params.lanes, params.passes, lane_length, segment_length, compress};

  std::array<std::uint8_t, h0_bytes + 8> seed{};  // H0, block number, lane
  pre_hash(std::span<std::uint8_t, h0_bytes>(seed.data(), h0_bytes), password, salt, secret,
           associated_data, params, out.size());
  std::array<std::uint8_t, block_bytes> bytes{};
  for (std::uint32_t lane = 0; lane < params.lanes; ++lane) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      store_le32(seed.data() + h0_bytes, k);
      store_le32(seed.data() + h0_bytes + 4, lane);
      const utils::ByteView parts[] = {seed};
      argon2::blake2b_long(bytes, parts);
      block_from_bytes(m.at(lane, k), bytes.data());
    }
  }
  utils::secure_wipe(seed.data(), seed.size());

  fill_memory(m, std::min(params.threads, params.lanes));

  Block last = m.at(0, lane_length - 1);
  for (std::uint32_t lane = 1; lane < params.lanes; ++lane) {
    const Block& other = m.at(lane, lane_length - 1);
    for (std::size_t i = 0; i < block_words; ++i) {
      last.v[i] ^= other.v[i];
    }
  }
  block_to_bytes(bytes.data(), last);
  const utils::ByteView parts[] = {bytes};
  argon2::blake2b_long(out, parts);
  utils::secure_wipe(bytes.data(), bytes.size());
  utils::secure_wipe(last.v, sizeof last.v);
  return true;
}

}  // namespace tavrin_core::crypto::detail
