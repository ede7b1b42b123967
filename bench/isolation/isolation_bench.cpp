// SPDX-License-Identifier: ISC
// What playing each instrument in a process of its own costs and buys,
// each figure beside a reference measured in the same run, in interleaved
// rounds:
//
// recovery: from killing the process that plays Kars until Kars plays
// again (its first port back on the server), against jalv from its launch
// until its Kars plays, on one private JACK server at 256 frames.
//
// late cycles: the cycles the server reports late (xruns) while the sound
// host plays Kars, notes and all, at 64 frames, with Kars in its own
// process against the same service playing it itself (--in-process), one
// at a time on a server of their own, 100,000 cycles each.
//
// MIDI hand-over: a one-event batch from the service's message thread until
// it is in the schedule queue of the instrument's process (the ring, the
// wake-up, the push on the other side) and what the message thread spends
// on it, against pushing it into the queue in one process.
#include <jack/jack.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_line.hpp"
#include "bench/service/kars_on_jack.hpp"
#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"
#include "platform/isolation/midi_intake.hpp"
#include "platform/isolation/midi_ring_writer.hpp"
#include "platform/isolation/shared_mapping.hpp"
#include "tests/service/dummy_jack_server.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace bench;
using harness::DummyJackServer;
using harness::ServiceProcess;

constexpr int kRecoveryRounds = 15;
constexpr int kLateRounds = 8;  // each way
constexpr std::uint32_t kLatePeriod = 64;
constexpr int kCyclesPerRound = 12'500;
constexpr int kHandOvers = 20'000;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printLine(const char* what, const Spread& ours, const Spread& reference, const char* unit) {
  std::printf("  %-48s min %9.2f %s  median %9.2f %s  (reference: min %9.2f, median %9.2f)\n", what, ours.min, unit,
              ours.median, unit, reference.min, reference.median);
}

SoundHostConnection startKars(harness::TempFolder& folder, std::optional<ServiceProcess>& service,
                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{"--socket", folder / "s.sock", "--audio", "jack"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  service.emplace(folder, arguments, "service.log", BENCH_LV2_PATH);
  if (!service->waitForLog("sound host up")) throw std::runtime_error("the sound host didn't come up");
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Kars";
  const SoundHostReply reply = session.request(SoundHostRequest::start(config));
  if (reply.error || !reply.status.running) throw std::runtime_error("the sound host didn't play Kars");
  return session;
}

void recovery() {
  harness::TempFolder folder;
  DummyJackServer jack(folder, 256);
  jack_client_close(jack.openClient("probe"));
  PortWatch watch;
  std::optional<ServiceProcess> service;
  SoundHostConnection session = startKars(folder, service);
  std::vector<double> ours, jalv;
  for (int round = 0; round < kRecoveryRounds; ++round) {
    const auto ourRound = [&] {
      const pid_t playing = service->instrumentProcess();
      watch.expect(kOurClient);  // the fresh process's first port
      const auto killed = Clock::now();
      kill(playing, SIGKILL);
      ours.push_back(milliseconds(watch.shown() - killed));
      // Three in a row would unload it: a fresh count each round.
      session.request(SoundHostRequest::stop());
      SoundHostConfig config;
      config.plugin = "Kars";
      session.request(SoundHostRequest::start(config));
    };
    if (round % 2 == 0) ourRound();
    jalv.push_back(jalvStart(watch));
    if (round % 2 == 1) ourRound();
  }
  session.close();
  std::printf("From a crash until Kars plays again, one JACK server at 256 frames, %d interleaved rounds:\n",
              kRecoveryRounds);
  printLine("sound host: killed until playing again", spreadOf(ours), spreadOf(jalv), "ms");
  printLine("jalv: launched until playing (reference)", spreadOf(jalv), spreadOf(jalv), "ms");
  printRatio("recovery_vs_jalv_launch_ms", spreadOf(ours), spreadOf(jalv));
}

// Late cycles of one round: Kars playing a note every 100 ms.
double lateCycles(const std::vector<std::string>& extra) {
  harness::TempFolder folder;
  DummyJackServer jack(folder, kLatePeriod);
  jack_client_t* watcher = jack.openClient("xrun-watch");
  std::atomic<int> xruns{0};
  jack_set_xrun_callback(
      watcher,
      [](void* counter) {
        ++*static_cast<std::atomic<int>*>(counter);
        return 0;
      },
      &xruns);
  jack_activate(watcher);
  std::optional<ServiceProcess> service;
  SoundHostConnection session = startKars(folder, service, extra);
  std::this_thread::sleep_for(500ms);  // past the start's own hiccups
  xruns = 0;
  const auto length = std::chrono::duration<double>(kCyclesPerRound * kLatePeriod / 48000.0);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
  for (int note = 0; Clock::now() < end; ++note) {
    const std::uint64_t now = hostTimeNow();
    const auto key = static_cast<std::uint8_t>(48 + note % 24);
    session.post(SoundHostRequest::midi({{now, {0x90, key, 100}}, {now + 80'000'000, {0x80, key, 0}}}));
    std::this_thread::sleep_for(100ms);
  }
  const int counted = xruns.load();
  session.close();
  jack_client_close(watcher);
  return counted;
}

void late() {
  std::vector<double> ours, inProcess;
  for (int round = 0; round < kLateRounds; ++round) {
    if (round % 2 == 0) ours.push_back(lateCycles({}));
    inProcess.push_back(lateCycles({"--in-process"}));
    if (round % 2 == 1) ours.push_back(lateCycles({}));
    std::printf("  round %d: %.0f late cycles in its own process, %.0f in the service's\n", round + 1, ours.back(),
                inProcess.back());
  }
  double oursTotal = 0, inProcessTotal = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    oursTotal += ours[i];
    inProcessTotal += inProcess[i];
  }
  std::printf(
      "Late cycles playing Kars at %u frames, %d rounds of %d cycles each way: %.0f in its own process, "
      "%.0f in the service's\n",
      kLatePeriod, kLateRounds, kCyclesPerRound, oursTotal, inProcessTotal);
  printRatio("late_cycles_64_frames_count", spreadOf(ours), spreadOf(inProcess));
}

