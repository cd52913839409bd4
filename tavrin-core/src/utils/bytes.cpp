#include "tavrin_core/utils/bytes.hpp"

#include <openssl/crypto.h>

namespace tavrin_core::utils {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

}  // namespace tavrin_core::utils
