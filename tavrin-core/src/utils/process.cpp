#include "tavrin_core/utils/process.hpp"

#include <limits.h>
#include <stdlib.h>

#include <string_view>

#include "platform/platform.hpp"

namespace tavrin_core::utils {

void keep_secrets_out_of_dumps() {
  platform::keep_secrets_out_of_dumps();
}

std::filesystem::path executable_path(const char* argv0) {
  if (auto recorded = platform::executable_path(); !recorded.empty()) return recorded;
  if (argv0 == nullptr || std::string_view(argv0).find('/') == std::string_view::npos) return {};
  char resolved[PATH_MAX];
  if (::realpath(argv0, resolved) == nullptr) return {};
  return resolved;
}

}  // namespace tavrin_core::utils
