// Running a command over several documents: each handled as if it were the
// only one, every failure reported as it happens, the run going on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/reporting.hpp"
#include "cli/stop_signals.hpp"

namespace velmoran_access::cli::commands {

enum class Separator {
  None,       // one document's lines follow the other's
  BlankLine,  // an empty line between documents
};

// Runs `one` for each input in order. With one input its result is the
// command's, unchanged, unless `name_each` asks for every failure to name its
// input (as `check` does). With several, a failure is printed at once as
// "Error: INPUT: message" (and its cause under -v), the next input still
// runs, and the command fails without a further line if any did. A stop
// signal ends the run before the next input.
inline CommandResult for_each_document(const std::vector<std::string>& inputs, bool verbose,
                                       const StopSignals& stop,
                                       const std::function<CommandResult(const std::string&)>& one,
                                       Separator separator = Separator::None,
                                       bool name_each = false) {
  if (inputs.size() == 1 && !name_each) return one(inputs.front());
  bool failed = false;
  std::size_t i = 0;
  for (; i < inputs.size() && !stop.requested(); ++i) {
    if (i > 0 && separator == Separator::BlankLine) std::fputs("\n", stdout);
    auto result = one(inputs[i]);
    if (result) continue;
    failed = true;
    const CommandError& error = result.error();
    const std::string line = inputs[i] + ": " + error.message();
    print_failure(error.cause() ? CommandError(line, *error.cause()) : CommandError(line), verbose);
  }
  if (i < inputs.size()) return std::unexpected(CommandError("Interrupted"));
  if (failed) return std::unexpected(reported_already());
  return {};
}

}  // namespace velmoran_access::cli::commands
