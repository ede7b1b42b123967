// SPDX-License-Identifier: ISC
#include "client/user_path.hpp"

#include <gtest/gtest.h>

namespace tonewhirl {
namespace {

TEST(UserPathTest, ExpandsTheHomeFolderAndStartsRelativePathsInTheCurrentFolder) {
  struct Case {
    std::string path;
    std::string home;
    std::string expected;
  };
  const std::string home = "/home/ann";
  const Case cases[] = {
      {"x.sound", home, "/work/songs/x.sound"},
      {"takes/x.sound", home, "/work/songs/takes/x.sound"},
      {"/tmp/x.sound", home, "/tmp/x.sound"},
      {"~", home, "/home/ann"},
      {"~/", home, "/home/ann/"},
      {"~/x.sound", home, "/home/ann/x.sound"},
      {"~/x.sound", "/home/ann/", "/home/ann/x.sound"},  // one slash between
      {"~/x.sound", "/", "/x.sound"},
      {"~root/x.sound", home, "/root/x.sound"},  // from the user database, whatever HOME says
      {"~nobody-called-this/x.sound", home, "/work/songs/~nobody-called-this/x.sound"},  // as a shell leaves it
      {"takes/~/x.sound", home, "/work/songs/takes/~/x.sound"},                          // only a leading ~
      {"x~", home, "/work/songs/x~"},
      {"", home, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(absoluteUserPath(c.path, c.home, "/work/songs"), c.expected) << c.path;
}

}  // namespace
}  // namespace tonewhirl
