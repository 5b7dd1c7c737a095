#include "base/beneath.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A root with a file, a folder and links out of it, beside a secret that no name may reach.
class Beneath : public ::testing::TestWithParam<Resolution> {
 protected:
  Beneath() {
    fs::create_directories(root / "folder" / "inner");
    fs::create_directories(outside);
    write(root / "file.txt", "inside");
    write(root / "folder" / "inner" / "deep.txt", "deep");
    write(outside / "secret", "secret");
    fs::create_symlink(outside / "secret", root / "link");
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink("/proc/self/root/etc/passwd", root / "magic");
    folder = open_folder(root);
  }
  ~Beneath() override { fs::remove_all(base); }

  static void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // What the name opens, or why it is refused.
  std::string read(std::string_view relative) {
    try {
      const Fd file = open_beneath(folder.get(), relative, O_RDONLY, 0, GetParam());
      char buffer[64] = {};
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      return "read " + std::string(buffer, got < 0 ? 0 : static_cast<std::size_t>(got));
    } catch (const PathRefused& refused) {
      return refused.what();
    }
  }

  const fs::path base = fs::temp_directory_path() / ("brimor-beneath-" + random_uuid());
  const fs::path root = base / "root";
  const fs::path outside = base / "outside";
  Fd folder;
};

TEST_P(Beneath, NoNameLeadsOutOfTheFolder) {
  const std::string nul(1, '\0');
  const struct {
    std::string name;
    std::string outcome;
  } cases[] = {
      {"file.txt", "read inside"},
      {"./folder//inner/deep.txt", "read deep"},
      {"folder/inner/deep.txt/", "read deep"},
      {"..", "it leads out of its folder"},
      {"../", "it leads out of its folder"},
      {"./../outside/secret", "it leads out of its folder"},
      {"folder/../../outside/secret", "it leads out of its folder"},
      {"folder/..", "it leads out of its folder"},
      {".." + nul + "/.." + nul + "/etc/passwd", "NUL or another control character"},
      {"file.txt" + nul + "junk", "NUL or another control character"},
      {"folder\n/inner", "NUL or another control character"},
      {"file.txt\x7f", "NUL or another control character"},
      {"/etc/passwd", "it is an absolute path"},
      {"//etc/passwd", "it is an absolute path"},
      {"", "it names no file"},
      {"./", "it names no file"},
      {"link", "a link stands in its way"},
      {"linked/secret", "a link stands in its way"},
      {"magic", "a link stands in its way"},
      {"%2e%2e/outside/secret", "no such file or folder"},
      {"file.txt/more", "a segment of it is no folder"},
      {std::string(256, 'a'), "a segment of it is longer than 255 bytes"},
      {std::string(255, 'a'), "no such file or folder"},
      {std::string(4096, 'a'), "it is longer than 4095 bytes"},
  };
  for (const auto& each : cases) {
    EXPECT_THAT(read(each.name), HasSubstr(each.outcome)) << testing::PrintToString(each.name);
  }
}

TEST_P(Beneath, MakesFilesBelowTheFolderOnly) {
  const Fd made =
      open_beneath(folder.get(), "folder/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, GetParam());
  struct stat status {};
  ASSERT_EQ(::fstat(made.get(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  EXPECT_TRUE(fs::exists(root / "folder" / "new.txt"));
  // Through a link nothing is made, and a link in the file's place is not written through.
  EXPECT_THROW(open_beneath(folder.get(), "linked/planted", O_WRONLY | O_CREAT, 0600, GetParam()),
               PathRefused);
  EXPECT_THROW(open_beneath(folder.get(), "link", O_WRONLY | O_CREAT | O_TRUNC, 0600, GetParam()),
               PathRefused);
  EXPECT_FALSE(fs::exists(outside / "planted"));
  std::ifstream secret(outside / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
}

INSTANTIATE_TEST_SUITE_P(ByKernelAndByWalking, Beneath,
                         ::testing::Values(Resolution::kernel, Resolution::walk));

TEST_F(Beneath, RemovesFoldersAndLinksButNothingTheyLeadTo) {
  fs::create_directory_symlink(outside, root / "folder" / "inner" / "out");
  remove_beneath(folder.get(), "folder");
  remove_beneath(folder.get(), "linked");
  remove_beneath(folder.get(), "./link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(outside / "secret"));

  const std::string nul(1, '\0');
  for (const std::string& hostile :
       {".." + nul + "/outside", std::string(".."), std::string("."), std::string("/")}) {
    EXPECT_THROW(remove_beneath(folder.get(), hostile), PathRefused);
  }
  EXPECT_TRUE(fs::exists(root / "file.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  EXPECT_THAT(
      [&] {
        try {
          remove_beneath(folder.get(), "missing");
        } catch (const PathRefused& refused) {
          return std::string(refused.what());
        }
        return std::string();
      }(),
      HasSubstr("no such file"));
}

}  // namespace
}  // namespace base
