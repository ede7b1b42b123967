// SPDX-License-Identifier: ISC
// Instructions a cycle of the sound host playing Kars, against jalv (a
// general-purpose LV2 host) playing Kars on the same JACK server (dummy
// backend), for the same notes, each counted by valgrind's callgrind while
// the notes play: the whole process, its real-time thread (JACK's own work
// in it too) and the process callback alone. A count does not swing with the machine as CPU time
// does here: it tells what the render path itself costs, not what cold
// caches and the scheduler add to it.
#include <jack/jack.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/audio/kars_players.hpp"
#include "bench/ratio_line.hpp"
#include "platform/clock/host_clock.hpp"

namespace tonewhirl::bench {
namespace {

using namespace std::chrono_literals;

// The counts hardly differ from one run to the next.
constexpr int kTurns = 2;
// From a player's readiness to its first note.
constexpr auto kSettle = 1s;
// Under valgrind a player starts tens of times slower.
constexpr auto kStartLimit = 120s;

// The cycle meter's wrapper around each player's process callback: the
// thread that calls it is the real-time thread, and each call is a cycle.
constexpr const char* kCallbackWrapper = "timedProcess";

// Children too: the sound host plays each instrument in a process of its own.
std::vector<std::string> callgrind(const std::string& outputs) {
  return {"/usr/bin/valgrind", "--tool=callgrind", "--separate-threads=yes", "--trace-children=yes",
          "--callgrind-out-file=" + outputs + ".%p"};
}

// The player's processes: it and the processes it started.
std::vector<pid_t> playerProcesses(pid_t player) {
  std::vector<pid_t> processes{player};
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(player) + "/task", gone)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) processes.push_back(child);
  }
  return processes;
}

struct Counts {
  double processPerCycle = 0;
  double threadPerCycle = 0;
  double callbackPerCycle = 0;
};

// Counting restarts at the first note and is written out after the last:
// callgrind_control zeroes, then dumps, every thread's counts.
void tellCallgrind(pid_t player, const char* command) {
  const pid_t control = spawn({"/usr/bin/callgrind_control", command, std::to_string(player)});
  waitpid(control, nullptr, 0);
}

// From callgrind's file for one thread: its instructions in all, and the
// calls of the callback wrapper with the instructions spent in them.
struct ThreadFile {
  double instructions = 0;
  double cycles = 0;
  double inCallback = 0;

  explicit ThreadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> names;  // callgrind's "(id)" shorthand
    bool toWrapper = false;
    bool costFollows = false;
    for (std::string line; std::getline(in, line);) {
      if (costFollows) {
        std::istringstream fields(line);
        std::string position;
        double cost = 0;
        fields >> position >> cost;
        inCallback += cost;
        costFollows = false;
      } else if (line.rfind("summary:", 0) == 0) {
        instructions = std::stod(line.substr(8));
      } else if (line.rfind("calls=", 0) == 0 && toWrapper) {
        cycles += std::stod(line.substr(6));
        costFollows = true;
      } else if (line.rfind("cfn=", 0) == 0) {
        toWrapper = nameOf(names, line.substr(4)).find(kCallbackWrapper) != std::string::npos;
      } else if (line.rfind("fn=", 0) == 0) {
        nameOf(names, line.substr(3));
      }
    }
  }

  static std::string nameOf(std::map<std::string, std::string>& names, const std::string& reference) {
    const std::size_t close = reference.find(')');
    if (reference.empty() || reference[0] != '(' || close == std::string::npos) return reference;
    const std::string id = reference.substr(0, close + 1);
    if (close + 1 < reference.size()) names[id] = reference.substr(close + 2);
    return names[id];
  }
};

