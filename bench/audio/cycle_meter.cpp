// SPDX-License-Identifier: ISC
// Preloaded into a JACK client (LD_PRELOAD) to time its process callback:
// the wall-clock time of each of the first kCycles calls that begin at or
// after TONEWHIRL_CYCLE_FROM (host clock, CLOCK_MONOTONIC nanoseconds),
// written in nanoseconds one per line to the file named by
// TONEWHIRL_CYCLE_LOG. The bench sets that start to its first note, so that
// each player is timed over the same stretch of the music. The same measure
// for any client, whatever its own threads do; the median over cycles is
// deaf to the odd cycle that the machine, not the client, makes slow.
#include <dlfcn.h>
#include <jack/jack.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kCycles = 1000;

struct Callback {
  JackProcessCallback process;
  void* argument;
};

// The cycles of whichever client of the process runs: a player may open
// a client or two that never play before the one that does.
struct Meter {
  std::atomic<bool> started{false};
  std::uint64_t from = 0;
  std::size_t cycle = 0;
  std::array<std::uint32_t, kCycles> nanoseconds{};
  std::atomic<bool> full{false};
};

Meter meter;

std::uint64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

int timedProcess(jack_nframes_t frames, void* callback) {
  const auto* c = static_cast<const Callback*>(callback);
  const std::uint64_t start = now();
  const int result = c->process(frames, c->argument);
  if (start < meter.from) return result;
  const std::size_t k = meter.cycle++;
  if (k < kCycles) {
    meter.nanoseconds[k] = static_cast<std::uint32_t>(now() - start);
    if (k + 1 == kCycles) {
      meter.full.store(true, std::memory_order_release);
      meter.full.notify_one();  // once in the process's life
    }
  }
  return result;
}

// Off the real-time thread: sleeps until the cycles are in, then writes
// them. It never wakes before: a thread that looked now and then would add
// its own wake-ups to what the bench measures.
void writeWhenFull(const std::string& path) {
  meter.full.wait(false, std::memory_order_acquire);
  if (std::FILE* file = std::fopen(path.c_str(), "w")) {
    for (const std::uint32_t ns : meter.nanoseconds) std::fprintf(file, "%u\n", ns);
    std::fclose(file);
  }
}

}  // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback process, void* argument) {
  using Setter = int (*)(jack_client_t*, JackProcessCallback, void*);
  static const auto next = reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "jack_set_process_callback"));
  const char* path = std::getenv("TONEWHIRL_CYCLE_LOG");
  if (!path || !process) return next(client, process, argument);
  if (!meter.started.exchange(true)) {
    if (const char* from = std::getenv("TONEWHIRL_CYCLE_FROM")) meter.from = std::strtoull(from, nullptr, 10);
    std::thread(writeWhenFull, std::string(path)).detach();
  }
  return next(client, timedProcess, new Callback{process, argument});  // lives as long as the process
}
