// SPDX-License-Identifier: ISC
// Sessions that take turns and hold bounded memory: the real service on a
// real socket, and the listener in this process where a cap must be small
// enough for a test to reach it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "client/connection.hpp"
#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/session_channel.hpp"
#include "platform/ipc/unix_listener.hpp"
#include "platform/log/log.hpp"
#include "platform/loop/serial_queue.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUp = "sound host up";

std::size_t countLinesWith(const std::string& log, const std::string& text) {
  const auto all = lines(log);
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

Bytes requestFrame(std::uint32_t flags, std::uint64_t id, const SoundHostRequest& request) {
  return encodeFrame(flags, id, encodeRequestMessage(request));
}

// Writes all of bytes, waiting while the socket is full; false once the
// peer has hung up.
bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, 100);
    } else if (count < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// How many bytes the peer sent before it closed the connection, or
// nothing when it still had not closed it after kPatience.
std::optional<std::size_t> bytesBeforeHangUp(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::size_t received = 0;
  char sink[64 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t count = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count > 0) received += static_cast<std::size_t>(count);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return received;
  }
  return std::nullopt;
}

// The descriptor number that the process's next count new descriptors
// reach: they take the lowest numbers that are free.
int lastOfNextFds(pid_t pid, int count) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int number = -1;
  for (int found = 0; found < count;)
    if (!open.contains(++number)) ++found;
  return number;
}

// CPU time the process has used, all threads, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  // utime and stime are the 14th and 15th fields; the 3rd comes first here.
  return std::stol(field.at(14 - 3)) + std::stol(field.at(15 - 3));
}

class FairSessionsTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return folder_ / "s.sock"; }

  ServiceProcess& start(const std::string& lv2Path = "") {
    service_ = std::make_unique<ServiceProcess>(folder_, std::vector<std::string>{"--socket", socketPath()},
                                                "service.log", lv2Path);
    EXPECT_TRUE(service_->waitForLog(kUp)) << service_->log();
    return *service_;
  }

  // A session the service has accepted and served once.
  SoundHostConnection connect() {
    SoundHostConnection session = SoundHostConnection::open(socketPath());
    session.request(SoundHostRequest::status(), kPatience);
    return session;
  }

  TempFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(FairSessionsTest, APollingSessionIsAnsweredWhileAPipelinedBatchIsStillQueued) {
  constexpr std::uint64_t kBatch = 300;
  start();
  SoundHostConnection pipeliner = connect();
  SoundHostConnection poller = connect();

  // Before each listing a one-note midi request, so that midiReceived in
  // any status says how far the service has come through the batch.
  Bytes batch;
  for (std::uint64_t id = 1; id <= kBatch; ++id) {
    const Bytes note = requestFrame(0, 0, SoundHostRequest::midi({SoundHostEvent{0, {0x90, 60, 100}}}));
    const Bytes listing = requestFrame(frame_flags::replyWanted, id, SoundHostRequest::listInstruments());
    batch.insert(batch.end(), note.begin(), note.end());
    batch.insert(batch.end(), listing.begin(), listing.end());
  }
  ASSERT_TRUE(sendAll(pipeliner.fd(), batch));

  // A generous wait: the assertion is on the order, never on a time.
  const SoundHostReply polled = poller.request(SoundHostRequest::status(), kPatience);
  EXPECT_LT(polled.status.midiReceived, static_cast<std::int64_t>(kBatch)) << "answered only after the whole batch";

  // The batch itself loses nothing and keeps its order.
  for (std::uint64_t id = 1; id <= kBatch; ++id) {
    const Frame reply = pipeliner.receiveFrame(kPatience);
    ASSERT_EQ(reply.header.messageId, id);
    ASSERT_EQ(reply.header.flags, frame_flags::reply);
    ASSERT_TRUE(decodeReplyMessage(reply.payload).instruments);
  }
  EXPECT_EQ(pipeliner.request(SoundHostRequest::status(), kPatience).status.midiReceived,
            static_cast<std::int64_t>(kBatch));
}

