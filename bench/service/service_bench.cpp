// Round trips and MIDI throughput against a real service process over its
// real socket, each beside a raw Unix socket carrying the same sizes to a
// process that only moves bytes, in interleaved rounds. Prints ratio lines
// (median and min over the rounds); fails only when MIDI went missing.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bench/ratio_line.hpp"
#include "client/connection.hpp"
#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/unix_address.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kWarmUpRoundTrips = 500;
constexpr int kRoundTrips = 3000;
constexpr std::int64_t kMidiRequests = 40000;
// The schedule queue holds 4096 events and nothing plays them without an
// instrument; a stop empties it between windows.
constexpr std::int64_t kMidiWindow = 4000;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The client library's socket does not block: a full socket is waited out.
void sendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    if (count <= 0) throw std::runtime_error("the raw socket took no more");
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
}

void receiveAll(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::read(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the raw socket closed");
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
}

// What a raw connection asks of the peer: after every repliesEvery messages
// of requestBytes, one reply of replyBytes.
struct RawExchange {
  std::uint32_t requestBytes;
  std::uint32_t replyBytes;
  std::uint32_t repliesEvery;
};

// A process of its own that listens on a Unix socket and only moves bytes,
// reading up to 64 KiB at a time as the service does.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : path_(path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 4) != 0)
      throw std::runtime_error("couldn't listen on the raw socket");
    pid_ = fork();
    if (pid_ == 0) serve(listener);
    ::close(listener);
  }
  ~RawPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  int connect(const RawExchange& exchange) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("couldn't reach the raw peer");
    sendAll(fd, reinterpret_cast<const std::uint8_t*>(&exchange), sizeof(exchange));
    return fd;
  }

 private:
  // Each connection in a process of its own, as each session of the
  // service is served beside the others.
  [[noreturn]] static void serve(int listener) {
    std::signal(SIGCHLD, SIG_IGN);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      if (fork() == 0) {
        ::close(listener);
        moveBytes(fd);
        _exit(0);
      }
      ::close(fd);
    }
  }

  static void moveBytes(int fd) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    RawExchange exchange{};
    try {
      receiveAll(fd, reinterpret_cast<std::uint8_t*>(&exchange), sizeof(exchange));
      const std::vector<std::uint8_t> reply(exchange.replyBytes, 0x5a);
      const std::uint64_t perReply = std::uint64_t{exchange.requestBytes} * exchange.repliesEvery;
      std::uint64_t received = 0;
      for (ssize_t count; (count = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        received += static_cast<std::uint64_t>(count);
        for (; received >= perReply; received -= perReply) sendAll(fd, reply.data(), reply.size());
      }
    } catch (const std::runtime_error&) {
    }
  }

  std::string path_;
  pid_t pid_;
};

using Figures = std::vector<double>;

