// Key derivation cost, each beside its reference in the same run:
// - PBKDF2-HMAC-SHA-256 (1,000,000 iterations) against OpenSSL's PKCS5_PBKDF2_HMAC,
//   and the bare chain of 2,000,000 SHA-256 compressions (the floor: two per
//   iteration), through our compression and through OpenSSL's block function;
// - Argon2id (m = 4096 KiB, t = 32, p = 2): ours on two threads (the key
//   derivation itself, and each compression engine forced) against libargon2
//   with the same parameters on two threads, and on one for reference.
// The summary after the table prints the ratios; the paired Argon2id row
// carries the median ratio of alternating runs.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: the bare block function, for the floor
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/pbkdf2.hpp"
#include "fastest_run_reporter.hpp"
#include "tavrin_core/crypto/keys.hpp"

namespace {

namespace keys = tavrin_core::crypto::keys;
namespace detail = tavrin_core::crypto::detail;

constexpr std::string_view password = "correct horse battery staple";
constexpr std::array<std::uint8_t, 16> salt = {1, 2,  3,  4,  5,  6,  7,  8,
                                               9, 10, 11, 12, 13, 14, 15, 16};

void BM_Pbkdf2_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto key = keys::derive_key_pbkdf2(tavrin_core::utils::as_bytes(password), salt);
    benchmark::DoNotOptimize(key->data());
  }
}

void BM_Pbkdf2_OpenSSL(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), 1'000'000, EVP_sha256(),
                      static_cast<int>(key.size()), key.data());
    benchmark::DoNotOptimize(key.data());
  }
}

void BM_Sha256Chain2M_Ours(benchmark::State& state) {
  std::array<std::uint8_t, 32> chain{};
  for (auto _ : state) {
    detail::sha256_compress_chain(2'000'000, chain);
    benchmark::DoNotOptimize(chain.data());
  }
}

void BM_Sha256Chain2M_OpenSSLBlock(benchmark::State& state) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::array<std::uint8_t, 64> block{};
  for (auto _ : state) {
    for (int i = 0; i < 2'000'000; ++i) {
      SHA256_Transform(&ctx, block.data());
      // feed the state back in so each compression waits for the previous one
      std::memcpy(block.data(), &ctx.h[0], 32);
    }
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_Argon2id_Ours_2Threads(benchmark::State& state) {
  for (auto _ : state) {
    auto key = keys::derive_key_argon2id(tavrin_core::utils::as_bytes(password), salt);
    benchmark::DoNotOptimize(key->data());
  }
}

// Ours through the private entry with one engine forced; skipped when the CPU lacks it.
void argon2id_engine(benchmark::State& state, detail::Argon2Engine engine) {
  if (!detail::argon2_engine_available(engine)) {
    state.SkipWithError("engine not available on this CPU");
    return;
  }
  std::array<std::uint8_t, 32> tag{};
  const detail::Argon2idParams params{keys::argon2_memory_kib, keys::argon2_passes,
                                      keys::argon2_lanes, keys::argon2_lanes};
  for (auto _ : state) {
    detail::argon2id(tavrin_core::utils::as_bytes(password), salt, {}, {}, params, tag, engine);
    benchmark::DoNotOptimize(tag.data());
  }
}

void BM_Argon2id_Ours_Portable(benchmark::State& state) {
  argon2id_engine(state, detail::Argon2Engine::Portable);
}

void BM_Argon2id_Ours_Avx2(benchmark::State& state) {
  argon2id_engine(state, detail::Argon2Engine::Avx2);
}

void BM_Argon2id_Ours_Avx512(benchmark::State& state) {
  argon2id_engine(state, detail::Argon2Engine::Avx512);
}

// One libargon2 derivation with the program's parameters into `tag`.
void run_libargon2(std::array<std::uint8_t, 32>& tag, std::uint32_t threads) {
  std::string pwd(password);
  std::array<std::uint8_t, 16> s = salt;
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = s.data();
  ctx.saltlen = 16;
  ctx.t_cost = keys::argon2_passes;
  ctx.m_cost = keys::argon2_memory_kib;
  ctx.lanes = keys::argon2_lanes;
  ctx.threads = threads;
  ctx.version = ARGON2_VERSION_13;
  argon2_ctx(&ctx, Argon2_id);
}

void libargon2(benchmark::State& state, std::uint32_t threads) {
  std::array<std::uint8_t, 32> tag{};
  for (auto _ : state) {
    run_libargon2(tag, threads);
    benchmark::DoNotOptimize(tag.data());
  }
}

void BM_Argon2id_Libargon2_2Threads(benchmark::State& state) {
  libargon2(state, 2);
}

void BM_Argon2id_Libargon2_1Thread(benchmark::State& state) {
  libargon2(state, 1);
}

// Every paired Argon2id ratio of every repetition, for the summary.
std::vector<double> paired_argon2id_ratios;

// Ours and libargon2 (both on two threads) one after the other in every
// iteration: each pair sees nearly the same load, so the median of the
// per-pair ratios is steadier on a shared machine than a ratio of two rows
// measured seconds apart. The row reports it with the pairs' min and max.
void BM_Argon2id_Paired_OursOverLibargon2(benchmark::State& state) {
  std::array<std::uint8_t, 32> tag{};
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto key = keys::derive_key_argon2id(tavrin_core::utils::as_bytes(password), salt);
    const auto t1 = std::chrono::steady_clock::now();
    run_libargon2(tag, 2);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(key->data());
    benchmark::DoNotOptimize(tag.data());
    const std::chrono::duration<double> ours = t1 - t0;
    const std::chrono::duration<double> theirs = t2 - t1;
    ratios.push_back(ours / theirs);
    state.SetIterationTime((ours + theirs).count());
  }
  paired_argon2id_ratios.insert(paired_argon2id_ratios.end(), ratios.begin(), ratios.end());
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_max"] = ratios.back();
  }
}

