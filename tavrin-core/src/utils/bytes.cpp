#include "tavrin_core/utils/bytes.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace tavrin_core::utils {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

namespace {

// Locks are per page, not per range: two secrets may share a page, and the
// system unlocks a page at the first munlock. A page is unlocked only when
// the last secret on it is released.
std::mutex g_lock_mutex;
std::unordered_map<std::uintptr_t, std::size_t> g_locked_pages;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

template <typename F>
void for_each_page(const void* data, std::size_t size, F f) {
  const std::uintptr_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  for (std::uintptr_t at = begin; at < end; at += page) {
    f(at);
  }
}

}  // namespace

void lock_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) {
    return;
  }
  const std::lock_guard guard(g_lock_mutex);
  for_each_page(data, size, [](std::uintptr_t page) {
    try {
      if (g_locked_pages[page]++ == 0) {
        (void)::mlock(reinterpret_cast<void*>(page), page_size());
      }
    } catch (const std::bad_alloc&) {
      // No room to count it: this page stays as it is (locking is best effort).
    }
  });
}

void unlock_pages(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) {
    return;
  }
  const std::lock_guard guard(g_lock_mutex);
  for_each_page(data, size, [](std::uintptr_t page) {
    const auto it = g_locked_pages.find(page);
    if (it == g_locked_pages.end()) {
      return;
    }
    if (--it->second == 0) {
      g_locked_pages.erase(it);
      (void)::munlock(reinterpret_cast<void*>(page), page_size());
    }
  });
}

std::size_t page_lock_count(const void* address) noexcept {
  const std::lock_guard guard(g_lock_mutex);
  const auto it =
      g_locked_pages.find(reinterpret_cast<std::uintptr_t>(address) & ~(page_size() - 1));
  return it == g_locked_pages.end() ? 0 : it->second;
}

}  // namespace tavrin_core::utils
