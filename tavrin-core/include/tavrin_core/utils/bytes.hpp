// Byte buffers. SecretBytes is wiped before its memory is released: keys,
// passwords and plaintexts live in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavrin_core::utils {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Keeps the pages of a secret out of swap where the system permits it; a
// refusal (a low memory-lock limit) is not an error. unlock_pages undoes it.
// Each page counts the secrets on it and is unlocked when the last one goes,
// so releasing one secret never unlocks another that shares its page.
void lock_pages(void* data, std::size_t size) noexcept;
void unlock_pages(void* data, std::size_t size) noexcept;
// How many live locks hold the page of `address` (for diagnostics).
std::size_t page_lock_count(const void* address) noexcept;

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  constexpr WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    lock_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    unlock_pages(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tavrin_core::utils