// The batch's way across, timed until the other side has pushed it.
void handOver() {
  SharedBlock shared = SharedBlock::create();
  MidiRingWriter writer(shared.block().midi);
  MIDIScheduleQueue across;
  std::atomic<std::uint64_t> pushedAt{0};
  MidiIntake intake(shared.block().midi, {[&](std::span<const MIDIScheduleQueue::Event> batch) {
                                            across.push(batch);
                                            pushedAt.store(hostTimeNow(), std::memory_order_release);
                                          },
                                          [&] { across.clear(); }});
  MIDIScheduleQueue here;
  const MIDIScheduleQueue::Event event{hostTimeNow() + 3600'000'000'000ull, 0x90, 60, 100, 3};
  std::vector<double> acrossUs, writeUs, pushUs;
  for (int i = 0; i < kHandOvers; ++i) {
    if (i % 1000 == 0) {  // never full
      writer.writeClear();
      here.clear();
      while (across.pendingEvents().size() > 0) std::this_thread::sleep_for(1ms);
    }
    pushedAt.store(0);
    const std::uint64_t began = hostTimeNow();
    writer.writeBatch({&event, 1});
    const std::uint64_t written = hostTimeNow();
    while (pushedAt.load(std::memory_order_acquire) == 0) {
    }
    acrossUs.push_back(static_cast<double>(pushedAt.load() - began) / 1000);
    writeUs.push_back(static_cast<double>(written - began) / 1000);
    const std::uint64_t before = hostTimeNow();
    here.push({&event, 1});
    pushUs.push_back(static_cast<double>(hostTimeNow() - before) / 1000);
    std::this_thread::sleep_for(200us);  // the other side asleep again, as between requests
  }
  std::printf("A one-event MIDI batch, %d times, against a push into the queue in one process:\n", kHandOvers);
  printLine("until in the other side's queue", spreadOf(acrossUs), spreadOf(pushUs), "us");
  printLine("what the message thread spends on it", spreadOf(writeUs), spreadOf(pushUs), "us");
  printRatio("midi_hand_over_us", spreadOf(acrossUs), spreadOf(pushUs));
  printRatio("midi_hand_over_writer_us", spreadOf(writeUs), spreadOf(pushUs));
}

}  // namespace
}  // namespace tonewhirl

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, through a pipe too
  try {
    tonewhirl::handOver();
    tonewhirl::recovery();
    tonewhirl::late();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "isolation_bench: %s\n", e.what());
    return 1;
  }
}
