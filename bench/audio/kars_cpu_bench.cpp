// CPU time and memory of the sound host playing Kars against jalv (a
// general-purpose LV2 host) playing Kars on the same JACK server (dummy
// backend), for the same notes at the same times: the whole process and its
// real-time thread alone, in turns that alternate which goes first.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/audio/kars_players.hpp"
#include "bench/ratio_line.hpp"
#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"

namespace tonewhirl::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 6;
// From a player's launch to its first note: time to start and settle.
constexpr auto kLeadIn = 2s;

std::string procPath(pid_t pid, const std::string& thread, const char* file) {
  return "/proc/" + std::to_string(pid) + "/task/" + thread + "/" + file;
}

// CPU time of each of a process's threads so far, in seconds, to the
// nanosecond (the scheduler's own account), by thread id.
std::map<std::string, double> threadSeconds(pid_t pid) {
  std::map<std::string, double> seconds;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double onCpuNs = 0;
    in >> onCpuNs;
    seconds[task.path().filename().string()] = onCpuNs / 1e9;
  }
  return seconds;
}

// Whether the thread runs under a real-time policy: the 41st field of its
// stat, counted after the name in parentheses (which may hold spaces).
bool realTimeThread(pid_t pid, const std::string& thread) {
  std::ifstream in(procPath(pid, thread, "stat"));
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 41 && fields >> field; ++i) {
    if (i == 41) return field == "1" || field == "2";  // SCHED_FIFO, SCHED_RR
  }
  return false;
}

double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // kB
  }
  return 0;
}

struct Usage {
  double processSeconds = 0;
  double renderSeconds = 0;  // the real-time thread alone
  double residentMiB = 0;
  double cycleMicroseconds = 0;  // the process callback, median over cycles
};

// What the process used since `before`, while playing. Its real-time thread
// is the one JACK runs under a real-time policy, or, on a server without
// one, the busiest thread: the one that renders.
Usage usageSince(pid_t pid, const std::map<std::string, double>& before) {
  Usage usage;
  double busiest = -1;
  for (const auto& [thread, seconds] : threadSeconds(pid)) {
    const auto then = before.find(thread);
    const double used = seconds - (then == before.end() ? 0 : then->second);
    usage.processSeconds += used;
    const double rank = used + (realTimeThread(pid, thread) ? 1e6 : 0);  // real-time first
    if (rank > busiest) {
      busiest = rank;
      usage.renderSeconds = used;
    }
  }
  usage.residentMiB = residentMiB(pid);
  return usage;
}

std::uint64_t firstNoteAfterLeadIn() {
  return hostTimeNow() + static_cast<std::uint64_t>(std::chrono::nanoseconds(kLeadIn).count());
}

double medianCycleMicroseconds(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> samples;
  for (double ns; in >> ns;) samples.push_back(ns / 1000);
  std::remove(path.c_str());
  if (samples.empty()) throw std::runtime_error("no cycles were timed in " + path);
  return spreadOf(samples).median;
}

// The sound host alone on the server, while the notes play.
Usage soundHostUsage(const std::string& scratch) {
  const std::string socket = scratch + ".sock";
  const std::string cycles = scratch + ".cycles";
  const std::uint64_t firstNote = firstNoteAfterLeadIn();
  const pid_t service =
      spawn({SOUNDHOST_BINARY, "--socket", socket, "--audio", "jack"}, -1, cycleMeterEnvironment(cycles, firstNote));
  std::this_thread::sleep_for(300ms);
  SoundHostConnection session = startKars(socket);
  if (hostTimeNow() >= firstNote) throw std::runtime_error("Kars took longer than the lead-in to start");
  const std::size_t events = postChords(session, firstNote);
  std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
  const auto before = threadSeconds(service);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 1));
  Usage usage = usageSince(service, before);
  checkPlayed(session, events);
  session.close();
  waitpid(service, nullptr, 0);
  usage.cycleMicroseconds = medianCycleMicroseconds(cycles);
  std::remove(socket.c_str());
  std::remove((socket + ".lock").c_str());
  return usage;
}

// jalv alone on the server, fed the same notes through JACK MIDI.
Usage jalvUsage(NoteSender& sender, const std::string& scratch) {
  const std::string cycles = scratch + ".cycles";
  const std::uint64_t firstNote = firstNoteAfterLeadIn();
  JalvPlayer jalv = JalvPlayer::start({}, cycleMeterEnvironment(cycles, firstNote));
  std::this_thread::sleep_for(1s);
  const std::vector<TimedNote> notes = chords(firstNote);
  sender.playTo("jalv-kars", notes);
  std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
  const auto before = threadSeconds(jalv.pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 1));
  Usage usage = usageSince(jalv.pid, before);
  sender.stop();
  jalv.end();
  usage.cycleMicroseconds = medianCycleMicroseconds(cycles);
  return usage;
}

void run() {
  // One at a time, so that neither pays for the other's wake-ups. Each plays
  // with what it needs on the server: jalv behind the note sender, the sound
  // host alone (its notes come over the socket). A note sender beside the
  // sound host would wake with it at the same priority, and the scheduler
  // would move one of the two to the other processor every cycle, with cold
  // caches.
  std::vector<Figure> figures = {{"kars_cpu_process_s", "CPU, whole process (s)", {}, {}},
                                 {"kars_cpu_render_thread_s", "CPU, real-time thread (s)", {}, {}},
                                 {"kars_rss_mib", "resident memory (MiB)", {}, {}},
                                 {"kars_callback_us", "process callback (us)", {}, {}}};
  const auto values = [](const Usage& u) {
    return std::vector<double>{u.processSeconds, u.renderSeconds, u.residentMiB, u.cycleMicroseconds};
  };
  char title[64];
  std::snprintf(title, sizeof title, "Kars over %.0f s", kSeconds + 1);
  compareInTurns(
      title, kTurns, figures, [&](const std::string& scratch) { return values(soundHostUsage(scratch)); },
      [&](NoteSender& sender, const std::string& scratch) { return values(jalvUsage(sender, scratch)); });
}

}  // namespace
}  // namespace tonewhirl::bench

int main() { return tonewhirl::bench::runBenchmark("kars_cpu_bench", tonewhirl::bench::run); }
