// SPDX-License-Identifier: ISC
// CPU time and memory of the sound host playing Kars against jalv (a
// general-purpose LV2 host) playing Kars on the same JACK server (dummy
// backend), for the same notes: the whole process tree (the service and
// the instrument's process) and its real-time thread alone. Both play at once, the server and both players on one
// processor, so that whatever the machine does to that processor in a round, both players live through it. Rounds
// alternate which player plays first in each cycle: the second finds Kars' code and libjack's warm from the first,
// which made jalv, always second, look 5 to 10 % cheaper.
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/audio/kars_players.hpp"
#include "bench/ratio_line.hpp"
#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"

namespace tonewhirl::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 8;
// From the players' launch to the first note: time for both to start and
// settle.
constexpr auto kLeadIn = 3s;

std::string procPath(pid_t pid, const std::string& thread, const char* file) {
  return "/proc/" + std::to_string(pid) + "/task/" + thread + "/" + file;
}

// The process and all it started, and they started: the sound host plays
// each instrument in a process of its own.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", gone)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child = 0; in >> child;) tree.push_back(child);
    }
  }
  return tree;
}

// A thread of a process of the tree.
struct Thread {
  pid_t process;
  std::string id;
  friend bool operator<(const Thread& a, const Thread& b) {
    return std::tie(a.process, a.id) < std::tie(b.process, b.id);
  }
};

// CPU time of each thread of the tree so far, in seconds, to the
// nanosecond (the scheduler's own account).
std::map<Thread, double> threadSeconds(pid_t root) {
  std::map<Thread, double> seconds;
  for (const pid_t pid : processTree(root)) {
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
      std::ifstream in(task.path() / "schedstat");
      double onCpuNs = 0;
      in >> onCpuNs;
      seconds[{pid, task.path().filename().string()}] = onCpuNs / 1e9;
    }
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

// On one processor the clients that the server wakes at once play by
// priority, then in the order they were woken: the sound host, woken by the
// server, before jalv, woken by the note sender. One step lower in
// priority, the sound host plays after jalv.
void playAfterTheOthers(pid_t root) {
  for (const auto& [thread, seconds] : threadSeconds(root)) {
    if (!realTimeThread(thread.process, thread.id)) continue;
    sched_param priority{};
    const auto tid = static_cast<pid_t>(std::stoi(thread.id));
    if (sched_getparam(tid, &priority) != 0) throw std::runtime_error("can't read the sound host's priority");
    --priority.sched_priority;
    if (sched_setscheduler(tid, SCHED_FIFO, &priority) != 0) {
      throw std::runtime_error("can't lower the sound host's priority");
    }
  }
}

// What the tree's processes take of memory, pages they share counted once:
// the sum of their proportional set sizes.
double proportionalMiB(pid_t root) {
  double kB = 0;
  for (const pid_t pid : processTree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Pss:", 0) == 0) kB += std::stod(line.substr(4));
    }
  }
  return kB / 1024;
}

struct Usage {
  double processSeconds = 0;
  double renderSeconds = 0;  // the real-time thread alone
  double proportionalMiB = 0;
};

// What the tree used since `before`, while playing. Its real-time thread
// is the one JACK runs under a real-time policy, or, on a server without
// one, the busiest thread: the one that renders.
Usage usageSince(pid_t root, const std::map<Thread, double>& before) {
  Usage usage;
  double busiest = -1;
  for (const auto& [thread, seconds] : threadSeconds(root)) {
    const auto then = before.find(thread);
    const double used = seconds - (then == before.end() ? 0 : then->second);
    usage.processSeconds += used;
    const double rank = used + (realTimeThread(thread.process, thread.id) ? 1e6 : 0);  // real-time first
    if (rank > busiest) {
      busiest = rank;
      usage.renderSeconds = used;
    }
  }
  usage.proportionalMiB = proportionalMiB(root);
  return usage;
}

double medianCycleMicroseconds(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> samples;
  for (double ns; in >> ns;) samples.push_back(ns / 1000);
  std::remove(path.c_str());
  if (samples.empty()) throw std::runtime_error("no cycles were timed in " + path);
  return spreadOf(samples).median;
}

// Everything this process starts from now on runs on the last processor it
// may use.
int keepToOneProcessor() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("can't read the processors");
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  if (sched_setaffinity(0, sizeof only, &only) != 0) throw std::runtime_error("can't keep to one processor");
  return cpu;
}

// The sound host, its notes posted over the socket ahead of time.
class SoundHostPlayer {
 public:
  SoundHostPlayer(const std::string& scratch, std::uint64_t firstNote)
      : socket_(scratch + ".sock"),
        cycles_(scratch + ".cycles"),
        pid_(spawn({SOUNDHOST_BINARY, "--socket", socket_, "--audio", "jack"}, -1,
                   cycleMeterEnvironment(cycles_, firstNote))) {
    std::this_thread::sleep_for(300ms);
    session_.emplace(startKars(socket_));
    events_ = postChords(*session_, firstNote);
  }

