// Fuzzes the resolution of a path beneath a folder. The input is the path. Whatever it is, what
// opens must lie inside the folder, the kernel's resolution and the walk must agree, and a path
// that holds a NUL or a ".." segment must open nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"

namespace {

namespace fs = std::filesystem;
using Inode = std::pair<dev_t, ino_t>;

// A folder with files, a folder and links out of it, beside a secret; made once per process.
struct Tree {
  fs::path base = fs::temp_directory_path() / ("brimor-beneath-fuzz-" + std::to_string(::getpid()));
  fs::path root = base / "root";
  std::set<Inode> inside;
  base::Fd folder;

  Tree() {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(base / "outside");
    std::ofstream(root / "f") << "inside";
    std::ofstream(root / "a" / "b" / "g") << "deep";
    std::ofstream(base / "outside" / "secret") << "secret";
    fs::create_symlink(base / "outside" / "secret", root / "l");
    fs::create_directory_symlink(base / "outside", root / "a" / "o");
    fs::create_symlink("..", root / "a" / "up");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) == 0) inside.emplace(status.st_dev, status.st_ino);
    }
    struct stat status {};
    ::stat(root.c_str(), &status);
    inside.emplace(status.st_dev, status.st_ino);
    folder = base::open_folder(root);
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

Tree& tree() {
  static Tree made;
  return made;
}

std::optional<Inode> opened(std::string_view path, base::Resolution resolution) {
  try {
    const base::Fd file = base::open_beneath(tree().folder.get(), path, O_RDONLY, 0, resolution);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) std::abort();
    return Inode{status.st_dev, status.st_ino};
  } catch (const base::PathRefused&) {
    return std::nullopt;
  }
}

bool has_dot_dot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::optional<Inode> by_kernel = opened(path, base::Resolution::kernel);
  const std::optional<Inode> by_walking = opened(path, base::Resolution::walk);
  if (by_kernel != by_walking) std::abort();
  if (by_kernel && tree().inside.count(*by_kernel) == 0) std::abort();
  const bool hostile = path.find('\0') != std::string_view::npos || has_dot_dot(path);
  if (by_kernel && hostile) std::abort();
  if (!base::path_fault(path)) {
    for (const std::string& segment : base::path_segments(path)) {
      if (segment.empty() || segment == "." || segment == ".." ||
          segment.find('/') != std::string::npos || base::holds_control(segment)) {
        std::abort();
      }
    }
  }
  return 0;
}
