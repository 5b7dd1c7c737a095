#include "base/beneath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {
namespace {

// Below a run's folder nothing is nested this deeply; a tree that is stops its removal.
constexpr int kMostRemovalDepth = 64;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

[[noreturn]] void refuse_errno(int error) {
  switch (error) {
    case ENOENT: throw PathRefused("no such file or folder");
    case ELOOP: throw PathRefused("a link stands in its way");
    case EXDEV: throw PathRefused("it leads out of its folder");
    case ENOTDIR: throw PathRefused("a segment of it is no folder");
    case EISDIR: throw PathRefused("it is a folder");
    case EEXIST: throw PathRefused("it is there already");
    default: throw PathRefused(std::generic_category().message(error));
  }
}

std::string joined(const std::vector<std::string>& segments) {
  std::string path;
  for (const std::string& segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

// -1 with errno ENOSYS where the kernel has no openat2, or where a filter forbids it (EPERM).
int open_by_kernel(int folder, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  int fd = -1;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Fd open_by_walking(int folder, const std::vector<std::string>& segments, int flags, mode_t mode) {
  Fd walked;
  int at = folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // A link opens as itself here, so that it is told apart from a file.
    Fd next{::openat(at, segments[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!next) refuse_errno(errno);
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) refuse_errno(errno);
    if (S_ISLNK(status.st_mode)) refuse_errno(ELOOP);
    if (!S_ISDIR(status.st_mode)) refuse_errno(ENOTDIR);
    walked = std::move(next);
    at = walked.get();
  }
  int fd = -1;
  do {
    fd = ::openat(at, segments.back().c_str(), flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) refuse_errno(errno);
  return Fd{fd};
}

void remove_tree(int parent, const std::string& name, int depth) {
  if (depth > kMostRemovalDepth) {
    throw PathRefused(fmt::format("it is nested more than {} folders deep", kMostRemovalDepth));
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuse_errno(errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    ::close(fd);
    refuse_errno(errno);
  }
  std::vector<std::pair<std::string, bool>> entries;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, which no other thread reads.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      folder = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(status.st_mode);
    }
    entries.emplace_back(entry_name, folder);
  }
  for (const auto& [entry_name, folder] : entries) {
    if (folder) {
      remove_tree(fd, entry_name, depth + 1);
    } else if (::unlinkat(fd, entry_name.c_str(), 0) != 0 && errno != ENOENT) {
      refuse_errno(errno);
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) refuse_errno(errno);
}

}  // namespace

bool holds_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_control);
}

std::optional<std::string> path_fault(std::string_view given) {
  if (holds_control(given)) return "it holds a NUL or another control character";
  if (given.size() > kMostPathBytes) {
    return fmt::format("it is longer than {} bytes", kMostPathBytes);
  }
  if (given.starts_with('/')) return "it is an absolute path";
  bool named = false;
  std::size_t start = 0;
  while (start <= given.size()) {
    const std::size_t end = std::min(given.find('/', start), given.size());
    const std::string_view segment = given.substr(start, end - start);
    if (segment == "..") return "it leads out of its folder";
    if (segment.size() > kMostNameBytes) {
      return fmt::format("a segment of it is longer than {} bytes", kMostNameBytes);
    }
    if (!segment.empty() && segment != ".") named = true;
    start = end + 1;
  }
  if (!named) return "it names no file";
  return std::nullopt;
}

std::vector<std::string> path_segments(std::string_view given) {
  if (std::optional<std::string> fault = path_fault(given)) throw PathRefused(*fault);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= given.size()) {
    const std::size_t end = std::min(given.find('/', start), given.size());
    const std::string_view segment = given.substr(start, end - start);
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    start = end + 1;
  }
  return segments;
}

Fd open_folder(const std::filesystem::path& path) {
  if (path.empty()) throw PathRefused("no folder is named");
  Fd folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!folder) refuse_errno(errno);
  return folder;
}

Fd open_beneath(int folder, std::string_view relative, int flags, mode_t mode,
                Resolution resolution) {
  const std::vector<std::string> segments = path_segments(relative);
  flags |= O_CLOEXEC;
  if (resolution == Resolution::kernel) {
    const int fd = open_by_kernel(folder, joined(segments), flags, mode);
    if (fd >= 0) return Fd{fd};
    if (errno != ENOSYS && errno != EPERM) refuse_errno(errno);
  }
  return open_by_walking(folder, segments, flags, mode);
}

void remove_beneath(int folder, std::string_view relative) {
  std::vector<std::string> segments = path_segments(relative);
  const std::string name = std::move(segments.back());
  segments.pop_back();
  Fd parent;
  if (!segments.empty()) parent = open_beneath(folder, joined(segments), O_PATH | O_DIRECTORY);
  const int at = segments.empty() ? folder : parent.get();
  struct stat status {};
  if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) refuse_errno(errno);
  if (S_ISDIR(status.st_mode)) {
    remove_tree(at, name, 0);
  } else if (::unlinkat(at, name.c_str(), 0) != 0) {
    refuse_errno(errno);
  }
}

}  // namespace base
