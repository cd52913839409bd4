// Arbitrary bytes as a ZIP archive: the signature test, a whole extraction
// and the entry read in place must return a value or an error, never crash,
// hang or write outside the work directory; the entry read in place gives
// the bytes the extraction wrote.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin_core/zip/extract.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own, made for each input and removed after it,
// so that nothing is left behind however the fuzzer stops.
fs::path scratch() {
  return tavrin_core::zip::system_temp_dir() / ("velmoran-fuzz-zip-" + std::to_string(::getpid()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = scratch();
  fs::create_directories(dir);
  const fs::path archive = dir / "input.zip";
  const fs::path base = dir / "out";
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
  auto file = tavrin_core::utils::open_regular_file(archive);
  if (file) {
    auto entry = tavrin_core::zip::open_cry_entry(std::move(*file), limits);
    if (result && !entry) __builtin_trap();
    if (entry) {
      entry->source->read_ahead();  // the decompressing thread, as decryption starts it
      std::string read;
      std::vector<std::uint8_t> buffer(4096);
      for (;;) {
        const auto n = entry->source->read(buffer);
        if (!n) break;  // damage found as it is read
        if (*n == 0 && result) {
          std::ifstream in(*result, std::ios::binary);
          const std::string written((std::istreambuf_iterator<char>(in)), {});
          if (written != read) __builtin_trap();
          break;
        }
        if (*n == 0) break;
        read.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