// Median and 99th percentile of count timed calls of roundTrip, in µs.
std::pair<double, double> percentiles(int count, const std::function<void()>& roundTrip) {
  std::vector<Clock::duration> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    roundTrip();
    times.push_back(Clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  return {microseconds(times[times.size() / 2]), microseconds(times[times.size() * 99 / 100])};
}

class ServiceBench {
 public:
  ServiceBench(SoundHostConnection& session, const RawPeer& raw) : session_(session), raw_(raw) {
    statusRequest_ = encodeRequestMessage(SoundHostRequest::status());
    midiFrame_ = encodeFrame(0, 0, encodeRequestMessage(SoundHostRequest::midi({SoundHostEvent{0, {0x90, 60, 100}}})));
    session_.sendFrame(frame_flags::replyWanted, session_.nextMessageId(), statusRequest_);
    statusReplyBytes_ = kFrameHeaderSize + session_.receiveFrame(std::chrono::seconds(10)).payload.size();
    rawRequest_.resize(kFrameHeaderSize + statusRequest_.size());
    rawReply_.resize(statusReplyBytes_);
  }

  void run() {
    Figures statusMedian, statusTail, rawMedian, rawTail, midiRate, rawRate;
    const int statusFd = raw_.connect({static_cast<std::uint32_t>(kFrameHeaderSize + statusRequest_.size()),
                                       static_cast<std::uint32_t>(statusReplyBytes_), 1});
    const int floodFd =
        raw_.connect({static_cast<std::uint32_t>(midiFrame_.size()), static_cast<std::uint32_t>(statusReplyBytes_),
                      static_cast<std::uint32_t>(kMidiWindow)});
    for (int i = 0; i < kWarmUpRoundTrips; ++i) {
      serviceStatus();
      rawRoundTrip(statusFd);
    }
    for (int round = 0; round < kRounds; ++round) {
      // Which goes first alternates, so neither always meets a warmer cache.
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          const auto [median, tail] = percentiles(kRoundTrips, [&] { serviceStatus(); });
          statusMedian.push_back(median);
          statusTail.push_back(tail);
          midiRate.push_back(serviceMidiRate());
        } else {
          const auto [median, tail] = percentiles(kRoundTrips, [&] { rawRoundTrip(statusFd); });
          rawMedian.push_back(median);
          rawTail.push_back(tail);
          rawRate.push_back(rawMessageRate(floodFd));
        }
      }
    }
    ::close(statusFd);
    ::close(floodFd);
    std::printf(
        "%d interleaved rounds; status: %d round trips a round (%zu bytes out, %zu back); "
        "midi: %lld one-event requests a round (%zu bytes each)\n",
        kRounds, kRoundTrips, kFrameHeaderSize + statusRequest_.size(), statusReplyBytes_,
        static_cast<long long>(kMidiRequests), midiFrame_.size());
    bench::printRatio("status_round_trip_p50_us", bench::spreadOf(statusMedian), bench::spreadOf(rawMedian));
    bench::printRatio("status_round_trip_p99_us", bench::spreadOf(statusTail), bench::spreadOf(rawTail));
    bench::printRatio("midi_one_event_messages_per_s", bench::spreadOf(midiRate), bench::spreadOf(rawRate));
  }

  bool midiArrived() {
    return session_.request(SoundHostRequest::status()).status.midiReceived == kMidiRequests * kRounds;
  }

 private:
  // The request is encoded once and the reply not decoded: the figure is
  // the service's, not the client library's.
  void serviceStatus() {
    session_.sendFrame(frame_flags::replyWanted, session_.nextMessageId(), statusRequest_);
    session_.receiveFrame(std::chrono::seconds(10));
  }

  void rawRoundTrip(int fd) {
    sendAll(fd, rawRequest_.data(), rawRequest_.size());
    receiveAll(fd, rawReply_.data(), rawReply_.size());
  }

  // Frames encoded ahead, sent as they are; each window ends in a status,
  // answered once every request before it has been handled.
  double serviceMidiRate() {
    Clock::duration pushing{};
    for (std::int64_t sent = 0; sent < kMidiRequests;) {
      const auto start = Clock::now();
      for (std::int64_t i = 0; i < kMidiWindow && sent < kMidiRequests; ++i, ++sent)
        sendAll(session_.fd(), midiFrame_.data(), midiFrame_.size());
      serviceStatus();
      pushing += Clock::now() - start;
      session_.request(SoundHostRequest::stop());
    }
    return static_cast<double>(kMidiRequests) / std::chrono::duration<double>(pushing).count();
  }

  double rawMessageRate(int fd) {
    const auto start = Clock::now();
    for (std::int64_t sent = 0; sent < kMidiRequests;) {
      for (std::int64_t i = 0; i < kMidiWindow && sent < kMidiRequests; ++i, ++sent)
        sendAll(fd, midiFrame_.data(), midiFrame_.size());
      receiveAll(fd, rawReply_.data(), rawReply_.size());
    }
    return static_cast<double>(kMidiRequests) / std::chrono::duration<double>(Clock::now() - start).count();
  }

  SoundHostConnection& session_;
  const RawPeer& raw_;
  std::vector<std::uint8_t> statusRequest_;
  std::vector<std::uint8_t> midiFrame_;
  std::size_t statusReplyBytes_ = 0;
  std::vector<std::uint8_t> rawRequest_;
  std::vector<std::uint8_t> rawReply_;
};

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  harness::TempFolder folder;
  // Forked before any thread of this process exists.
  const RawPeer raw(folder / "raw.sock");
  harness::ServiceProcess service(folder, {"--socket", folder / "bench.sock"});
  if (!service.waitForLog("sound host up")) {
    std::fprintf(stderr, "service_bench: the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  SoundHostConnection session = SoundHostConnection::open(folder / "bench.sock");
  ServiceBench bench(session, raw);
  bench.run();
  if (!bench.midiArrived()) {
    std::fprintf(stderr, "service_bench: some MIDI requests never reached the rack.\n");
    return 1;
  }
  return 0;
}
