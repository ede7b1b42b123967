// SPDX-License-Identifier: ISC
// The real service process on a real socket.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>

#include "client/connection.hpp"
#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/unix_address.hpp"
#include "protocol/record_coding.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// Runs the real service as a child process on a socket in a temporary folder, talks to it through
// SoundHostConnection or raw bytes, and judges it by its reply frames, its log and its exit
// status. In the fixture, start() has to come before connect(), because it waits for the log to
// say that the service is up. To show that a message got no reply, a test sends a status request
// after it and checks that the next frame carries that request's id. The end of the last session
// stops the service, which gives tests an exit status to check.
constexpr auto kWait = std::chrono::seconds(10);
// Both texts are looked for inside log lines, so they must match the service's wording exactly,
// dash included.
constexpr const char* kUp = "sound host up";
constexpr const char* kStopping = "Tonewhirl went away — stopping";

// A message in GVariant text form, serialized as it travels.
std::vector<std::uint8_t> serialized(const char* text) {
  // g_variant_new_parsed returns a floating reference; sinking it gives g_autoptr one to release.
  // The text is also a format string, so a percent sign in it would call for an argument that
  // isn't passed.
  g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_new_parsed(text));
  g_autoptr(GVariant) normal = g_variant_get_normal_form(value);
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(normal));
  // Copies the bytes while normal still holds them; the pointer would dangle after the return.
  return std::vector<std::uint8_t>(data, data + g_variant_get_size(normal));
}

std::vector<std::uint8_t> statusRequest() { return encodeRequestMessage(SoundHostRequest::status()); }

std::size_t countLinesWith(const std::string& log, const std::string& text) {
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  const auto all = lines(log);
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class ServiceTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return folder_ / "s.sock"; }

  // Starts the service on socketPath() and waits until it listens.
  ServiceProcess& start() {
    // The new process is started before the assignment destroys the previous one. A test that
    // calls start() again must therefore have seen the earlier service end, or the two would
    // compete for one socket path.
    service_ = std::make_unique<ServiceProcess>(folder_, std::vector<std::string>{"--socket", socketPath()});
    // A fatal assertion can't be used in a function that returns a value, so after a failure here
    // the test still goes on with the service it got.
    EXPECT_TRUE(service_->waitForLog(kUp)) << service_->log();
    return *service_;
  }

  // Within the fixture this name hides the system call, which has to be written ::connect.
  SoundHostConnection connect() { return SoundHostConnection::open(socketPath()); }

  // Sends a status request with id; the next frame that comes back.
  Frame statusRoundTrip(SoundHostConnection& session, std::uint64_t id) {
    // Returns whichever frame comes first and doesn't check its id or flags; callers compare them,
    // and so notice a reply that shouldn't have been sent.
    session.sendFrame(frame_flags::replyWanted, id, statusRequest());
    return session.receiveFrame(kWait);
  }

  // Gives no value when the service outlasts kPatience, so comparing the result with 0 fails then
  // too.
  std::optional<int> endsWith() { return service_->process().waitForExit(); }

  // Declared before service_ and so destroyed after it: the service is killed, if it still runs,
  // while the folder object exists.
  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceTest, FreshStatusReplyCarriesOnlyTheStatusOfThisProcess) {
  ServiceProcess& service = start();
  SoundHostConnection session = connect();

  const Frame frame = statusRoundTrip(session, 41);
  // Compares the whole flag word, so an error flag set beside reply fails as well.
  EXPECT_EQ(frame.header.flags, frame_flags::reply);
  EXPECT_EQ(frame.header.messageId, 41u);
  // FALSE says that the bytes aren't known to be in normal form, so GLib checks them as it reads.
  // No destroy callback is given: the payload keeps the bytes, and frame must outlive tree.
  g_autoptr(GVariant) tree = g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE_VARDICT, frame.payload.data(),
                                                                        frame.payload.size(), FALSE, nullptr, nullptr));
  EXPECT_EQ(g_variant_n_children(tree), 1u);  // "status" and nothing else
  const SoundHostReply reply = decodeReplyMessage(frame.payload);
  EXPECT_FALSE(reply.instruments);
  EXPECT_FALSE(reply.state);
  EXPECT_FALSE(reply.error);
  EXPECT_FALSE(reply.status.pluginName || reply.status.deviceName || reply.status.peakDecibels || reply.status.problem);
  // regex_match needs the whole string to fit: for pid 4711, "4711.3" passes and "14711.3"
  // doesn't.
  EXPECT_TRUE(std::regex_match(reply.status.instance, std::regex(std::to_string(service.process().pid()) + R"(\.\d+)")))
      << reply.status.instance;
  EXPECT_FALSE(reply.status.loaded);
  // A second request in the same session must report the same instance.
  EXPECT_EQ(session.request(SoundHostRequest::status()).status.instance, reply.status.instance);
}

