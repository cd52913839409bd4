// Decryption of a 512 MiB streaming document from the file, against copying
// the same file (1 MiB reads and writes) on the same disk in the same run, for
// both ciphers; and the durable pair: the decryption through the output file
// the command line uses (flushed to disk and named at the end) against a copy
// followed by fsync. The peak resident memory of one decryption is measured in a
// fresh child process (this program started again with --decrypt-once), so
// that nothing of the benchmark itself is counted.
// Target: decryption at most 1.3 times the copy's time; peak RSS under 16 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The test encrypter writes the document.
#include "fastest_run_reporter.hpp"
#include "models/streaming_pipeline.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/files.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin_core::models::TavrinDoc;

constexpr std::uint64_t document_bytes = 512ULL * 1024 * 1024;

const velmoran_test::TestBytes bench_key =
    velmoran_test::from_hex("4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60");

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velmoran-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Document {
  fs::path path;
  TavrinDoc header;
  std::uint64_t body_offset;
};

const Document& document(velmoran_test::TestCipher cipher) {
  static std::map<velmoran_test::TestCipher, Document> docs;
  auto it = docs.find(cipher);
  if (it == docs.end()) {
    velmoran_test::EncryptOptions options;
    options.cipher = cipher;
    options.key = bench_key;
    const fs::path path =
        work_dir() / (cipher == velmoran_test::TestCipher::AesGcm ? "aes.cry" : "chacha.cry");
    const auto doc = velmoran_test::write_large_streaming_document(path, options, document_bytes);
    auto header = TavrinDoc::parse(doc.header);
    if (!header) {
      std::fprintf(stderr, "cannot parse the generated header\n");
      std::exit(1);
    }
    it = docs.emplace(cipher, Document{path, *header, doc.header.size()}).first;
  }
  return it->second;
}

void copy_by_chunks(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w <= 0) {
        std::exit(1);
      }
      done += w;
    }
  }
  ::close(in);
  ::close(out);
}

void BM_CopyFile(benchmark::State& state) {
  const auto& doc = document(velmoran_test::TestCipher::AesGcm);
  const fs::path out = work_dir() / "copy.out";
  for (auto _ : state) {
    copy_by_chunks(doc.path, out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_bytes));
}

void BM_DurableCopyFile(benchmark::State& state) {
  const auto& doc = document(velmoran_test::TestCipher::AesGcm);
  const fs::path out = work_dir() / "copy.out";
  for (auto _ : state) {
    copy_by_chunks(doc.path, out);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      state.SkipWithError("fsync failed");
      return;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_bytes));
}

// As `decrypt` does: into a new file in the output folder, flushed, then
// put in the place of the previous output.
void BM_StreamingDecryptDurable(benchmark::State& state) {
  const auto& doc = document(velmoran_test::TestCipher::AesGcm);
  const int in = ::open(doc.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto out = tavrin_core::utils::PendingFile::create_in(work_dir());
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    const tavrin_core::models::streaming::Sink sink = [&out](tavrin_core::utils::ByteView b) {
      return out->write(b);
    };
    auto r = tavrin_core::models::streaming::decrypt_body(in, doc.body_offset, doc.header,
                                                          bench_key, sink);
    if (r) {
      r = out->finish();
    }
    if (r) {
      r = out->publish_replacing("plain.out");
    }
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  ::close(in);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_bytes));
}

