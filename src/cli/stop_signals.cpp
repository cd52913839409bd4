/*
 * Turns stop signals into a flag that running work can poll, and later lets the process end by the
 * signal it received. The handler only records the number and sets the flag; the rest happens in
 * normal code. This state is global, so all StopSignals objects share it, and g_installed pairs
 * each install with one restore.
 */
#include "cli/stop_signals.hpp"

#include <signal.h>

#include <array>

namespace velmoran_access::cli {

namespace {

constexpr std::array stop_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<bool> g_stop{false};
volatile sig_atomic_t g_signal = 0;
std::array<struct sigaction, stop_signals.size()> g_previous{};
bool g_installed = false;

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void note_stop(int signal_number) {
  g_signal = signal_number;
  g_stop.store(true, std::memory_order_relaxed);
}

void install() {
  // A second pass would save note_stop itself as the previous action, and restore could not bring
  // back the original.
  if (g_installed) return;
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  // Restartable calls such as a blocking read resume after the handler, so the flag must be
  // polled; ppoll still returns EINTR.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < stop_signals.size(); ++i) {
    ::sigaction(stop_signals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(stop_signals[i], &action, nullptr);
  }
  g_installed = true;
}

void restore() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < stop_signals.size(); ++i) {
    ::sigaction(stop_signals[i], &g_previous[i], nullptr);
  }
  g_installed = false;
}

}  // namespace

StopSignals::StopSignals() {
  install();
}

StopSignals::~StopSignals() {
  restore();
}

const std::atomic<bool>& StopSignals::flag() const {
  return g_stop;
}

bool StopSignals::requested() const {
  return g_stop.load(std::memory_order_relaxed);
}

void StopSignals::pause() {
  restore();
}

void StopSignals::resume() {
  install();
}

void StopSignals::settle() {
  if (g_installed) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < stop_signals.size(); ++i) {
      if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(stop_signals[i], &ignore, nullptr);
    }
    // This also turns the destructor's restore into a no-op, so the signals stay ignored.
    g_installed = false;  // nothing to restore: the process is about to end
  }
  g_signal = 0;
}

// Returns normally if no signal was recorded or settle cleared it. Otherwise the default action is
// set and the signal unblocked before raise, so it takes effect here.
void StopSignals::end_as_signalled() {
  restore();
  const int signal_number = g_signal;
  if (signal_number == 0) return;
  // The previous action was the default one (or the caller's); let it act.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
}

}  // namespace velmoran_access::cli
