#pragma once

// Making and reading the run's files, for the steps that keep or send one; no part of the step
// library's interface. What playbooks download or write is theirs alone: every folder that the
// steps make below the run file root, and the root itself when they make it, is for the service's
// user only (0700), and so is every file (0600).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/beneath.h"

namespace workflow::builtins {

// Refuses a run file's path, as the argument `argument` gives it, that holds a NUL or another
// control character or is longer than any path can be. The refusal is a ValueError whose text
// begins "QK-WF-24" and names `argument` and the path given.
void check_run_path(std::string_view given, std::string_view argument);

// The whole of a run file, named by its path below the run file root (or by its full path there).
// It is opened beneath the root (base/beneath.h): neither "..", a link nor a name cut short at a
// NUL leads out of it. A refusal is a ValueError whose text begins "QK-WF-24" and names `argument`
// and the path given, as is a file longer than `most_bytes`.
std::string read_run_file(const std::filesystem::path& root, const std::string& given,
                          std::string_view argument, std::int64_t most_bytes);

// Makes `folder` and each missing folder above it, for the service's user only; folders that are
// there already keep their modes. Throws OSError naming the folder and the reason.
void make_private_folders(const std::filesystem::path& folder);

// Makes the run file root as make_private_folders does, and refuses one that is not the service's
// own: a root (or a link to it) that another user owns, or that others may write to, as one made
// beforehand in a shared folder such as /tmp would be. Throws OSError naming the root and why.
void make_private_root(const std::filesystem::path& root);

// A new run file at `relative` below `root`, made beneath it, written as it goes, readable and
// writable by the service's user only. Throws OSError when it cannot be made or written.
class RunFileWriter {
 public:
  RunFileWriter(const std::filesystem::path& root, std::string_view relative);
  ~RunFileWriter() = default;
  RunFileWriter(const RunFileWriter&) = delete;
  RunFileWriter& operator=(const RunFileWriter&) = delete;

  void write(std::string_view piece);
  void close();

 private:
  base::Fd fd_;
};

}  // namespace workflow::builtins