// The counts of the first dump of each of the player's processes, in which
// the real-time thread is the one that called the wrapper; removes every
// file they left.
Counts readCounts(const std::string& outputs, const std::vector<pid_t>& pids) {
  double processInstructions = 0;
  std::optional<ThreadFile> realTime;
  for (const pid_t pid : pids) {
    const std::string prefix = outputs + "." + std::to_string(pid);
    const std::string firstDump = prefix + ".1-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path())) {
      const std::string path = entry.path().string();
      if (path.rfind(prefix, 0) != 0) continue;
      if (path.rfind(firstDump, 0) == 0) {
        const ThreadFile thread(entry.path());
        processInstructions += thread.instructions;
        if (thread.cycles > 0) realTime = thread;
      }
      std::filesystem::remove(entry.path());
    }
  }
  if (!realTime) throw std::runtime_error("callgrind counted no cycles in " + outputs + ".*");
  return {processInstructions / realTime->cycles, realTime->instructions / realTime->cycles,
          realTime->inCallback / realTime->cycles};
}

template <class Ready>
void waitUntil(Ready ready, const char* what) {
  for (auto waited = 0ms; !ready(); waited += 100ms) {
    if (waited > kStartLimit) throw std::runtime_error(std::string(what) + " did not start under valgrind");
    std::this_thread::sleep_for(100ms);
  }
}

void countWhilePlaying(const std::vector<pid_t>& processes, std::uint64_t firstNote) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
  for (const pid_t process : processes) tellCallgrind(process, "--zero");
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  for (const pid_t process : processes) tellCallgrind(process, "--dump");
}

std::uint64_t firstNoteFromNow() {
  return hostTimeNow() + static_cast<std::uint64_t>(std::chrono::nanoseconds(kSettle).count());
}

Counts soundHostCounts(const std::string& scratch) {
  const std::string socket = scratch + ".sock";
  std::vector<std::string> command = callgrind(scratch);
  for (const char* word : {SOUNDHOST_BINARY, "--socket", socket.c_str(), "--audio", "jack"}) command.emplace_back(word);
  const pid_t service = spawn(command, -1, cycleMeterEnvironment(scratch + ".cycles", 0));
  waitUntil([&] { return std::filesystem::exists(socket); }, "the sound host");
  SoundHostConnection session = startKars(socket);
  const std::uint64_t firstNote = firstNoteFromNow();
  const std::size_t events = postChords(session, firstNote);
  const std::vector<pid_t> processes = playerProcesses(service);
  countWhilePlaying(processes, firstNote);
  checkPlayed(session, events);
  session.close();
  waitpid(service, nullptr, 0);
  std::remove(socket.c_str());
  std::remove((socket + ".lock").c_str());
  std::remove((scratch + ".cycles").c_str());
  return readCounts(scratch, processes);
}

Counts jalvCounts(NoteSender& sender, const std::string& scratch) {
  JalvPlayer jalv = JalvPlayer::start(callgrind(scratch), cycleMeterEnvironment(scratch + ".cycles", 0));
  waitUntil(
      [&] {
        const char** ports = jack_get_ports(sender.client, "jalv-kars:", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        jack_free(ports);
        return ports != nullptr;
      },
      "jalv");
  const std::uint64_t firstNote = firstNoteFromNow();
  const std::vector<TimedNote> notes = chords(firstNote);
  sender.playTo("jalv-kars", notes);
  countWhilePlaying({jalv.pid}, firstNote);
  sender.stop();
  jalv.end();
  std::remove((scratch + ".cycles").c_str());
  return readCounts(scratch, {jalv.pid});
}

void run() {
  std::vector<Figure> figures = {{"kars_process_instr_per_cycle", "whole process", {}, {}},
                                 {"kars_render_thread_instr_per_cycle", "real-time thread", {}, {}},
                                 {"kars_callback_instr_per_cycle", "process callback", {}, {}}};
  const auto values = [](const Counts& c) {
    return std::vector<double>{c.processPerCycle, c.threadPerCycle, c.callbackPerCycle};
  };
  compareInTurns(
      "Kars, instructions a 256-frame cycle (callgrind)", kTurns, figures,
      [&](const std::string& scratch) { return values(soundHostCounts(scratch)); },
      [&](NoteSender& sender, const std::string& scratch) { return values(jalvCounts(sender, scratch)); });
}

}  // namespace
}  // namespace tonewhirl::bench

int main() { return tonewhirl::bench::runBenchmark("kars_instructions_bench", tonewhirl::bench::run); }
