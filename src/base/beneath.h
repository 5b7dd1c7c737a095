#pragma once

// Files below a folder, named by a path that outside input gives: a playbook's argument, a file
// that a run lists. Whatever the path says, nothing outside the folder is opened, made or removed:
// a name with a NUL or another control character is refused before the kernel could read it cut
// short, ".." and absolute paths are refused, and no link is followed on the way. Where the kernel
// resolves beneath a folder itself (openat2), it does, as a second wall behind the checks of the
// text; elsewhere the path is walked one segment at a time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// The longest path that outside input may give, and the longest segment of one: the kernel's own
// limits (PATH_MAX and NAME_MAX, less the final NUL of the first).
inline constexpr std::size_t kMostPathBytes = 4095;
inline constexpr std::size_t kMostNameBytes = 255;

// A path that leads nowhere below the folder, or a file that is not there: an OSError whose text
// says why, as a clause that follows the path in an error ("it holds a NUL or another control
// character"). Callers catch it to name the argument and the path.
class PathRefused : public Error {
 public:
  explicit PathRefused(const std::string& why) : Error("OSError", why) {}
};

// Whether `text` holds a NUL or another control character, which no path of ours does.
bool holds_control(std::string_view text);

// Why `given` cannot name anything below a folder, or nothing when it can: a NUL or another
// control character, more than kMostPathBytes bytes or a segment of more than kMostNameBytes, an
// absolute path, a "..", or no name at all ("", ".", "./").
std::optional<std::string> path_fault(std::string_view given);

// The segments of `given`, without empty and "." ones. Throws PathRefused for a path_fault().
std::vector<std::string> path_segments(std::string_view given);

// The folder at `path`, as the operator names it (its links are followed), opened as a place to
// resolve beneath. Throws PathRefused when it is no folder that can be opened.
Fd open_folder(const std::filesystem::path& path);

// How open_beneath() resolves: by the kernel where it can (and by walking where it cannot), or by
// walking alone, which the tests and the fuzzer hold against the kernel's.
enum class Resolution { kernel, walk };

// Opens `relative` below the open folder `folder`, with the open(2) `flags` (O_CLOEXEC is added)
// and, when they hold O_CREAT, the `mode`. Throws PathRefused.
Fd open_beneath(int folder, std::string_view relative, int flags, mode_t mode = 0,
                Resolution resolution = Resolution::kernel);

// Removes `relative` below the open folder `folder`: a file or a link, or a folder with all that it
// holds, never following a link. Throws PathRefused.
void remove_beneath(int folder, std::string_view relative);

}  // namespace base