TEST_F(ServiceTest, ListInstrumentsWithNoneInstalledGivesAnEmptyListThatIsPresent) {
  start();
  SoundHostConnection session = connect();
  const SoundHostReply reply = session.request(SoundHostRequest::listInstruments());
  // Fatal, because the next line dereferences the optional. Present but empty means that the
  // service looked and found none.
  ASSERT_TRUE(reply.instruments);
  EXPECT_TRUE(reply.instruments->empty());
}

TEST_F(ServiceTest, MidiIsNeverAnsweredEvenWhenAReplyIsWanted) {
  start();
  SoundHostConnection session = connect();
  const std::vector<SoundHostEvent> batches[] = {{}, {SoundHostEvent{0, {0x90, 60, 100}}}};
  std::uint64_t id = 0;
  for (const auto& events : batches) {
    // The MIDI messages get ids 1 and 3, the status requests 2 and 4. An answer to the first batch
    // would arrive as id 1 where 2 is expected.
    session.sendFrame(frame_flags::replyWanted, ++id, encodeRequestMessage(SoundHostRequest::midi(events)));
    const Frame next = statusRoundTrip(session, ++id);
    EXPECT_EQ(next.header.messageId, id) << events.size() << " events";
    EXPECT_EQ(next.header.flags, frame_flags::reply);
  }
}

TEST_F(ServiceTest, UndecodableRequestsNeverStopTheSession) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::string expectedError;  // empty: any reason will do
  };
  const Case cases[] = {
      {"two cases", serialized("{'stop': <@a{sv} {}>, 'panic': <@a{sv} {}>}"), kInvalidEnvelopeText},
      {"no case", serialized("@a{sv} {}"), kInvalidEnvelopeText},
      {"a case that is not a container", serialized("{'showEditor': <true>}"), ""},
      {"start without its configuration", serialized("{'start': <@a{sv} {}>}"), ""},
      {"not a GVariant dictionary", {'n', 'o', 'i', 's', 'e', 0xff, 0x00, 0x13}, ""},
      {"nothing at all", {}, ""},
  };
  ServiceProcess& service = start();
  SoundHostConnection session = connect();
  // Each case takes three ids. The first uses 101 for the request that is rejected, 102 for the
  // same payload without a reply wanted, and 103 for the status request.
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.sendFrame(frame_flags::replyWanted, ++id, c.payload);
    const Frame rejection = session.receiveFrame(kWait);
    EXPECT_EQ(rejection.header.flags, frame_flags::reply | frame_flags::error);
    EXPECT_EQ(rejection.header.messageId, id);
    const std::string reason = decodeErrorMessage(rejection.payload);
    EXPECT_FALSE(reason.empty());
    if (!c.expectedError.empty()) {
      EXPECT_EQ(reason, c.expectedError);
    }

    // Without "reply wanted" nothing comes back: the next frame answers
    // the status request that follows.
    session.sendFrame(0, ++id, c.payload);
    EXPECT_EQ(statusRoundTrip(session, ++id).header.messageId, id);
  }
  EXPECT_TRUE(service.process().running());
}

