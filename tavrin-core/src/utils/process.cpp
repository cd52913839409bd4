#include "tavrin_core/utils/process.hpp"

#include "platform/platform.hpp"

namespace tavrin_core::utils {

void keep_secrets_out_of_dumps() {
  platform::keep_secrets_out_of_dumps();
}

}  // namespace tavrin_core::utils
