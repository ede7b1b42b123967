// SPDX-License-Identifier: ISC
// The installed systemd user units, and the service started the ways
// systemd starts it: through systemd-socket-activate, through a socket
// passed again and again, and through the user manager where one runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <filesystem>
#include <regex>

#include "client/connection.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/ipc/unix_address.hpp"
#include "tests/install/installed_prefix.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;
using testing::installedPrefix;
using testing::runCommand;

// Checks the unit files in the installed prefix and starts the service with its listening socket
// supplied in different ways. Most of the work is one cycle: start a process, open a client
// session on the socket, close it, and expect the service to end by itself. NotifySocket receives
// the readiness notice where a test asks for one. Each test has its own folder for sockets and
// logs, except that the user manager test works in the real runtime folder and removes its unit
// files itself. The array order matters to the verify command, which names the socket unit first.
constexpr const char* kUnits[] = {"tonewhirl-soundhost.socket", "tonewhirl-soundhost.service"};

std::string unitPath(const std::string& name) { return installedPrefix() + "/share/systemd/user/" + name; }
std::string installedService() { return installedPrefix() + "/bin/tonewhirl-soundhost"; }

// A datagram socket standing in for systemd's NOTIFY_SOCKET: a path, or
// "@name" in the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    // Copies at most one byte less than the field holds, so the zero-filled array keeps a
    // terminator.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // The @ is only the written form; the kernel knows an abstract name by its leading zero byte.
    if (path_[0] == '@') address.sun_path[0] = '\0';
    // A path counts its terminating zero and an abstract name must not, since there each counted
    // byte is part of the name. "/a" adds 3 to the offset, "@a" adds 2.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (path_[0] == '/'));
    if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      throw std::runtime_error("can't bind " + path_);
  }
  const std::string& path() const { return path_; }

  // The next notice, or "" when none came within kPatience.
  std::string next() {
    pollfd readable{fd_.get(), POLLIN, 0};
    // A timeout gives 0 and an error gives -1, so anything but 1 is reported as no notice.
    if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return "";
    char text[256];
    // One recv takes one whole datagram, without a terminator, so the returned size sets the
    // string's length. Anything past 256 bytes would be cut off.
    const ssize_t size = recv(fd_.get(), text, sizeof text, 0);
    return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : "";
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The file is looked for before the clock is read, so one that appears at the last moment still
  // counts. The else belongs to the inner if: sleep until the deadline has passed, then give up.
  while (!std::filesystem::exists(path))
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::sleep_for(5ms);
  return true;
}

class ActivationTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return folder_ / "activated.sock"; }

  // A status answered over a fresh session, which then ends.
  void runSession() {
    SoundHostConnection session = SoundHostConnection::open(socketPath());
    EXPECT_FALSE(session.request(SoundHostRequest::status()).status.running);
    // Closing is what lets the service end; callers wait for its exit only after this.
    session.close();
  }

  TempFolder folder_;
};

TEST_F(ActivationTest, TheInstalledUnitsPassVerificationAndStartTheInstalledService) {
  for (const char* unit : kUnits) ASSERT_TRUE(std::filesystem::exists(unitPath(unit))) << unit;
  const std::string service = readFile(unitPath("tonewhirl-soundhost.service"));
  // The newline in each searched text pins the end of the line, so a longer value, such as a path
  // with arguments after it, doesn't match.
  EXPECT_NE(service.find("ExecStart=" + installedService() + "\n"), std::string::npos) << service;
  EXPECT_NE(service.find("Type=notify\n"), std::string::npos) << service;
  EXPECT_NE(service.find("SyslogIdentifier=com.tonewhirl.SoundHost\n"), std::string::npos) << service;
  const std::string socket = readFile(unitPath("tonewhirl-soundhost.socket"));
  EXPECT_NE(socket.find("ListenStream=%t/com.tonewhirl.SoundHost.sock\n"), std::string::npos) << socket;
  EXPECT_NE(socket.find("SocketMode=0600\n"), std::string::npos) << socket;

  // verify says what it dislikes on stderr, some of it with status 0.
  const std::string output = folder_ / "verify.txt";
  // It also opens each man page the units name, from the prefix.
  const int status = runCommand("XDG_RUNTIME_DIR='" + folder_.path() + "' MANPATH='" + installedPrefix() +
                                "/share/man' systemd-analyze --user verify '" + unitPath(kUnits[0]) + "' '" +
                                unitPath(kUnits[1]) + "' > '" + output + "' 2>&1");
  EXPECT_EQ(status, 0) << readFile(output);
  EXPECT_EQ(readFile(output), "");
}

TEST_F(ActivationTest, SystemdSocketActivateStartsTheServiceWhichSaysItIsReadyAndEndsWithItsSession) {
  // Bound before the service starts, so the notice has somewhere to go. It stays queued until
  // next() reads it, even though the session runs first.
  NotifySocket notify(folder_ / "notify");
  std::vector<std::string> environment = testEnvironment(folder_);
  environment.push_back("NOTIFY_SOCKET=" + notify.path());
  // It hands its children only the variables named here.
  Child activator(
      {"/usr/bin/systemd-socket-activate", "--listen=" + socketPath(), "-E", "XDG_RUNTIME_DIR", "-E", "LV2_PATH", "-E",
       "JACK_NO_START_SERVER", "-E", "NOTIFY_SOCKET", "-E", "HOME", "-E", "PATH", installedService()},
      environment, Redirects{.err = folder_ / "service.log"});
  // The socket file shows that the activator is up; connecting earlier would find nothing there.
  ASSERT_TRUE(waitForFile(socketPath()));

  // This connection is what makes the activator start the service. Without --accept it replaces
  // itself with the service, so the exit status read below is the service's own.
  runSession();
  EXPECT_EQ(notify.next(), "READY=1");
  EXPECT_EQ(activator.waitForExit(), 0) << readFile(folder_ / "service.log");
  EXPECT_NE(readFile(folder_ / "service.log").find("Tonewhirl went away — stopping"), std::string::npos);
}