TEST_F(ServiceTest, BrokenFramingEndsOnlyThatSession) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const auto header = [](std::uint32_t length) {
    // Only the header is sent, with no payload behind it, so the service has to refuse on the
    // announced length alone.
    const auto bytes = encodeFrameHeader({length, frame_flags::replyWanted, 1});
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  const Case cases[] = {
      {"a length just over 64 MiB", header(kMaxPayloadBytes + 1)},
      {"garbage", std::vector<std::uint8_t>(64, 0xee)},
  };
  ServiceProcess& service = start();
  SoundHostConnection bystander = connect();
  // A finished round trip shows that this session is being served before the first offender
  // connects.
  EXPECT_EQ(statusRoundTrip(bystander, 1).header.messageId, 1u);
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundHostConnection offender = connect();
    EXPECT_EQ(statusRoundTrip(offender, 7).header.messageId, 7u);
    // With MSG_NOSIGNAL a connection that is already closed makes send fail, where SIGPIPE would
    // end the test program.
    ASSERT_EQ(send(offender.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_THROW(offender.receiveFrame(kWait), ConnectionError);  // the service hung up
    EXPECT_EQ(statusRoundTrip(bystander, ++id).header.messageId, id);
  }
  // Two offenders, two lines; the bystander is still connected and must not have added one.
  EXPECT_EQ(countLinesWith(service.log(), " error: session ended"), std::size(cases)) << service.log();
}

TEST_F(ServiceTest, AClientThatDoesNotReadHoldsUpNobodyAndLosesNothing) {
  start();
  SoundHostConnection hoarder = connect();
  SoundHostConnection other = connect();
  const std::vector<std::uint8_t> frame = encodeFrame(frame_flags::replyWanted, 1, statusRequest());
  std::vector<std::uint8_t> requests;
  // All copies carry id 1, so the replies below are told apart by their number only, not by id.
  for (int i = 0; i < 20000; ++i) requests.insert(requests.end(), frame.begin(), frame.end());

  // Send without reading until the service stops taking requests from us,
  // as it does once enough of our replies wait unread.
  std::size_t offset = 0;
  // Half a second without room to write is taken as the service having stopped reading.
  for (pollfd writable{hoarder.fd(), POLLOUT, 0}; offset < requests.size() && poll(&writable, 1, 500) > 0;) {
    // MSG_DONTWAIT sends what fits and returns, possibly in the middle of a frame. A blocking send
    // would wait for room for all the rest, and the loop would never get to its timeout.
    const ssize_t count =
        send(hoarder.fd(), requests.data() + offset, requests.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) offset += static_cast<std::size_t>(count);
  }
  // If every request had been taken, the test would not have reached the state it is about, so it
  // ends here.
  ASSERT_LT(offset, requests.size()) << "the service read everything without its replies being taken";

  EXPECT_NO_THROW(other.request(SoundHostRequest::status()));
  // The division drops a frame that was cut off. If a frame had 40 bytes and 1010 were sent, 25
  // replies would be due, and the last 10 bytes would get none.
  for (std::size_t answered = 0; answered < offset / frame.size(); ++answered) {
    const Frame reply = hoarder.receiveFrame(kWait);
    ASSERT_EQ(reply.header.flags, frame_flags::reply);
  }
}

TEST_F(ServiceTest, OnlyTheEndOfTheLastSessionStopsTheService) {
  ServiceProcess& service = start();
  auto first = std::make_unique<SoundHostConnection>(connect());
  SoundHostConnection second = connect();
  // Both sessions must be known to the service before the first one ends. If the second weren't
  // counted yet, the first would be the last open one and its end would stop the service.
  first->request(SoundHostRequest::status());
  second.request(SoundHostRequest::status());

  first.reset();
  // Had the first end stopped the service, this would queue behind the stop.
  EXPECT_NO_THROW(second.request(SoundHostRequest::status()));
  EXPECT_TRUE(service.process().running());

  second.close();
  EXPECT_EQ(endsWith(), 0);
  const std::string log = service.log();
  const std::size_t up = log.find(kUp);
  const std::size_t stopping = log.find(kStopping);
  ASSERT_NE(up, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(up, stopping);
  EXPECT_EQ(countLinesWith(log, kStopping), 1u);
  // The process has ended, so the log is complete and its last line really is the last thing the
  // service wrote.
  EXPECT_NE(lines(log).back().find(kStopping), std::string::npos) << log;
}

TEST_F(ServiceTest, SignalsStopTheServiceTheOrderlyWay) {
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    ServiceProcess& service = start();
    SoundHostConnection session = connect();
    // This session stays open through the signal, so the stop can't come from a last session
    // ending.
    session.request(SoundHostRequest::status());
    kill(service.process().pid(), signalNumber);
    // A service killed outright by the signal would give 143 for SIGTERM (128 + 15) or 130 for
    // SIGINT (128 + 2). Zero means that it handled the signal and exited by itself.
    EXPECT_EQ(endsWith(), 0);
    EXPECT_EQ(countLinesWith(service.log(), kStopping), 1u) << service.log();
  }
}

TEST_F(ServiceTest, StartedAndNeverConnectedToTheServiceKeepsRunning) {
  ServiceProcess& service = start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(service.log().find(kStopping), std::string::npos);
  // No session has been opened whose end could stop the service, so a signal has to.
  kill(service.process().pid(), SIGTERM);
  EXPECT_EQ(endsWith(), 0);
}

TEST_F(ServiceTest, SocketFileIsPrivateAndALeftoverOneIsReplaced) {
  {
    // A socket file left behind by a service that died.
    const int leftover = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unixAddress(socketPath());
    ASSERT_EQ(bind(leftover, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing the socket doesn't remove its file. A bind to the same path fails as long as the
    // file is there.
    close(leftover);
  }
  start();
  struct stat info {};
  ASSERT_EQ(stat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  SoundHostConnection session = connect();
  EXPECT_NO_THROW(session.request(SoundHostRequest::status()));
}

TEST_F(ServiceTest, ASocketPassedBySystemdIsUsedAsItIs) {
  const int passed = socket(AF_UNIX, SOCK_STREAM, 0);  // inherited, as systemd passes it
  const sockaddr_un address = unixAddress(socketPath());
  ASSERT_EQ(bind(passed, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel queues connections, so the connect() below needn't wait for the
  // service to come up.
  ASSERT_EQ(listen(passed, 8), 0);
  // The shell's own pid is the service's after exec; the socket goes to fd 3.
  const std::string script =
      "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" --socket /nonexistent/ignored.sock 3<&" + std::to_string(passed);
  Child service({"/bin/sh", "-c", script, SOUNDHOST_BINARY}, testEnvironment(folder_),
                Redirects{.err = folder_ / "service.log"});
  // Drops the test's own copy. Otherwise the socket would go on listening after the service ended,
  // and a connection could succeed with nobody to answer it.
  close(passed);

  SoundHostConnection session = connect();
  EXPECT_NO_THROW(session.request(SoundHostRequest::status()));
  EXPECT_FALSE(std::filesystem::exists(socketPath() + ".lock"));
  session.close();
  EXPECT_EQ(service.waitForExit(), 0) << readFile(folder_ / "service.log");
  EXPECT_TRUE(std::filesystem::exists(socketPath())) << "systemd's socket file stays systemd's";
}

TEST_F(ServiceTest, AServiceTakesTheSocketFileItMadeAlong) {
  ServiceProcess& service = start();
  // Opening and closing one session is enough to make the service stop.
  connect().close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ServiceTest, APeerOfAnotherUserIsRefusedWithoutCountingAsASession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  ServiceProcess& service = start();
  // Let the other user reach the socket, so that only the peer check stands
  // in its way.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0711), 0);
  // On Linux, connecting needs write permission on the socket file and search permission on its
  // folder.
  ASSERT_EQ(chmod(socketPath().c_str(), 0666), 0);

  const std::vector<std::uint8_t> frame = encodeFrame(frame_flags::replyWanted, 1, statusRequest());
  const sockaddr_un address = unixAddress(socketPath());
  const pid_t stranger = fork();
  if (stranger == 0) {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group. _exit skips the exit handlers and stdio buffers inherited from the test
    // program.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
    // The result doesn't matter, since the service may have hung up already; the recv below
    // decides.
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char answer[16];
    _exit(recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 1);  // 0: hung up on without a word
  }
  int status = -1;
  ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stranger's status " << status;

  // Had the stranger counted, its end would have queued the stop ahead of this.
  SoundHostConnection session = connect();
  EXPECT_NO_THROW(session.request(SoundHostRequest::status()));
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(countLinesWith(service.log(), "refused a session of user 65534"), 1u) << service.log();
}

struct ListenFailure {
  enum class Setup { nothing, ownerRunning, plainFile };
  const char* what;
  Setup setup;
  std::string socketName;  // in the test's folder
  std::string expected;    // part of the text after "couldn't listen: "
};

class ListenFailureTest : public ServiceTest, public ::testing::WithParamInterface<ListenFailure> {};

TEST_P(ListenFailureTest, EndsWithStatusOneAfterOneFaultLine) {
  const ListenFailure& failure = GetParam();
  std::unique_ptr<ServiceProcess> owner;
  const std::string path = folder_ / failure.socketName;
  if (failure.setup == ListenFailure::Setup::ownerRunning) {
    // Both services run in the same folder and starting one removes its log file, so the owner
    // needs a log name of its own.
    owner = std::make_unique<ServiceProcess>(folder_, std::vector<std::string>{"--socket", path}, "owner.log");
    ASSERT_TRUE(owner->waitForLog(kUp));
  }
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the service starts.
  if (failure.setup == ListenFailure::Setup::plainFile) std::ofstream(path) << "somebody's file";

  ServiceProcess refused(folder_, {"--socket", path});
  EXPECT_EQ(refused.process().waitForExit(), 1);
  const std::string log = refused.log();
  // The two counts together say that the listen fault is the only fault; the second alone would
  // let a different one pass.
  EXPECT_EQ(countLinesWith(log, " fault: "), 1u) << log;
  EXPECT_EQ(countLinesWith(log, " fault: couldn't listen: "), 1u) << log;
  EXPECT_NE(log.find(failure.expected), std::string::npos) << log;
  EXPECT_EQ(log.find(kUp), std::string::npos) << log;

  if (owner) {
    // Checked before the session on the next line, whose end lets the owner stop.
    EXPECT_TRUE(owner->process().running());
    EXPECT_NO_THROW(SoundHostConnection::open(path).request(SoundHostRequest::status()));
  }
  if (failure.setup == ListenFailure::Setup::plainFile) {
    EXPECT_EQ(readFile(path), "somebody's file");
  }
}

// A socket address holds 108 bytes of path on Linux, so a name of 120 characters is too long in
// whatever folder it lies.
INSTANTIATE_TEST_SUITE_P(Listener, ListenFailureTest,
                         ::testing::Values(ListenFailure{"missing folder", ListenFailure::Setup::nothing,
                                                         "absent/s.sock", "No such file or directory"},
                                           ListenFailure{"lock held", ListenFailure::Setup::ownerRunning, "s.sock",
                                                         "Another sound host is already listening on "},
                                           ListenFailure{"not a socket", ListenFailure::Setup::plainFile, "s.sock",
                                                         "exists and is not a socket"},
                                           ListenFailure{"path too long", ListenFailure::Setup::nothing,
                                                         std::string(120, 'x'), "too long"}),
                         [](const ::testing::TestParamInfo<ListenFailure>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "lock held" becomes "lock_held".
                           std::string name = info.param.what;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace tonewhirl
