// Creating the extracted file beneath the work directory by descriptor, one
// component at a time, so that a symbolic link planted inside the work
// directory (it lives in a shared temporary directory) is never followed.
#pragma once

#include <span>
#include <string>

#include "tavrin_core/utils/errors.hpp"
#include "zip/source.hpp"

namespace tavrin_core::zip::detail {

// Opens the directory `root`; refuses a symbolic link as its last component. Io.
Result<UniqueFd> open_directory(const std::string& root);

// Creates (0777 before the file-creation mask) and opens each directory of
// `directories` in turn beneath `root_fd`, refusing any that is a symbolic
// link or not a directory. Returns the last one (or a copy of root_fd). Io.
Result<UniqueFd> open_parent_beneath(int root_fd, std::span<const std::string> directories);

// Creates the new file `name` in `parent_fd` for writing (0666 before the
// mask). Refuses an existing name, a symbolic link in particular. Io.
Result<UniqueFd> create_file_beneath(int parent_fd, const std::string& name);

}  // namespace tavrin_core::zip::detail
