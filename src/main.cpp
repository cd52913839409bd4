// Counts the arguments and picks a face: the command line with arguments, the
// desktop window (a module loaded on demand) without them or for `open`.
#include <csignal>
#include <cstdio>

#include "cli/cli.hpp"
#include "cli/terminal_text.hpp"
#include "window_loader.hpp"

int main(int argc, char** argv) {
  // A file-size limit makes a write fail with "File too large" instead of
  // ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc <= 1) {
    return velmoran_access::start_window(argc > 0 ? argv[0] : nullptr);
  }
  auto result =
      velmoran_access::cli::run(argc, argv, [argv](const std::optional<std::string>& file) {
        return velmoran_access::start_window(argv[0], file ? file->c_str() : nullptr);
      });
  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n",
                 velmoran_access::cli::escape_control(result.error().message()).c_str());
    return 1;
  }
  return *result;
}
