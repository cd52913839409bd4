// The command-line face: its definition, dispatch, and the failure value of a command.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace CLI {
class App;
}

namespace velmoran_access::cli {

// What a failed command returns. `message` is the line the user always sees;
// `cause`, the underlying error, is shown below it with -v.
class CommandError {
 public:
  explicit CommandError(std::string message) : message_(std::move(message)) {}
  CommandError(std::string context, tavrin_core::TavrinError cause)
      : message_(std::move(context)), cause_(std::move(cause)) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<tavrin_core::TavrinError>& cause() const { return cause_; }

 private:
  std::string message_;
  std::optional<tavrin_core::TavrinError> cause_;
};

using CommandResult = std::expected<void, CommandError>;

// `decrypt`, and `check` (every part verified, nothing written).
struct DecryptArgs {
  std::vector<std::string> inputs;        // "-" is standard input (once at most)
  std::optional<std::string> output;      // one input only; "-" is standard output
  std::optional<std::string> output_dir;  // the recorded names in this folder
  std::optional<tavrin_core::utils::SecretBytes> password;  // locked, wiped when released
  std::optional<std::string> password_file;  // "-" is standard input; exclusive with `password`
  bool force = false;
  bool verbose = false;
  bool quiet = false;       // no progress line on the terminal
  bool check_only = false;  // `check`: "OK: FILE" for each document, nothing written
};

enum class InfoFormat {
  Text,  // the fixed-layout summary (and details with -v)
  Json,  // one JSON object with every field
};

struct InfoArgs {
  std::vector<std::string> inputs;  // several: one JSON object per line with --json
  bool verbose = false;
  InfoFormat format = InfoFormat::Text;
};

// Starts the desktop window, with `file` chosen as if dropped on it.
struct OpenArgs {
  std::optional<std::string> file;
};

using CliCommand = std::variant<DecryptArgs, InfoArgs, OpenArgs>;

// The parsed command line: exactly one command.
struct Cli {
  CliCommand command;

  // Builds the parser's description of the command line; parsed values land in `cli`.
  static std::unique_ptr<CLI::App> definition(Cli& cli);
};

// Parses the process arguments (program name included) and runs the chosen
// command. Usage errors, help and version end the process here (status 2 or 0).
// Returns the exit status: 0 when the command succeeded and standard output
// took everything it printed; 1 after writing the failure to standard error
// (with its cause under -v); `open` hands its file (if any) to `start_window`
// and returns what that returns.
using StartWindow = std::function<int(const std::optional<std::string>& file)>;
int run(int argc, char** argv, const StartWindow& start_window);

namespace commands {

CommandResult info(const InfoArgs& args);
CommandResult decrypt(const DecryptArgs& args);

}  // namespace commands

}  // namespace velmoran_access::cli
