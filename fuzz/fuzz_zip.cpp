// Arbitrary bytes as a ZIP archive: the signature test and a whole extraction
// must return a value or an error, never crash, hang or write outside the
// work directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavrin_core/zip/extract.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path path =
        tavrin_core::zip::system_temp_dir() / ("velmoran-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(path);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = scratch() / "input.zip";
  const fs::path base = scratch() / "out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)tavrin_core::zip::is_valid_zip_file(archive);
  // A small size limit keeps each run fast; the lying-size check bounds the output by it.
  const tavrin_core::zip::ExtractLimits limits{1024 * 1024};
  const auto result = tavrin_core::zip::extract_cry_from_zip(archive, base, limits);
  if (result && !fs::is_regular_file(*result)) {
    __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
