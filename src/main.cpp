// Counts the arguments and picks a face: the command line with arguments, the
// desktop window (a module loaded on demand) without them or for `open`.
#include <csignal>

#include "cli/cli.hpp"
#include "tavrin_core/utils/process.hpp"
#include "window_loader.hpp"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not be replaced
  // by one of the program's own files.
  tavrin_core::utils::hold_standard_streams();
  // A file-size limit makes a write fail with "File too large" instead of
  // ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc <= 1) {
    return velmoran_access::start_window(argc > 0 ? argv[0] : nullptr);
  }
  return velmoran_access::cli::run(argc, argv, [argv](const std::optional<std::string>& file) {
    return velmoran_access::start_window(argv[0], file ? file->c_str() : nullptr);
  });
}
