// SPDX-License-Identifier: ISC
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
constexpr std::int64_t kMidiEvents = 40000;  // a round's, in requests of one event or of 64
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
    session_.sendFrame(frame_flags::replyWanted, session_.nextMessageId(), statusRequest_);
    statusReplyBytes_ = kFrameHeaderSize + session_.receiveFrame(std::chrono::seconds(10)).payload.size();
    rawRequest_.resize(kFrameHeaderSize + statusRequest_.size());
    rawReply_.resize(statusReplyBytes_);
  }

  void run() {
    Figures statusMedian, statusTail, rawMedian, rawTail;
    const int statusFd = raw_.connect({static_cast<std::uint32_t>(kFrameHeaderSize + statusRequest_.size()),
                                       static_cast<std::uint32_t>(statusReplyBytes_), 1});
    for (MidiFlood& flood : midiFloods_) {
      flood.rawFd = raw_.connect({static_cast<std::uint32_t>(flood.frame.size()),
                                  static_cast<std::uint32_t>(statusReplyBytes_), flood.windowRequests()});
    }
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
          for (MidiFlood& flood : midiFloods_) flood.service.push_back(serviceMidiRate(flood));
        } else {
          const auto [median, tail] = percentiles(kRoundTrips, [&] { rawRoundTrip(statusFd); });
          rawMedian.push_back(median);
          rawTail.push_back(tail);
          for (MidiFlood& flood : midiFloods_) flood.raw.push_back(rawMessageRate(flood));
        }
      }
    }
    ::close(statusFd);
    for (const MidiFlood& flood : midiFloods_) ::close(flood.rawFd);
    std::printf(
        "%d interleaved rounds; status: %d round trips a round (%zu bytes out, %zu back); "
        "midi: up to %lld events a round in requests of 1 event (%zu bytes each) and of 64 (%zu bytes)\n",
        kRounds, kRoundTrips, kFrameHeaderSize + statusRequest_.size(), statusReplyBytes_,
        static_cast<long long>(kMidiEvents), midiFloods_[0].frame.size(), midiFloods_[1].frame.size());
    bench::printRatio("status_round_trip_p50_us", bench::spreadOf(statusMedian), bench::spreadOf(rawMedian));
    bench::printRatio("status_round_trip_p99_us", bench::spreadOf(statusTail), bench::spreadOf(rawTail));
    bench::printRatio("midi_one_event_messages_per_s", bench::spreadOf(midiFloods_[0].service),
                      bench::spreadOf(midiFloods_[0].raw));
    bench::printRatio("midi_64_events_events_per_s", bench::spreadOf(midiFloods_[1].service),
                      bench::spreadOf(midiFloods_[1].raw));
  }

  bool midiArrived() {
    std::int64_t events = 0;
    for (const MidiFlood& flood : midiFloods_) events += flood.requests() * flood.events * kRounds;
    return session_.request(SoundHostRequest::status()).status.midiReceived == events;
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

  // A round's MIDI in requests of `events` each, sent by windows that the
  // schedule queue holds; rates count requests of one event, events of more.
  struct MidiFlood {
    int events;
    std::vector<std::uint8_t> frame = midiFrame(events);
    int rawFd = -1;
    Figures service = {}, raw = {};

    std::uint32_t windowRequests() const { return static_cast<std::uint32_t>(kMidiWindow / events); }
    // Whole windows: the raw peer answers each full one.
    std::int64_t requests() const { return kMidiEvents / events / windowRequests() * windowRequests(); }
  };

  static std::vector<std::uint8_t> midiFrame(int events) {
    std::vector<SoundHostEvent> list;
    list.reserve(static_cast<std::size_t>(events));
    for (int i = 0; i < events; ++i) list.push_back({0, {0x90, static_cast<std::uint8_t>(36 + i), 100}});
    return encodeFrame(0, 0, encodeRequestMessage(SoundHostRequest::midi(std::move(list))));
  }

  // Frames encoded ahead, sent as they are; each window ends in a status,
  // answered once every request before it has been handled.
  double serviceMidiRate(const MidiFlood& flood) {
    Clock::duration pushing{};
    for (std::int64_t sent = 0; sent < flood.requests();) {
      const auto start = Clock::now();
      for (std::int64_t i = 0; i < flood.windowRequests() && sent < flood.requests(); ++i, ++sent)
        sendAll(session_.fd(), flood.frame.data(), flood.frame.size());
      serviceStatus();
      pushing += Clock::now() - start;
      session_.request(SoundHostRequest::stop());
    }
    return static_cast<double>(flood.requests() * flood.events) / std::chrono::duration<double>(pushing).count();
  }

  double rawMessageRate(const MidiFlood& flood) {
    const auto start = Clock::now();
    for (std::int64_t sent = 0; sent < flood.requests();) {
      for (std::int64_t i = 0; i < flood.windowRequests() && sent < flood.requests(); ++i, ++sent)
        sendAll(flood.rawFd, flood.frame.data(), flood.frame.size());
      receiveAll(flood.rawFd, rawReply_.data(), rawReply_.size());
    }
    return static_cast<double>(flood.requests() * flood.events) /
           std::chrono::duration<double>(Clock::now() - start).count();
  }

  SoundHostConnection& session_;
  const RawPeer& raw_;
  std::vector<std::uint8_t> statusRequest_;
  MidiFlood midiFloods_[2] = {{1}, {64}};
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
