// Archives that lie about the document they hold (hostile_archives.py says
// how each lies), the same table for both faces: each must be refused before
// a password is asked, and nothing written.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace velmoran_test {

// The archives that must be refused, by name (without ".zip").
inline const std::vector<std::string>& lying_archives() {
  static const std::vector<std::string> names = {
      "short-stored", "long-stored", "short-deflated", "local-method",
      "local-sizes",  "local-crc",   "local-zeros",    "descriptor-differs"};
  return names;
}

// The archive shaped as streaming writers make them (a data descriptor, zero
// local fields): read as any other.
inline constexpr const char* descriptor_archive = "descriptor-zeros";

// Writes every archive of the table, each holding the document `cry`, into `dir`.
inline void write_hostile_archives(const std::filesystem::path& cry,
                                   const std::filesystem::path& dir) {
  const auto script = source_dir() / "tests/support/hostile_archives.py";
  const auto result =
      run_program({"/usr/bin/python3", script.string(), cry.string(), dir.string()});
  if (result.status != 0) throw std::runtime_error("hostile_archives.py failed: " + result.err);
}

}  // namespace velmoran_test
