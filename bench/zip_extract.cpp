// Extraction speed of a 256 MiB Deflate entry against zlib's own inflate of
// the same compressed data, measured in the same run. Extraction reads the
// archive, inflates, checks the CRC-32 and writes the file; it should reach at
// least 90% of the bare inflate speed. The ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tavrin_core/zip/extract.hpp"

namespace {

namespace fs = std::filesystem;

// 268,435,456 bytes fits the 32-bit size fields written into the ZIP headers and zlib's uInt
// counters. An entry of 4 GiB or more would be cut off by the casts below.
constexpr std::size_t entry_bytes = 256u * 1024 * 1024;

// The vector holds the same raw Deflate stream that is stored inside the archive, so both
// benchmarks inflate identical bytes.
struct Fixture {
  fs::path dir;
  fs::path archive;
  std::vector<std::uint8_t> compressed;
  std::uint32_t crc = 0;
};

// Word-like text: compresses about as well as documents do (roughly 3:1).
std::vector<std::uint8_t> make_text(std::size_t size) {
  // The fixed seed, with plain remainders instead of library distributions, gives the same text in
  // every run.
  std::mt19937_64 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string word;
    const auto length = 2 + rng() % 9;
    for (std::uint64_t j = 0; j < length; ++j) {
      word += static_cast<char>('a' + rng() % 26);
    }
    words.push_back(word);
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    // Zipf-like choice: small indexes far more often.
    const auto r = rng();
    // One draw in 64 picks among all 4000 words, the rest among the first 200. For example r =
    // 1280000 divides by 64 and gives 5000 % 4000 = word 1000, while r = 1280001 gives 5000 % 200
    // = word 0.
    const std::size_t index = (r % 64 == 0) ? (r >> 8) % words.size() : (r >> 8) % 200;
    for (const char c : words[index]) {
      out.push_back(static_cast<std::uint8_t>(c));
    }
    out.push_back(r % 17 == 0 ? '\n' : ' ');
  }
  // The last word and its separator can overshoot the size by up to 10 bytes, so the tail is cut.
  out.resize(size);
  return out;
}

// ZIP fields are little-endian, low byte first: 0x04034b50 through put32 becomes 50 4b 03 04.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Built once, on the first call; the benchmarks call it before their timing loops, so the
// preparation is not measured.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.dir = tavrin_core::zip::system_temp_dir() / "velmoran-bench-zip";
    fs::create_directories(out.dir);
    out.archive = out.dir / "big.zip";
    const auto text = make_text(entry_bytes);
    out.crc = static_cast<std::uint32_t>(crc32_z(0, text.data(), text.size()));

    z_stream z{};
    // Negative window bits give raw Deflate without the zlib header and trailer, which is what ZIP
    // method 8 stores.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With room for the worst case, a single deflate call with Z_FINISH can take the whole input;
    // the buffer is then trimmed to the bytes produced.
    out.compressed.resize(deflateBound(&z, text.size()));
    z.next_in = const_cast<Bytef*>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.compressed.data();
    z.avail_out = static_cast<uInt>(out.compressed.size());
    deflate(&z, Z_FINISH);
    out.compressed.resize(z.total_out);
    deflateEnd(&z);

    const std::string name = "doc.cry";
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    // Zero flags mean that the CRC and sizes in this header are final and no data descriptor
    // follows the data.
    put16(local, 0);
    put16(local, 8);
    put32(local, 0);
    put32(local, out.crc);
    put32(local, static_cast<std::uint32_t>(out.compressed.size()));
    put32(local, static_cast<std::uint32_t>(entry_bytes));
    put16(local, static_cast<std::uint32_t>(name.size()));
    put16(local, 0);
    local += name;
    std::string central;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put32(central, 0);
    put32(central, out.crc);
    put32(central, static_cast<std::uint32_t>(out.compressed.size()));
    put32(central, static_cast<std::uint32_t>(entry_bytes));
    put16(central, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) put16(central, 0);
    put32(central, 0);
    // Offset of the local header: the entry starts the file.
    put32(central, 0);
    central += name;
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, static_cast<std::uint32_t>(central.size()));
    // The central directory begins after the 37 bytes of local header and name (30 + 7) plus the
    // compressed data.
    put32(end, static_cast<std::uint32_t>(local.size() + out.compressed.size()));
    put16(end, 0);

    std::ofstream file(out.archive, std::ios::binary | std::ios::trunc);
    file << local;
    file.write(reinterpret_cast<const char*>(out.compressed.data()),
               static_cast<std::streamsize>(out.compressed.size()));
    file << central << end;
    return out;
  }();
  return f;
}

void BM_ZlibInflate(benchmark::State& state) {
  const Fixture& f = fixture();
  // Each round overwrites this small buffer, so the reference keeps no output and does no file
  // work.
  std::vector<std::uint8_t> out(256 * 1024);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(f.compressed.data());
    z.avail_in = static_cast<uInt>(f.compressed.size());
    int status = Z_OK;
    // inflate returns Z_OK while it makes progress. The end of the stream and errors both leave
    // the loop, so the check below tells them apart and also compares the total length.
    while (status == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    }
    if (status != Z_STREAM_END || z.total_out != entry_bytes) {
      state.SkipWithError("inflate failed");
    }
    inflateEnd(&z);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(entry_bytes));
}

void BM_ExtractCry(benchmark::State& state) {
  const Fixture& f = fixture();
  const fs::path base = f.dir / "out";
  for (auto _ : state) {
    const auto extracted = tavrin_core::zip::extract_cry_from_zip(f.archive, base);
    if (!extracted) {
      state.SkipWithError(extracted.error().message().c_str());
      break;
    }
    // The owner is created and destroyed while the clock is stopped, so its destructor's work
    // stays out of the measured time.
    state.PauseTiming();
    { const tavrin_core::zip::WorkDirectory owner(base, *extracted); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(entry_bytes));
}

// Wall-clock rates: extraction writes on a second thread, so its process CPU
// time (shown too) is higher than its elapsed time.
BENCHMARK(BM_ZlibInflate)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ExtractCry)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Remembers each benchmark's throughput to print the ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) {
        // The key is the full name with its option suffixes; a later run under the same name
        // replaces the earlier value.
        speeds[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> speeds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registrations above: changing MinTime or the time options changes
  // the suffix, the lookup finds nothing and no ratio is printed.
  const auto inflate = reporter.speeds.find("BM_ZlibInflate/min_time:3.000/process_time/real_time");
  const auto extract = reporter.speeds.find("BM_ExtractCry/min_time:3.000/process_time/real_time");
  if (inflate != reporter.speeds.end() && extract != reporter.speeds.end() && inflate->second > 0) {
    std::printf("extraction / zlib inflate speed: %.1f%% (target: at least 90%%)\n",
                100.0 * extract->second / inflate->second);
  }
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, and the result is ignored.
  fs::remove_all(fixture().dir, ec);
  benchmark::Shutdown();
  return 0;
}
