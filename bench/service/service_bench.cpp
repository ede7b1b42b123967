// Round trips and MIDI throughput against a real service process over its
// real socket. Prints the numbers; fails only when MIDI went missing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/connection.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpRoundTrips = 500;
constexpr int kRoundTrips = 20000;
constexpr std::int64_t kMidiRequests = 200000;
// The schedule queue holds 4096 events and nothing plays them without an
// instrument; a stop empties it between windows.
constexpr std::int64_t kMidiWindow = 4000;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

void statusRoundTrips(SoundHostConnection& session) {
  for (int i = 0; i < kWarmUpRoundTrips; ++i) session.request(SoundHostRequest::status());
  std::vector<Clock::duration> times;
  times.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    session.request(SoundHostRequest::status());
    times.push_back(Clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  std::printf("status round trip, %d requests: median %.1f us, 99th percentile %.1f us\n", kRoundTrips,
              microseconds(times[times.size() / 2]), microseconds(times[times.size() * 99 / 100]));
}

bool midiThroughput(SoundHostConnection& session) {
  const SoundHostRequest note = SoundHostRequest::midi({SoundHostEvent{0, {0x90, 60, 100}}});
  Clock::duration pushing{};
  for (std::int64_t sent = 0; sent < kMidiRequests;) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kMidiWindow && sent < kMidiRequests; ++i, ++sent) session.post(note);
    // Answered only after every request before it has been handled.
    session.request(SoundHostRequest::status());
    pushing += Clock::now() - start;
    session.request(SoundHostRequest::stop());
  }
  const std::int64_t received = session.request(SoundHostRequest::status()).status.midiReceived;
  const double seconds = std::chrono::duration<double>(pushing).count();
  std::printf("midi requests of one event from one client: %lld in %.2f s, %.0f requests/s (midiReceived %lld)\n",
              static_cast<long long>(kMidiRequests), seconds, static_cast<double>(kMidiRequests) / seconds,
              static_cast<long long>(received));
  return received == kMidiRequests;
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  harness::TempFolder folder;
  harness::ServiceProcess service(folder, {"--socket", folder / "bench.sock"});
  if (!service.waitForLog("sound host up")) {
    std::fprintf(stderr, "service_bench: the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  SoundHostConnection session = SoundHostConnection::open(folder / "bench.sock");
  statusRoundTrips(session);
  if (!midiThroughput(session)) {
    std::fprintf(stderr, "service_bench: some MIDI requests never reached the rack.\n");
    return 1;
  }
  return 0;
}
