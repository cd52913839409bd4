/*
 * Draws a decryption status on standard error and overwrites it in place. The constructor decides
 * once whether anything is shown; update then throttles itself by the time of the last draw, and
 * the destructor erases what is left.
 */
#include "cli/progress_line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmoran_access::cli {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

std::string mebibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string duration(double seconds) {
  // Adding 0.5 rounds to the nearest second: 59.6 becomes 60 and prints as 1:00, while 3725 prints
  // as 1:02:05.
  const auto total = static_cast<long long>(seconds + 0.5);
  return total >= 3600 ? fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60)
                       : fmt::format("{}:{:02}", total / 60, total % 60);
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ProgressLine::ProgressLine(std::uint64_t total_bytes, bool quiet)
    : total_(total_bytes),
      shown_(!quiet && total_bytes > min_total_bytes && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  clear();
}

void ProgressLine::update(std::uint64_t done_bytes) {
  if (!shown_) return;
  const auto now = Clock::now();
  // The first draw and the one that reaches the total skip the 200 ms limit.
  if (drawn_ && now - last_draw_ < redraw_interval && done_bytes < total_) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double speed = elapsed > 0 ? static_cast<double>(done_bytes) / elapsed : 0.0;
  // Speed is the average since construction: 25 of 100 MiB after 5 s gives 5 MiB/s and 15 s left.
  // done_bytes must not exceed total_, since the unsigned subtraction would wrap.
  const double left = speed > 0 ? static_cast<double>(total_ - done_bytes) / speed : 0.0;
  const auto percent = total_ > 0 ? done_bytes * 100 / total_ : 100;
  // Carriage return and erase-line keep it to one line that redraws itself.
  write_stderr(fmt::format("\r\x1b[2KDecrypting: {:3}% {} of {}, {}/s, {} left", percent,
                           mebibytes(done_bytes), mebibytes(total_),
                           mebibytes(static_cast<std::uint64_t>(speed)), duration(left)));
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  write_stderr("\r\x1b[2K");
  drawn_ = false;
}

}  // namespace velmoran_access::cli
