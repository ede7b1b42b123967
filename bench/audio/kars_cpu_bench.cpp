// CPU time and memory of the sound host playing Kars against jalv (a
// general-purpose LV2 host) playing Kars on the same JACK server (dummy
// backend), for the same notes at the same times: the whole process and its
// real-time thread alone, in turns that alternate which goes first.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_line.hpp"
#include "client/connection.hpp"
#include "platform/clock/host_clock.hpp"

extern char** environ;

namespace tonewhirl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKarsUri = "http://distrho.sf.net/plugins/Kars";
constexpr double kSeconds = 5;
constexpr int kTurns = 6;
// From a player's launch to its first note: time to start and settle.
constexpr auto kLeadIn = 2s;

pid_t spawn(const std::vector<std::string>& arguments, int stdinFd = -1,
            const std::vector<std::string>& extraEnvironment = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : extraEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("can't start " + arguments[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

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

// What a player needs to have its process callback timed (cycle_meter.cpp)
// into the file at path, from the first note on.
std::vector<std::string> cycleMeterEnvironment(const std::string& path, std::uint64_t firstNote) {
  std::remove(path.c_str());
  return {std::string("LD_PRELOAD=") + CYCLE_METER_LIBRARY, "TONEWHIRL_CYCLE_LOG=" + path,
          "TONEWHIRL_CYCLE_FROM=" + std::to_string(firstNote)};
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
  return bench::spreadOf(samples).median;
}

jack_client_t* openWhenUp(const char* name) {
  jack_set_error_function([](const char*) {});
  for (int i = 0; i < 200; ++i) {
    if (jack_client_t* c = jack_client_open(name, JackNoStartServer, nullptr)) return c;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("the JACK server did not come up");
}

struct TimedNote {
  std::uint64_t hostTime;
  std::uint8_t bytes[3];
};

// Sends the notes to jalv's MIDI input at their frames, from JACK's cycle.
struct NoteSender {
  jack_client_t* client;
  jack_port_t* port;
  const std::vector<TimedNote>* notes;  // set while the client is active
  std::atomic<std::size_t> next{0};

  static int process(jack_nframes_t frames, void* self) {
    auto* s = static_cast<NoteSender*>(self);
    void* buffer = jack_port_get_buffer(s->port, frames);
    jack_midi_clear_buffer(buffer);
    if (!s->notes) return 0;
    jack_nframes_t frameTime;
    jack_time_t usecs, nextUsecs;
    float period;
    jack_get_cycle_times(s->client, &frameTime, &usecs, &nextUsecs, &period);
    const double offset = static_cast<double>(hostTimeNow()) - static_cast<double>(jack_get_time()) * 1000.0;
    const double cycleStart = static_cast<double>(usecs) * 1000.0 + offset;
    const double rate = jack_get_sample_rate(s->client);
    std::size_t i = s->next.load();
    for (; i < s->notes->size(); ++i) {
      const double frame = (static_cast<double>((*s->notes)[i].hostTime) - cycleStart) * rate / 1e9;
      if (frame >= frames) break;
      jack_midi_event_write(buffer, frame < 0 ? 0 : static_cast<jack_nframes_t>(frame), (*s->notes)[i].bytes, 3);
    }
    s->next.store(i);
    return 0;
  }
};

// Playing to the device costs a client's real-time thread a few
// microseconds a cycle, and jalv leaves its outputs unconnected: they go
// where the sound host's go, a mono output to both channels.
void connectToPlayback(jack_client_t* client, const char* player) {
  const char** outputs = jack_get_ports(client, player, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  const char** playback =
      jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsPhysical);
  if (!outputs || !playback || !playback[1]) throw std::runtime_error("can't connect jalv to the device");
  for (int channel = 0; channel < 2; ++channel) {
    const char* output = outputs[1] ? outputs[channel] : outputs[0];
    if (jack_connect(client, output, playback[channel]) != 0) throw std::runtime_error("can't connect jalv");
  }
  jack_free(outputs);
  jack_free(playback);
}

std::vector<TimedNote> chords(std::uint64_t start) {
  std::vector<TimedNote> notes;
  for (int step = 0; step < kSeconds * 10; ++step) {
    const std::uint64_t on = start + static_cast<std::uint64_t>(step) * 100'000'000;
    for (std::uint8_t interval : {0, 4, 7}) {
      const auto note = static_cast<std::uint8_t>(48 + step % 12 + interval);
      notes.push_back({on, {0x90, note, 100}});
      notes.push_back({on + 80'000'000, {0x80, note, 0}});
    }
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const TimedNote& a, const TimedNote& b) { return a.hostTime < b.hostTime; });
  return notes;
}

// The sound host alone on the server, while the notes play.
Usage soundHostUsage(const std::string& socket) {
  const std::string cycles = socket + ".cycles";
  const std::uint64_t firstNote = firstNoteAfterLeadIn();
  const pid_t service =
      spawn({SOUNDHOST_BINARY, "--socket", socket, "--audio", "jack"}, -1, cycleMeterEnvironment(cycles, firstNote));
  std::this_thread::sleep_for(300ms);
  SoundHostConnection session = SoundHostConnection::open(socket);
  SoundHostConfig config;
  config.plugin = "falkTX: Kars";
  const SoundHostReply started = session.request(SoundHostRequest::start(config));
  if (started.error || !started.status.running) throw std::runtime_error("Kars didn't start in the sound host");
  if (hostTimeNow() >= firstNote) throw std::runtime_error("Kars took longer than the lead-in to start");

  std::vector<SoundHostEvent> events;
  for (const TimedNote& n : chords(firstNote)) events.push_back({n.hostTime, {n.bytes[0], n.bytes[1], n.bytes[2]}});
  session.post(SoundHostRequest::midi(events));
  std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
  const auto before = threadSeconds(service);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 1));
  Usage usage = usageSince(service, before);
  const SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  if (status.midiPlayed != static_cast<std::int64_t>(events.size())) {
    std::printf("  the sound host played only %ld of %zu events\n", static_cast<long>(status.midiPlayed),
                events.size());
  }
  session.close();
  waitpid(service, nullptr, 0);
  usage.cycleMicroseconds = medianCycleMicroseconds(cycles);
  std::remove(socket.c_str());
  std::remove((socket + ".lock").c_str());
  return usage;
}

// jalv alone on the server, fed the same notes through JACK MIDI.
Usage jalvUsage(NoteSender& sender, const std::string& cycles) {
  int keepOpen[2];
  // jalv ends when its standard input does; only it holds the read end.
  if (pipe2(keepOpen, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const std::uint64_t firstNote = firstNoteAfterLeadIn();
  const pid_t jalv = spawn({"/usr/bin/jalv", "-x", "-n", "jalv-kars", kKarsUri}, keepOpen[0],
                           cycleMeterEnvironment(cycles, firstNote));
  close(keepOpen[0]);
  std::this_thread::sleep_for(1s);

  const std::vector<TimedNote> notes = chords(firstNote);
  sender.notes = &notes;
  sender.next.store(0);
  jack_activate(sender.client);
  const char** inputs = jack_get_ports(sender.client, "jalv-kars:", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
  if (!inputs || jack_connect(sender.client, jack_port_name(sender.port), inputs[0]) != 0) {
    throw std::runtime_error("can't reach jalv");
  }
  jack_free(inputs);
  connectToPlayback(sender.client, "jalv-kars:");
  std::this_thread::sleep_for(std::chrono::nanoseconds(firstNote - hostTimeNow()));
  const auto before = threadSeconds(jalv);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds + 1));
  Usage usage = usageSince(jalv, before);
  if (sender.next.load() != notes.size())
    std::printf("  jalv was handed only %zu of %zu events\n", sender.next.load(), notes.size());
  jack_deactivate(sender.client);
  sender.notes = nullptr;
  close(keepOpen[1]);
  waitpid(jalv, nullptr, 0);
  usage.cycleMicroseconds = medianCycleMicroseconds(cycles);
  return usage;
}

// Stopped however the run ends, so that a failed run leaves no server behind.
struct Server {
  pid_t pid;
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

int run() {
  const std::string server = "tonewhirl-bench-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  const Server jackd{spawn({"/usr/bin/jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"})};
  jack_client_t* client = openWhenUp("notes");
  NoteSender sender{client, jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0), nullptr};
  jack_set_process_callback(client, NoteSender::process, &sender);

  // One at a time, so that neither pays for the other's wake-ups; in turns
  // that alternate which goes first. Each plays with what it needs on the
  // server: jalv behind the note sender, the sound host alone (its notes
  // come over the socket). A note sender beside the sound host would wake
  // with it at the same priority, and the scheduler would move one of the
  // two to the other processor every cycle, with cold caches.
  std::vector<double> ours[4], theirs[4];
  const auto keep = [](std::vector<double>* into, const Usage& u) {
    into[0].push_back(u.processSeconds);
    into[1].push_back(u.renderSeconds);
    into[2].push_back(u.residentMiB);
    into[3].push_back(u.cycleMicroseconds);
  };
  for (int turn = 0; turn < kTurns; ++turn) {
    for (int k = 0; k < 2; ++k) {
      if ((turn + k) % 2 == 0) {
        keep(ours, soundHostUsage("/tmp/" + server + ".sock"));
      } else {
        keep(theirs, jalvUsage(sender, "/tmp/" + server + ".jalv.cycles"));
      }
    }
  }
  const char* names[4] = {"kars_cpu_process_s", "kars_cpu_render_thread_s", "kars_rss_mib", "kars_callback_us"};
  const char* what[4] = {"CPU, whole process (s)", "CPU, real-time thread (s)", "resident memory (MiB)",
                         "process callback (us)"};
  std::printf("Kars over %.0f s, %d turns each, sound host against jalv:\n", kSeconds + 1, kTurns);
  for (int f = 0; f < 4; ++f) {
    const bench::Spread o = bench::spreadOf(ours[f]), t = bench::spreadOf(theirs[f]);
    std::printf("  %-26s sound host min %.3f median %.3f, jalv min %.3f median %.3f\n", what[f], o.min, o.median, t.min,
                t.median);
  }
  for (int f = 0; f < 4; ++f) bench::printRatio(names[f], bench::spreadOf(ours[f]), bench::spreadOf(theirs[f]));

  jack_client_close(client);
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main() {
  try {
    return tonewhirl::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kars_cpu_bench: %s\n", e.what());
    return 1;
  }
}
