// SPDX-License-Identifier: ISC
// `make install PREFIX=$HOME/.local`: Whirl goes where lilv looks without
// being told, and the installed soundhostctl plays it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/install/installed_prefix.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// A quarter note of middle C at 120 beats a minute: a format 0 file.
constexpr unsigned char kOneNote[] = {
    'M', 'T',  'h',  'd', 0, 0, 0, 6,  0, 0,    0,  1,   0,  96,           // 96 pulses a quarter
    'M', 'T',  'r',  'k', 0, 0, 0, 12, 0, 0x90, 60, 100, 96, 0x80, 60, 0,  // on, a beat later off
    0,   0xFF, 0x2F, 0,                                                    // end of track
};

TEST(HomeInstallTest, APrefixInTheHomeFolderPutsWhirlWhereLilvLooksAndItPlays) {
  TempFolder home;
  const std::string prefix = home / ".local";
  const std::string log = home / "install.log";
  ASSERT_TRUE(testing::installInto(prefix, log, home.path())) << readFile(log);
  EXPECT_TRUE(std::filesystem::exists(home / ".lv2/tonewhirl-whirl.lv2/manifest.ttl")) << readFile(log);
  EXPECT_FALSE(std::filesystem::exists(prefix + "/lib/lv2"));

  const std::string song = home / "note.mid";
  std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(kOneNote), sizeof kOneNote);
  // lilv's own folders, with ~ at the new home: no LV2_PATH.
  std::vector<std::string> environment;
  for (const std::string& variable : testEnvironment(home))
    if (!variable.starts_with("LV2_PATH=") && !variable.starts_with("HOME=")) environment.push_back(variable);
  environment.push_back("HOME=" + home.path());
  Child play({prefix + "/bin/soundhostctl", "play", song}, environment,
             Redirects{.out = home / "out.txt", .err = home / "err.txt"});
  EXPECT_EQ(play.waitForExit(), 0) << readFile(home / "err.txt");
  EXPECT_NE(readFile(home / "out.txt").find("Played " + song + " to the end"), std::string::npos)
      << readFile(home / "out.txt") << readFile(home / "err.txt");
}

}  // namespace
}  // namespace tonewhirl
