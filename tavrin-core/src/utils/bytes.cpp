#include "tavrin_core/utils/bytes.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>

namespace tavrin_core::utils {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

void lock_pages(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    (void)::mlock(data, size);
  }
}

void unlock_pages(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    (void)::munlock(data, size);
  }
}

}  // namespace tavrin_core::utils
