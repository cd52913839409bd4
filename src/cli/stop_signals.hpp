// Lets SIGINT, SIGTERM, SIGHUP and SIGQUIT stop a long command cleanly: the
// signal only raises a flag; the command notices it at its next step (the next
// chunk), releases what it holds (the pending output, the work directory),
// and the process then ends with the signal, as the user asked.
#pragma once

#include <atomic>

namespace velmoran_access::cli {

class StopSignals {
 public:
  // Catches the signals until destroyed (or ended). Signals the process was
  // started ignoring stay ignored.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The flag a long operation looks at between its steps.
  [[nodiscard]] const std::atomic<bool>& flag() const;
  [[nodiscard]] bool requested() const;

  // While paused the signals act as they did before (the password prompt
  // handles them itself).
  void pause();
  void resume();

  // Restores the previous actions; if a signal arrived, ends the process with
  // it now (everything the command held must have been released).
  void end_as_signalled();

  // The command's outcome is settled (its output has its name): a signal that
  // came or comes from now on no longer changes it, and the process ends as
  // the command says. The signals stay caught, and are then ignored.
  void settle();
};

}  // namespace velmoran_access::cli