// The body of `input` decrypted into `output` (created or truncated) through a
// plain write loop: the decryption's own cost, without the product's output
// file and its publishing. threads == 0: the one-thread run.
tavrin_core::Result<void> decrypt_to(
    const fs::path& input, const TavrinDoc& header, const fs::path& output,
    std::uint64_t body_offset,
    unsigned threads = tavrin_core::models::streaming::detail::default_decrypt_threads,
    unsigned slots = tavrin_core::models::streaming::detail::default_slots) {
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto close_both = [&] {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  };
  if (in < 0 || out < 0) {
    close_both();
    return std::unexpected(tavrin_core::TavrinError::from_errno(errno));
  }
  const tavrin_core::models::streaming::Sink sink =
      [out](tavrin_core::utils::ByteView plaintext) -> tavrin_core::Result<void> {
    std::size_t done = 0;
    while (done < plaintext.size()) {
      const ssize_t n = ::write(out, plaintext.data() + done, plaintext.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(tavrin_core::TavrinError::from_errno(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  auto r = tavrin_core::models::streaming::detail::decrypt_body(in, body_offset, header, bench_key,
                                                                sink, {}, threads, slots);
  close_both();
  return r;
}

// Peak RSS (KiB) of one decryption in a fresh process.
long child_peak_rss_kib(const Document& doc, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "bench_streaming_decrypt", "--decrypt-once", doc.path.c_str(),
            out.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void BM_StreamingDecrypt(benchmark::State& state, velmoran_test::TestCipher cipher) {
  const auto& doc = document(cipher);
  const fs::path out = work_dir() / "plain.out";
  for (auto _ : state) {
    auto r = decrypt_to(doc.path, doc.header, out, doc.body_offset);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_bytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(child_peak_rss_kib(doc, out)) / 1024.0;
}

// The same work on the calling thread only, for comparison with the pipeline.
void BM_StreamingDecryptInTurn(benchmark::State& state) {
  const auto& doc = document(velmoran_test::TestCipher::AesGcm);
  const fs::path out = work_dir() / "plain.out";
  for (auto _ : state) {
    auto r = decrypt_to(doc.path, doc.header, out, doc.body_offset, 0, 1);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document_bytes));
}

BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK_CAPTURE(BM_StreamingDecrypt, aes_gcm, velmoran_test::TestCipher::AesGcm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK_CAPTURE(BM_StreamingDecrypt, chacha20_poly1305,
                  velmoran_test::TestCipher::ChaCha20Poly1305)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_StreamingDecryptInTurn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_DurableCopyFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_StreamingDecryptDurable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);
BENCHMARK(BM_CopyFile)
    ->Name("BM_CopyFile_again")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5);

// With --benchmark_report_aggregates_only (as scripts/bench.sh runs it) the
// console sees no single runs; the ratios then use the medians.
class RatioReporter : public velmoran_bench::FastestRunReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    FastestRunReporter::ReportRuns(runs);
  }
  [[nodiscard]] const std::map<std::string, double>& times_for_ratios() const {
    return times().empty() ? medians_ : times();
  }

 private:
  std::map<std::string, double> medians_;
};

void print_ratios(const RatioReporter& reporter) {
  double copy = 0;
  for (const auto& [name, t] : reporter.times_for_ratios()) {
    if (name.rfind("BM_CopyFile", 0) == 0 && (copy == 0 || t < copy)) {
      copy = t;  // the faster of the two copy runs: the stricter reference
    }
  }
  double durable_copy = 0;
  for (const auto& [name, t] : reporter.times_for_ratios()) {
    if (name.rfind("BM_DurableCopyFile", 0) == 0) {
      durable_copy = t;
    }
  }
  std::printf("\nRatios to the copy (target <= 1.3):\n");
  for (const auto& [name, t] : reporter.times_for_ratios()) {
    const bool durable = name.rfind("BM_StreamingDecryptDurable", 0) == 0;
    const double reference = durable ? durable_copy : copy;
    if (name.rfind("BM_StreamingDecrypt", 0) == 0 && reference > 0) {
      std::printf("%-60s %.3f%s\n", name.c_str(), t / reference,
                  durable ? "  (against the copy with fsync)" : "");
    }
  }
}

int decrypt_once(const char* input, const char* output) {
  auto header = TavrinDoc::from_file(input);
  if (!header) {
    return 1;
  }
  const int fd = ::open(input, O_RDONLY | O_CLOEXEC);
  auto end = TavrinDoc::find_json_end_offset(fd);
  ::close(fd);
  if (!end || !*end) {
    return 1;
  }
  auto r = decrypt_to(input, *header, output, **end);
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--decrypt-once") {
    return decrypt_once(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
