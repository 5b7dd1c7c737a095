#pragma once

// Reading the run's files, for the steps that send one; no part of the step library's interface.

#include <filesystem>
#include <string>
#include <string_view>

namespace workflow::builtins {

// The whole of a run file, named by its path below the run file root (or by its full path there).
// Every segment is opened without following links, and ".." is refused, so nothing outside the
// root is ever read. A refusal is a ValueError whose text begins "QK-WF-24" and names `argument`
// and the path given.
std::string read_run_file(const std::filesystem::path& root, const std::string& given,
                          std::string_view argument);

}  // namespace workflow::builtins