TEST_F(FairSessionsTest, TheLargestFrameStillPasses) {
  start();
  SoundHostConnection session = connect();
  // A restoreState whose payload is exactly the largest a frame may carry.
  const auto payloadFor = [](std::size_t stateBytes) {
    return encodeRequestMessage(SoundHostRequest::restoreState(Bytes(stateBytes, 0x5a)));
  };
  // The message's own bytes around the state are as many for 1 MiB as for
  // 64 MiB: both need offsets of four bytes.
  const std::size_t probe = 1024 * 1024;
  const Bytes payload = payloadFor(probe + kMaxPayloadBytes - payloadFor(probe).size());
  ASSERT_EQ(payload.size(), kMaxPayloadBytes);

  ASSERT_TRUE(sendAll(session.fd(), encodeFrame(frame_flags::replyWanted, 77, payload)));
  const Frame reply = session.receiveFrame(kPatience);
  EXPECT_EQ(reply.header.messageId, 77u);
  EXPECT_EQ(reply.header.flags, frame_flags::reply);
  EXPECT_TRUE(decodeReplyMessage(reply.payload).error);  // nothing is loaded to take it
  EXPECT_NO_THROW(session.request(SoundHostRequest::status(), kPatience));
}

TEST_F(FairSessionsTest, AConnectionOverTheSessionCapIsTurnedAway) {
  const std::size_t kMaxSessions = kDefaultSessionLimits.sessions;
  ServiceProcess& service = start();
  std::vector<SoundHostConnection> sessions;
  for (std::size_t i = 0; i < kMaxSessions; ++i) sessions.push_back(connect());

  SoundHostConnection refused = SoundHostConnection::open(socketPath());
  sendAll(refused.fd(), requestFrame(frame_flags::replyWanted, 1, SoundHostRequest::status()));
  EXPECT_EQ(bytesBeforeHangUp(refused.fd()), 0u);
  EXPECT_TRUE(service.waitForLog("refused a session: "));
  EXPECT_EQ(countLinesWith(service.log(), "refused a session: "), 1u) << service.log();

  // A place comes free when a session ends; the others were never touched.
  sessions.pop_back();
  std::optional<SoundHostConnection> next;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience; !next;) {
    try {
      next = connect();
    } catch (const ConnectionError&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no place came free";  // the end not yet seen
    }
  }
  for (SoundHostConnection& session : sessions) EXPECT_NO_THROW(session.request(SoundHostRequest::status(), kPatience));
}

