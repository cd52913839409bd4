#include "cli/cli.hpp"

namespace velmoran_access::cli::commands {

CommandResult decrypt(const std::string& /*input*/, const std::optional<std::string>& /*output*/,
                      const std::optional<std::string>& /*password*/, bool /*force*/,
                      bool /*verbose*/) {
  return std::unexpected(CommandError("The decrypt command is not built yet"));
}

}  // namespace velmoran_access::cli::commands
