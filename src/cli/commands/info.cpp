#include "cli/cli.hpp"

namespace velmoran_access::cli::commands {

CommandResult info(const std::string& /*input*/, bool /*verbose*/) {
  return std::unexpected(CommandError("The info command is not built yet"));
}

}  // namespace velmoran_access::cli::commands
