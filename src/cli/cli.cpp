#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

namespace velmoran_access::cli {

CommandResult run(int argc, char** argv) {
  CLI::App app("Velmoran Access - Decrypt .tavrin files (.cry or .zip)", "velmoran-access");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(app.exit(e));
  }
  return {};
}

}  // namespace velmoran_access::cli