TEST_F(FairSessionsTest, OutOfFileDescriptorsTheListenerWaitsWithoutSpinning) {
  const std::string outOfDescriptors = std::strerror(EMFILE);
  ServiceProcess& service = start();
  const pid_t pid = service.process().pid();
  std::vector<SoundHostConnection> sessions;
  sessions.push_back(connect());
  // Room for three more sessions and no more.
  const rlim_t limit = static_cast<rlim_t>(lastOfNextFds(pid, 3)) + 1;
  const rlimit low{limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // Connect until one stays unanswered because the service can't take it.
  std::optional<SoundHostConnection> waiting;
  while (!waiting) {
    ASSERT_LT(sessions.size(), 32u) << "the service never ran out of file descriptors";
    SoundHostConnection session = SoundHostConnection::open(socketPath());
    ASSERT_TRUE(sendAll(session.fd(), requestFrame(frame_flags::replyWanted, 1, SoundHostRequest::status())));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    pollfd answer{session.fd(), POLLIN, 0};
    while (poll(&answer, 1, 10) == 0 && service.log().find(outOfDescriptors) == std::string::npos)
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (answer.revents & POLLIN) {
      session.receiveFrame(kPatience);
      sessions.push_back(std::move(session));
    } else {
      waiting = std::move(session);
    }
  }

  // Not a speed measurement: a listener that retries without pause burns
  // most of a second of CPU time per second, a waiting one next to none.
  const long before = cpuTicks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(cpuTicks(pid) - before, 5) << "ticks of CPU time in one second";
  EXPECT_EQ(countLinesWith(service.log(), outOfDescriptors), 1u) << service.log().substr(0, 1000);

  // A descriptor comes free when a session ends: the waiting one is served.
  ASSERT_GE(sessions.size(), 2u);  // the end of the last one would stop the service
  sessions.pop_back();
  EXPECT_EQ(waiting->receiveFrame(kPatience).header.messageId, 1u);
}

// One session's part in an overflow: how much of its frame it sends before
// the service decides, and whether the service closes it for that.
struct Holder {
  Bytes frame;
  std::size_t sentFirst;
  bool closed;
};

struct Overflow {
  const char* what;
  SessionLimits limits;
  std::vector<Holder> holders;  // sending one after the other, reading nothing
  const char* line;             // the one line the service logs
};

void PrintTo(const Overflow& overflow, std::ostream* out) { *out << overflow.what; }

Bytes garbageFrame(std::size_t payloadBytes) {
  return encodeFrame(frame_flags::replyWanted, 9, Bytes(payloadBytes, 0xee));
}

constexpr std::size_t KiB = 1024;
// What the stand-in answers a listing with.
constexpr std::size_t kListingBytes = 1024 * KiB;

// The listener and its sessions in this process, on a serial queue of
// their own, with bounds small enough to reach and a stand-in for the
// requests: the real bounds only a flow-control fault could reach.
class SessionBoundsTest : public ::testing::TestWithParam<Overflow> {
 protected:
  void SetUp() override {
    setLogSink([lines = lines_](LogLevel, const std::string&, const std::string& text) {
      const std::lock_guard<std::mutex> guard(lines->lock);
      lines->text += text + "\n";
    });
    onQueue([&] {
      listener_.emplace(
          bindSocket(socketPath()), queue_.context(), LogChannel("test"),
          [ends = ends_] {
            return SessionHandlers{[](const SoundHostRequest& request, const auto&) {
                                     SoundHostReply reply{SoundHostStatus{}};
                                     if (request.kind() == SoundHostRequest::Case::listInstruments)
                                       reply.instruments = {std::string(kListingBytes, 'x')};
                                     return std::optional(reply);
                                   },
                                   [ends] { ++*ends; }};
          },
          GetParam().limits);
    });
  }

  void TearDown() override {
    onQueue([&] { listener_.reset(); });
  }

  std::string socketPath() const { return folder_ / "s.sock"; }

  std::string log() const {
    const std::lock_guard<std::mutex> guard(lines_->lock);
    return lines_->text;
  }

  void onQueue(const std::function<void()>& work) {
    std::promise<void> done;
    queue_.async([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  struct Lines {
    std::mutex lock;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<std::atomic<int>> ends_ = std::make_shared<std::atomic<int>>(0);
  TempFolder folder_;
  SerialQueue queue_{"test sessions"};
  std::optional<UnixListener> listener_;
};

TEST_P(SessionBoundsTest, ASessionOverABoundIsClosedWithOneLineAndTheOthersGoOn) {
  const Overflow& overflow = GetParam();
  SoundHostConnection bystander = SoundHostConnection::open(socketPath());
  bystander.request(SoundHostRequest::status(), kPatience);
  std::vector<SoundHostConnection> holders;
  for (const Holder& holder : overflow.holders) {
    holders.push_back(SoundHostConnection::open(socketPath()));
    const std::size_t first = std::min(holder.sentFirst, holder.frame.size());
    sendAll(holders.back().fd(), std::span(holder.frame).first(first));  // fails once the session is closed
  }

  int closed = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    SCOPED_TRACE(i);
    const Holder& holder = overflow.holders[i];
    if (holder.closed) {
      EXPECT_TRUE(bytesBeforeHangUp(holders[i].fd()));
      ++closed;
    } else {
      ASSERT_TRUE(sendAll(holders[i].fd(), std::span(holder.frame).subspan(holder.sentFirst)));
      EXPECT_EQ(holders[i].receiveFrame(kPatience).header.messageId, 9u);
    }
  }
  EXPECT_NO_THROW(bystander.request(SoundHostRequest::status(), kPatience));
  EXPECT_EQ(countLinesWith(log(), overflow.line), 1u) << log();
  EXPECT_EQ(countLinesWith(log(), "session ended: "), 1u) << log();
  EXPECT_EQ(ends_->load(), closed);  // the owner counts the closed ones out
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SessionBoundsTest,
    ::testing::Values(Overflow{"an unfinished frame past the session's bound",
                               {.sessions = 8, .sessionBytes = 64 * KiB, .totalBytes = 1024 * KiB},
                               {{garbageFrame(200 * KiB), 116 * KiB, true}},
                               "session ended: it held "},
                      Overflow{"a reply past the session's bound",
                               {.sessions = 8, .sessionBytes = 64 * KiB, .totalBytes = 1024 * KiB},
                               {{requestFrame(frame_flags::replyWanted, 9, SoundHostRequest::listInstruments()),
                                 SIZE_MAX, true}},
                               "session ended: it held "},
                      // The session holding the most goes, not the small one that came last.
                      Overflow{"all sessions past the total",
                               {.sessions = 8, .sessionBytes = 64 * KiB, .totalBytes = 96 * KiB},
                               {{garbageFrame(62 * KiB), 60 * KiB, true}, {garbageFrame(62 * KiB), 40 * KiB, false}},
                               "session ended: the sessions held more than "}),
    [](const ::testing::TestParamInfo<Overflow>& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
      return name;
    });

}  // namespace
}  // namespace tonewhirl