TEST_F(ActivationTest, AServiceStartedOnItsOwnSocketSaysItIsReadyToAnAbstractNotifySocket) {
  // Abstract names have no file and are shared across the network namespace, so the pid keeps
  // parallel runs apart.
  NotifySocket notify("@tonewhirl-test-notify-" + std::to_string(getpid()));
  std::vector<std::string> environment = testEnvironment(folder_);
  environment.push_back("NOTIFY_SOCKET=" + notify.path());
  Child service({SOUNDHOST_BINARY, "--socket", socketPath()}, environment, Redirects{.err = folder_ / "service.log"});
  // Nothing listens on the path until the service has made its socket, so this wait must come
  // before the session.
  EXPECT_EQ(notify.next(), "READY=1");
  runSession();
  EXPECT_EQ(service.waitForExit(), 0) << readFile(folder_ / "service.log");
}

TEST_F(ActivationTest, ASocketPassedAgainAfterTheServiceEndedStartsTheNextOne) {
  const UniqueFd passed(socket(AF_UNIX, SOCK_STREAM, 0));  // systemd's, kept between activations
  const sockaddr_un address = unixAddress(socketPath());
  ASSERT_EQ(bind(passed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // From here the kernel queues connections, so the client may connect before the service is
  // running. The test keeps its descriptor open, so the socket outlives the first service.
  ASSERT_EQ(listen(passed.get(), 8), 0);
  // The shell's own pid is the service's after exec; the socket goes to fd 3.
  const std::string script = "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" 3<&" + std::to_string(passed.get());
  for (int activation = 1; activation <= 2; ++activation) {
    SCOPED_TRACE(activation);
    Child service({"/bin/sh", "-c", script, SOUNDHOST_BINARY}, testEnvironment(folder_),
                  Redirects{.err = folder_ / "service.log"});
    runSession();
    // The first service must be gone before the next turn, or both would accept from the same
    // socket.
    EXPECT_EQ(service.waitForExit(), 0) << readFile(folder_ / "service.log");
  }
}

// The user manager's own activation, where a user bus answers: the units
// are copied under test names into the manager's runtime unit folder.
TEST_F(ActivationTest, TheUserManagerStartsTheServiceAgainForTheNextConnection) {
  if (runCommand("systemctl --user show-environment > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user service manager answers here (systemctl --user fails)";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  const std::string unitFolder = std::string(runtime) + "/systemd/user";
  // The pid keeps these units apart from installed ones and from another run of this test.
  const std::string name = "tonewhirl-soundhost-test-" + std::to_string(getpid());
  const std::string managerSocket = std::string(runtime) + "/" + name + ".sock";
  std::filesystem::create_directories(unitFolder);
  for (const char* unit : kUnits) {
    // The pattern includes the dot, so unit names such as tonewhirl-soundhost.service change while
    // ExecStart, whose path ends without one, still names the installed binary.
    std::string text = std::regex_replace(readFile(unitPath(unit)), std::regex("tonewhirl-soundhost\\."), name + ".");
    // Moves the listening path as well, so the test doesn't claim the socket of a real service.
    text = std::regex_replace(text, std::regex(R"(com\.tonewhirl\.SoundHost\.sock)"), name + ".sock");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // manager reloads.
    std::ofstream(unitFolder + "/" + std::regex_replace(unit, std::regex("tonewhirl-soundhost"), name)) << text;
  }
  const auto systemctl = [&](const std::string& verb) {
    return runCommand("systemctl --user " + verb + " > /dev/null 2>&1");
  };
  ASSERT_EQ(systemctl("daemon-reload"), 0);
  // Only the socket is started; the service has to come up through the connection in the loop.
  ASSERT_EQ(systemctl("start " + name + ".socket"), 0);
  for (int activation = 1; activation <= 2; ++activation) {
    SCOPED_TRACE(activation);
    SoundHostConnection session = SoundHostConnection::open(managerSocket);
    // The answer proves that the service is running, so the is-active check after it doesn't race
    // its start.
    EXPECT_NO_THROW(session.request(SoundHostRequest::status()));
    EXPECT_EQ(systemctl("is-active " + name + ".service"), 0);
    session.close();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The service ends some time after the close, so its state is polled. The second turn needs it
    // stopped, or it would not test a new activation.
    while (systemctl("is-active " + name + ".service") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(systemctl("is-active " + name + ".service"), 0) << "the service ends with its last session";
  }
  // The units are stopped while their files still exist; the last reload lets the manager drop the
  // removed names.
  systemctl("stop " + name + ".socket " + name + ".service");
  for (const char* unit : kUnits)
    std::filesystem::remove(unitFolder + "/" + std::regex_replace(unit, std::regex("tonewhirl-soundhost"), name));
  systemctl("daemon-reload");
}

}  // namespace
}  // namespace tonewhirl