  pid_t pid() const { return pid_; }

  // Ends the sound host; the median time of its process callback.
  double end() {
    checkPlayed(*session_, events_);
    session_->close();
    waitpid(pid_, nullptr, 0);
    std::remove(socket_.c_str());
    std::remove((socket_ + ".lock").c_str());
    return medianCycleMicroseconds(cycles_);
  }

 private:
  std::string socket_, cycles_;
  pid_t pid_;
  std::optional<SoundHostConnection> session_;
  std::size_t events_ = 0;
};

// jalv, fed the same notes through JACK MIDI by the note sender.
class JalvWithNotes {
 public:
  JalvWithNotes(NoteSender& sender, const std::string& scratch, std::uint64_t firstNote)
      : sender_(sender),
        cycles_(scratch + ".cycles"),
        notes_(chords(firstNote)),
        jalv_(JalvPlayer::start({}, cycleMeterEnvironment(cycles_, firstNote))) {
    std::this_thread::sleep_for(1s);
    sender_.playTo("jalv-kars", notes_);
  }

  pid_t pid() const { return jalv_.pid; }

  double end() {
    sender_.stop();
    jalv_.end();
    return medianCycleMicroseconds(cycles_);
  }

 private:
  NoteSender& sender_;
  std::string cycles_;
  std::vector<TimedNote> notes_;
  JalvPlayer jalv_;
};

// Whether the kernel's memory monitor runs: on a virtual machine its
// sampling passes stall the players now and then (bench/README.md).
bool memoryMonitorRuns() {
  std::error_code error;
  for (const auto& kdamond : std::filesystem::directory_iterator("/sys/kernel/mm/damon/admin/kdamonds", error)) {
    std::ifstream state(kdamond.path() / "state");
    std::string word;
    if (state >> word && word == "on") return true;
  }
  return false;
}

void run() {
  const int cpu = keepToOneProcessor();
  BenchServer server;
  std::vector<Figure> figures = {{"kars_cpu_process_s", "CPU, whole process tree (s)", {}, {}},
                                 {"kars_cpu_render_thread_s", "CPU, real-time thread (s)", {}, {}},
                                 {"kars_pss_mib", "memory, process tree's PSS (MiB)", {}, {}},
                                 {"kars_callback_us", "process callback (us)", {}, {}}};
  const auto keep = [&figures](std::vector<double> Figure::*side, const Usage& u, double callback) {
    const double values[] = {u.processSeconds, u.renderSeconds, u.proportionalMiB, callback};
    for (std::size_t f = 0; f < figures.size(); ++f) (figures[f].*side).push_back(values[f]);
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t firstNote =
        hostTimeNow() + static_cast<std::uint64_t>(std::chrono::nanoseconds(kLeadIn).count());
    std::optional<SoundHostPlayer> ours;
    std::optional<JalvWithNotes> theirs;
    const bool oursFirst = round % 2 == 0;
    if (oursFirst) ours.emplace(server.scratch() + ".soundhost", firstNote);
    theirs.emplace(server.sender(), server.scratch() + ".jalv", firstNote);
    if (!oursFirst) {
      ours.emplace(server.scratch() + ".soundhost", firstNote);
      playAfterTheOthers(ours->pid());
    }
    if (hostTimeNow() >= firstNote) throw std::runtime_error("the players took longer than the lead-in to start");

    std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
    const auto oursBefore = threadSeconds(ours->pid());
    const auto theirsBefore = threadSeconds(theirs->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 1));
    const Usage oursUsed = usageSince(ours->pid(), oursBefore);
    const Usage theirsUsed = usageSince(theirs->pid(), theirsBefore);
    keep(&Figure::ours, oursUsed, ours->end());
    keep(&Figure::theirs, theirsUsed, theirs->end());
    std::printf("  round %d (%s plays first): real-time thread %.4f s against %.4f s = %.3f\n", round + 1,
                oursFirst ? "sound host" : "jalv", oursUsed.renderSeconds, theirsUsed.renderSeconds,
                oursUsed.renderSeconds / theirsUsed.renderSeconds);
  }
  char title[160];
  std::snprintf(title, sizeof title, "Kars over %.0f s, %d rounds, both at once on processor %d, memory monitor %s",
                kSeconds + 1, kRounds, cpu, memoryMonitorRuns() ? "on" : "off");
  printFigures(title, figures);
}

}  // namespace
}  // namespace tonewhirl::bench

int main() { return tonewhirl::bench::runBenchmark("kars_cpu_bench", tonewhirl::bench::run); }
