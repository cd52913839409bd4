// One self-updating progress line on standard error for long decryptions:
// percentage, bytes done of total, speed and time left. Shown only when
// standard error is a terminal and the work is large; cleared at the end.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmoran_access::cli {

class ProgressLine {
 public:
  // Work below this size finishes too fast to need a progress line.
  static constexpr std::uint64_t min_total_bytes = 64ULL * 1024 * 1024;

  ProgressLine(std::uint64_t total_bytes, bool quiet);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  [[nodiscard]] bool shown() const { return shown_; }
  // Redraws the line, at most a few times per second.
  void update(std::uint64_t done_bytes);
  // Erases the line (idempotent).
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
};

}  // namespace velmoran_access::cli
