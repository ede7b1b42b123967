// SPDX-License-Identifier: ISC
// Where the service listens. The /tmp fallback is tried as the user nobody,
// whose folder nothing else on the machine uses.
#include "platform/ipc/socket_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tonewhirl {
namespace {

// Checks how the service id and socket path are chosen, first in this process with variables set
// for a scope, then for the /tmp fallback in a child that has given up root. For the fallback,
// root puts the folder into some state, the child resolves the path and reports through its exit
// status, and root then looks at the folder that is left.
constexpr uid_t kNobody = 65534;

// Sets a variable, or removes it when value is null, and puts the old state back at the end of the
// scope. It keeps the name's pointer, so the name must outlive it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied, because setenv may invalidate what getenv returned. An empty optional means the
    // variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnvironment() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketPathTest, OptionThenEnvironmentThenDefault) {
  {
    ScopedEnvironment id("TONEWHIRL_SERVICE_ID", nullptr);
    EXPECT_EQ(resolveServiceId(""), "com.tonewhirl.SoundHost");
    EXPECT_EQ(resolveServiceId("org.example.Other"), "org.example.Other");
  }
  ScopedEnvironment id("TONEWHIRL_SERVICE_ID", "org.example.FromEnvironment");
  EXPECT_EQ(resolveServiceId(""), "org.example.FromEnvironment");
  EXPECT_EQ(resolveServiceId("org.example.Other"), "org.example.Other");

  ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(resolveSocketPath("", "org.example.A"), "/run/user/1000/org.example.A.sock");
  EXPECT_EQ(resolveSocketPath("/elsewhere/s.sock", "org.example.A"), "/elsewhere/s.sock");
}

struct TmpFolderCase {
  const char* what;
  std::function<void(const std::filesystem::path& folder)> prepare;  // run as root
  bool accepted;
};

// Appended to the name, not joined as a path: the target lies beside the folder, not in it.
std::filesystem::path symlinkTarget(const std::filesystem::path& folder) { return folder.string() + "-target"; }

// Every case uses the same folder, so they run one after the other in one test.
class TmpFolderTest : public ::testing::Test {
 protected:
  const std::filesystem::path folder_ = "/tmp/tonewhirl-" + std::to_string(kNobody);
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TearDown();
  }
  void TearDown() override {
    // remove_all deletes a symlink itself and not what it points to, so the target needs a call of
    // its own.
    std::filesystem::remove_all(folder_);
    std::filesystem::remove_all(symlinkTarget(folder_));
  }
};

// As nobody, without XDG_RUNTIME_DIR: 0 when the path came back as
// expected, 1 when it was refused, 2 for anything else.
int resolveAsNobody(const std::string& expected) {
  // Giving up root can't be undone, so it happens in a child.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    unsetenv("XDG_RUNTIME_DIR");
    try {
      _exit(resolveSocketPath("", "org.example.A") == expected ? 0 : 2);
    } catch (const std::runtime_error&) {
      // Filesystem and system errors derive from runtime_error, so they count as a refusal too.
      _exit(1);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

void makeFolder(const std::filesystem::path& folder, uid_t owner, mode_t mode) {
  ASSERT_EQ(mkdir(folder.c_str(), mode), 0);
  ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
  // mkdir's mode is cut by the umask: under 022, 0777 would become 0755. chmod sets it exactly.
  ASSERT_EQ(chmod(folder.c_str(), mode), 0);
}

TEST_F(TmpFolderTest, OnlyAPrivateFolderOfOursIsUsed) {
  const TmpFolderCase cases[] = {
      TmpFolderCase{"absent", [](const auto&) {}, true},
      TmpFolderCase{"ours_but_open", [](const auto& folder) { makeFolder(folder, kNobody, 0755); }, true},
      TmpFolderCase{"another_users", [](const auto& folder) { makeFolder(folder, 0, 0777); }, false},
      TmpFolderCase{"a_symlink_to_ours",
                    [](const auto& folder) {
                      makeFolder(symlinkTarget(folder), kNobody, 0700);
                      std::filesystem::create_directory_symlink(symlinkTarget(folder), folder);
                    },
                    false},
      TmpFolderCase{"a_file", [](const auto& folder) { std::ofstream(folder) << "x"; }, false}};
  for (const TmpFolderCase& c : cases) {
    // Clears what the previous case left, since mkdir fails on an existing folder.
    TearDown();
    c.prepare(folder_);
    EXPECT_EQ(resolveAsNobody(folder_.string() + "/org.example.A.sock"), c.accepted ? 0 : 1) << c.what;
    if (!c.accepted) continue;
    struct stat info {};
    // lstat doesn't follow links, so a symlink could not pass for the folder.
    ASSERT_EQ(lstat(folder_.c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_uid, kNobody) << c.what;
    // "ours_but_open" starts at 0755 and must have been narrowed to 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << c.what;
  }
}

}  // namespace
}  // namespace tonewhirl
