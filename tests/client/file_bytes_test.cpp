// SPDX-License-Identifier: ISC
// Saving writes the file the user named, whatever that name is.
#include "client/file_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/temp_folder.hpp"

namespace tonewhirl {
namespace {

namespace fs = std::filesystem;

// Calls writeFileNamed on real paths in a temporary folder and on Linux device files, then looks
// at the file system to see what became of the path itself. The bytes alone would not tell an
// overwrite in place from a new file put where the old one was, so the checks also cover links,
// hard links, permissions and device nodes. Failures must arrive as FileError.
const std::vector<std::uint8_t> kSound{'n', 'e', 'w'};

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteFileNamedTest, KeepsLinksModesAndDevices) {
  testing::TempFolder folder;
  const fs::path target = folder / "target.sound";
  // The unnamed stream closes at the end of the statement, so the old bytes are on disk before the
  // write under test.
  std::ofstream(target) << "old";

  // Through a symbolic link into its target, which stays a link.
  const fs::path link = folder / "link.sound";
  fs::create_symlink("target.sound", link);
  writeFileNamed(link, kSound);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(target), "new");

  // A hard link keeps sharing the file.
  const fs::path other = folder / "other-name.sound";
  fs::create_hard_link(target, other);
  // Written through one name and read through the other: a new file renamed over target would
  // leave other-name with "new".
  writeFileNamed(target, std::vector<std::uint8_t>{'t', 'w', 'o'});
  EXPECT_EQ(contents(other), "two");
  EXPECT_TRUE(fs::equivalent(target, other));

  // A private file stays private.
  const fs::path secret = folder / "secret.sound";
  std::ofstream(secret) << "old";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  writeFileNamed(secret, kSound);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contents(secret), "new");

  // A dangling link makes its target.
  const fs::path dangling = folder / "dangling.sound";
  fs::create_symlink(folder / "made.sound", dangling);
  writeFileNamed(dangling, kSound);
  EXPECT_EQ(contents(folder / "made.sound"), "new");
  EXPECT_TRUE(fs::is_symlink(dangling));

  // The six are target, link, other-name, secret, dangling and made.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 6)
      << "no temporary file left";
}

TEST(WriteFileNamedTest, ADeviceGetsTheBytesAndAFullOneIsAnError) {
  writeFileNamed("/dev/null", kSound);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  try {
    writeFileNamed("/dev/full", kSound);
    // Does not return, so the check below that the device node survived still runs.
    ADD_FAILURE() << "a full device took the bytes";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "Can't write /dev/full: No space left on device.");
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(WriteFileNamedTest, ALoopOfLinksIsAnError) {
  testing::TempFolder folder;
  // a leads to b and b back to a, so following the links never reaches a file.
  fs::create_symlink("b", folder / "a");
  fs::create_symlink("a", folder / "b");
  EXPECT_THROW(writeFileNamed(folder / "a", kSound), FileError);
}

}  // namespace
}  // namespace tonewhirl
