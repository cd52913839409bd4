// Running the real program for command-line tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace velmoran_test {

// Runs velmoran-access with `args` in `cwd`, temporary files going to `tmpdir`,
// standard input from `stdin_text` (or /dev/null).
inline RunResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::filesystem::path& tmpdir,
                         std::optional<std::string> stdin_text = std::nullopt) {
  std::vector<std::string> argv{program_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = cwd;
  options.env = {{"TMPDIR", tmpdir.string()}};
  options.stdin_text = std::move(stdin_text);
  return run_program(argv, options);
}

// Names of everything directly inside `dir`, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes a ZIP archive of the given (name, file) entries, deflated or stored,
// with Python's zipfile.
inline void make_zip(const std::filesystem::path& archive,
                     const std::vector<std::pair<std::string, std::filesystem::path>>& entries,
                     bool deflated = true) {
  std::string script = std::string("import sys, zipfile\n") +
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                       (deflated ? "ZIP_DEFLATED" : "ZIP_STORED") +
                       ") as z:\n"
                       "    for i in range(2, len(sys.argv), 2):\n"
                       "        z.write(sys.argv[i + 1], arcname=sys.argv[i])\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, archive.string()};
  for (const auto& [name, source] : entries) {
    argv.push_back(name);
    argv.push_back(source.string());
  }
  const auto result = run_program(argv);
  if (result.status != 0) {
    throw std::runtime_error("zip failed: " + result.err);
  }
}

}  // namespace velmoran_test
