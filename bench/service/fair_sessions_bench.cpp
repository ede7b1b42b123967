// SPDX-License-Identifier: ISC
// A polling session beside a pipelining one, against a real service over
// its real socket: the poller's status round trip while the neighbour has a
// batch of listings queued, beside the same round trip with the neighbour
// idle, the two measured in turn, round after round. Prints min and median
// of each; fails only when a reply went missing.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "platform/ipc/message_codec.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kWarmUpRoundTrips = 200;
// Round trips with the neighbour idle in each round.
constexpr int kAloneRoundTrips = 200;
// Listings the neighbour sends at once in each round; the poller measures
// for as long as they keep the service busy.
constexpr int kBatch = 100;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

struct Figures {
  double min;
  double median;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2]};
}

double roundTrip(SoundHostConnection& session) {
  const auto start = Clock::now();
  session.request(SoundHostRequest::status());
  return microseconds(Clock::now() - start);
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno != EINTR) return false;
    if (count > 0) sent += static_cast<std::size_t>(count);
  }
  return true;
}

// The replies to one batch, in order; false when one is missing or out of
// place.
bool receiveBatch(SoundHostConnection& session) {
  try {
    for (int i = 0; i < kBatch; ++i) {
      const Frame reply = session.receiveFrame(harness::kPatience);
      if (reply.header.messageId != static_cast<std::uint64_t>(i) + 1 || reply.header.flags != frame_flags::reply)
        return false;
    }
    return true;
  } catch (const ConnectionError&) {
    return false;
  }
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  harness::TempFolder folder;
  harness::ServiceProcess service(folder, {"--socket", folder / "bench.sock"}, "service.log", BENCH_LV2_PATH);
  if (!service.waitForLog("sound host up")) {
    std::fprintf(stderr, "fair_sessions_bench: the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  SoundHostConnection poller = SoundHostConnection::open(folder / "bench.sock");
  SoundHostConnection neighbour = SoundHostConnection::open(folder / "bench.sock");
  for (int i = 0; i < kWarmUpRoundTrips; ++i) roundTrip(poller);

  std::vector<std::uint8_t> batch;
  for (int i = 0; i < kBatch; ++i) {
    const auto frame = encodeFrame(frame_flags::replyWanted, static_cast<std::uint64_t>(i) + 1,
                                   encodeRequestMessage(SoundHostRequest::listInstruments()));
    batch.insert(batch.end(), frame.begin(), frame.end());
  }

  std::vector<double> alone;
  std::vector<double> beside;
  std::vector<double> batchAlone;  // the neighbour's batch with nobody beside it, for scale
  bool complete = true;
  for (int round = 0; round < kRounds && complete; ++round) {
    for (int i = 0; i < kAloneRoundTrips; ++i) alone.push_back(roundTrip(poller));

    const auto start = Clock::now();
    complete = sendAll(neighbour.fd(), batch) && receiveBatch(neighbour);
    batchAlone.push_back(microseconds(Clock::now() - start));

    // The poller while the batch is queued; the neighbour reads its replies
    // on a thread of its own so that they never hold the service up.
    std::atomic<bool> drained = false;
    complete = complete && sendAll(neighbour.fd(), batch);
    std::thread reader([&] {
      complete = complete && receiveBatch(neighbour);
      drained = true;
    });
    while (!drained) beside.push_back(roundTrip(poller));
    reader.join();
  }
  if (!complete) {
    std::fprintf(stderr, "fair_sessions_bench: a reply went missing.\n");
    return 1;
  }

  const Figures quiet = figures(alone);
  const Figures busy = figures(beside);
  const Figures listing = figures(batchAlone);
  std::printf("status round trip, us, %d rounds       %10s %10s %8s\n", kRounds, "min", "median", "samples");
  std::printf("  with the neighbour idle               %10.1f %10.1f %8zu\n", quiet.min, quiet.median, alone.size());
  std::printf("  beside %d pipelined listings         %10.1f %10.1f %8zu\n", kBatch, busy.min, busy.median,
              beside.size());
  std::printf("one listing (the batch alone / %d), us %10.1f %10.1f %8zu\n", kBatch, listing.min / kBatch,
              listing.median / kBatch, batchAlone.size());
  return 0;
}