double fastest_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double slowest_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

BENCHMARK(BM_Pbkdf2_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Pbkdf2_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Sha256Chain2M_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_Sha256Chain2M_OpenSSLBlock)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(3);
// Argon2id rows: five repetitions each, with min and max beside mean and median.
void argon2_row(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0)
      ->Repetitions(5)
      ->ComputeStatistics("min", fastest_of)
      ->ComputeStatistics("max", slowest_of);
}
BENCHMARK(BM_Argon2id_Ours_2Threads)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Libargon2_2Threads)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Libargon2_1Thread)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Ours_Portable)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Ours_Avx2)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Ours_Avx512)->Apply(argon2_row);
BENCHMARK(BM_Argon2id_Paired_OursOverLibargon2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(41);

void print_ratios(const velmoran_bench::FastestRunReporter& reporter) {
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    const double ta = reporter.fastest(a);
    const double tb = reporter.fastest(b);
    if (ta > 0 && tb > 0) {
      std::printf("%-55s %.3f\n", what, ta / tb);
    }
  };
  std::printf("\nRatios (wall time):\n");
  ratio("PBKDF2 ours / PKCS5_PBKDF2_HMAC (target <= 0.45)", "BM_Pbkdf2_Ours", "BM_Pbkdf2_OpenSSL");
  ratio("PBKDF2 ours / bare 2M compressions (ours)", "BM_Pbkdf2_Ours", "BM_Sha256Chain2M_Ours");
  ratio("PBKDF2 ours / bare 2M compressions (OpenSSL block fn)", "BM_Pbkdf2_Ours",
        "BM_Sha256Chain2M_OpenSSLBlock");
  ratio("PKCS5_PBKDF2_HMAC / bare 2M compressions (OpenSSL)", "BM_Pbkdf2_OpenSSL",
        "BM_Sha256Chain2M_OpenSSLBlock");
  ratio("Argon2id ours / libargon2, 2 threads each (target <= 0.5)", "BM_Argon2id_Ours_2Threads",
        "BM_Argon2id_Libargon2_2Threads");
  if (!paired_argon2id_ratios.empty()) {
    auto& r = paired_argon2id_ratios;
    std::sort(r.begin(), r.end());
    std::printf("%-55s %.3f (min %.3f, max %.3f, %zu pairs)\n",
                "Argon2id ours / libargon2, 2 threads, paired median (target <= 0.5)",
                r[r.size() / 2], r.front(), r.back(), r.size());
  }
  ratio("Argon2id ours (2 threads) / libargon2 (1 thread)", "BM_Argon2id_Ours_2Threads",
        "BM_Argon2id_Libargon2_1Thread");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmoran_bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
