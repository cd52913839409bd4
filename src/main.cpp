// Counts the arguments and picks a face: the command line with arguments, the
// desktop window without.
#include <cstdio>

#include "cli/cli.hpp"
#include "cli/terminal_text.hpp"
#include "lib.hpp"

int main(int argc, char** argv) {
  if (argc <= 1) {
    velmoran_access_lib::run();
    return 0;
  }
  auto result = velmoran_access::cli::run(argc, argv);
  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n",
                 velmoran_access::cli::escape_control(result.error().message()).c_str());
    return 1;
  }
  return 0;
}
