// SPDX-License-Identifier: ISC
#include "bench/audio/kars_players.hpp"

#include <fcntl.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bench/ratio_line.hpp"
#include "platform/clock/host_clock.hpp"

// Launches and feeds the two players that the benches compare, and prints what they measured. A
// BenchServer comes first: it starts a JACK server under a name of its own and opens the note
// client there, which the players started afterwards share. Both players get the same list from
// chords(): the sound host has it posted ahead over its socket, while for jalv NoteSender's
// process callback writes it into JACK MIDI cycle by cycle. A player is started, given its notes,
// left to play, then ended, which also reaps its process.
extern char** environ;

namespace tonewhirl::bench {

// The program is arguments[0], taken as a path without a search of PATH. The child inherits this
// process's environment with the extra entries after it, and its output is discarded. The caller
// owns the returned pid and has to wait for it.
pid_t spawn(const std::vector<std::string>& arguments, int stdinFd, const std::vector<std::string>& extraEnvironment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child is not close-on-exec, so a pipe end opened with O_CLOEXEC
  // still arrives as standard input.
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // These pointers borrow the callers' strings, which need to live only until posix_spawn returns.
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

std::vector<std::string> cycleMeterEnvironment(const std::string& path, std::uint64_t firstNote) {
  // A log left by an earlier run must not be taken for this one's.
  std::remove(path.c_str());
  return {std::string("LD_PRELOAD=") + CYCLE_METER_LIBRARY, "TONEWHIRL_CYCLE_LOG=" + path,
          "TONEWHIRL_CYCLE_FROM=" + std::to_string(firstNote)};
}

// Tries for about five seconds (200 times, 25 ms apart), since a server just spawned takes a while
// to accept clients. JackNoStartServer keeps the library from launching a server itself, and the
// empty error function silences the failed tries.
jack_client_t* openWhenUp(const char* name) {
  jack_set_error_function([](const char*) {});
  for (int i = 0; i < 200; ++i) {
    if (jack_client_t* c = jack_client_open(name, JackNoStartServer, nullptr)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("the JACK server did not come up");
}

// One triad every 100 ms, each held for 80 ms, climbing a semitone a step and starting over after
// twelve. Step 13 begins at start + 1.3 s with notes 49, 53 and 56.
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
  // The callback stops at the first event beyond its cycle, so the list must be in time order; it
  // was built with each note-off right behind its note-on.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const TimedNote& a, const TimedNote& b) { return a.hostTime < b.hostTime; });
  return notes;
}

int NoteSender::process(jack_nframes_t frames, void* self) {
  auto* s = static_cast<NoteSender*>(self);
  void* buffer = jack_port_get_buffer(s->port, frames);
  // JACK wants a MIDI output buffer cleared in every cycle, also when there is nothing to send.
  jack_midi_clear_buffer(buffer);
  if (!s->notes) return 0;
  jack_nframes_t frameTime;
  jack_time_t usecs, nextUsecs;
  float period;
  jack_get_cycle_times(s->client, &frameTime, &usecs, &nextUsecs, &period);
  // Note times are on the host clock and JACK's cycle times on its own, in microseconds; reading
  // both now gives the shift between them.
  const double offset = static_cast<double>(hostTimeNow()) - static_cast<double>(jack_get_time()) * 1000.0;
  const double cycleStart = static_cast<double>(usecs) * 1000.0 + offset;
  const double rate = jack_get_sample_rate(s->client);
  std::size_t i = s->next.load();
  for (; i < s->notes->size(); ++i) {
    // At 48000 Hz a note 2 ms into the cycle falls on frame 96. One at 6 ms gives 288, past a
    // 256-frame cycle, and waits for a later call. A note already late goes out on frame 0.
    const double frame = (static_cast<double>((*s->notes)[i].hostTime) - cycleStart) * rate / 1e9;
    if (frame >= frames) break;
    jack_midi_event_write(buffer, frame < 0 ? 0 : static_cast<jack_nframes_t>(frame), (*s->notes)[i].bytes, 3);
  }
  s->next.store(i);
  return 0;
}

namespace {

// Playing to the device costs a client's real-time thread a few
// microseconds a cycle, and jalv leaves its outputs unconnected: they go
// where the sound host's go, a mono output to both channels.
void connectToPlayback(jack_client_t* client, const std::string& player) {
  const char** outputs = jack_get_ports(client, player.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  const char** playback =
      jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsPhysical);
  // jack_get_ports gives null when nothing matches and otherwise a null-terminated list, so the
  // second entry can be tested for a missing second channel.
  if (!outputs || !playback || !playback[1]) throw std::runtime_error("can't connect " + player + " to the device");
  for (int channel = 0; channel < 2; ++channel) {
    const char* output = outputs[1] ? outputs[channel] : outputs[0];
    if (jack_connect(client, output, playback[channel]) != 0) throw std::runtime_error("can't connect " + player);
  }
  jack_free(outputs);
  jack_free(playback);
}

}  // namespace

// Keeps a pointer to the caller's notes, which must outlive the playing, up to stop(). Notes and
// position are set before activation because the callback may run from then on, and activation
// comes before the connections because JACK connects only the ports of active clients.
void NoteSender::playTo(const char* player, const std::vector<TimedNote>& playing) {
  notes = &playing;
  next.store(0);
  jack_activate(client);
  const std::string prefix = std::string(player) + ":";
  const char** inputs = jack_get_ports(client, prefix.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
  if (!inputs || jack_connect(client, jack_port_name(port), inputs[0]) != 0) {
    throw std::runtime_error(std::string("can't reach ") + player);
  }
  jack_free(inputs);
  connectToPlayback(client, prefix);
}

void NoteSender::stop() {
  if (notes && next.load() != notes->size())
    std::printf("  the player was handed only %zu of %zu events\n", next.load(), notes->size());
  // Once this returns the callback no longer runs, so the notes can be let go.
  jack_deactivate(client);
  notes = nullptr;
}

// The launcher's words go before jalv's own, so that valgrind can run it; an empty launcher starts
// jalv directly. The write end of the pipe stays with the returned player and holds jalv's
// standard input open until end().
JalvPlayer JalvPlayer::start(const std::vector<std::string>& launcher, const std::vector<std::string>& environment) {
  int ends[2];
  // Only jalv holds the read end.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  std::vector<std::string> command = launcher;
  for (const char* word : {"/usr/bin/jalv", "-x", "-n", "jalv-kars", kKarsUri}) command.emplace_back(word);
  const pid_t pid = spawn(command, ends[0], environment);
  close(ends[0]);
  return {pid, ends[1]};
}

void JalvPlayer::end() {
  // Closing the last write end gives jalv end of file on its input, which must come before the
  // wait.
  close(keepOpen);
  waitpid(pid, nullptr, 0);
}

SoundHostConnection startKars(const std::string& socket) {
  SoundHostConnection session = SoundHostConnection::open(socket);
  SoundHostConfig config;
  config.plugin = "falkTX: Kars";
  const SoundHostReply started = session.request(SoundHostRequest::start(config));
  if (started.error || !started.status.running) throw std::runtime_error("Kars didn't start in the sound host");
  return session;
}

std::size_t postChords(SoundHostConnection& session, std::uint64_t firstNote) {
  std::vector<SoundHostEvent> events;
  for (const TimedNote& n : chords(firstNote)) events.push_back({n.hostTime, {n.bytes[0], n.bytes[1], n.bytes[2]}});
  session.post(SoundHostRequest::midi(events));
  return events.size();
}

// A shortfall is only reported: the round's figures still count.
void checkPlayed(SoundHostConnection& session, std::size_t events) {
  const SoundHostStatus status = session.request(SoundHostRequest::status()).status;
  if (status.midiPlayed != static_cast<std::int64_t>(events)) {
    std::printf("  the sound host played only %ld of %zu events\n", static_cast<long>(status.midiPlayed), events);
  }
}

BenchServer::BenchServer() {
  const std::string server = "tonewhirl-bench-" + std::to_string(getpid());
  // Set before any client opens, so that this process and the players it spawns all find this
  // server rather than the default one.
  setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  jackd_ = spawn({"/usr/bin/jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"});
  try {
    jack_client_t* client = openWhenUp("notes");
    sender_.client = client;
    sender_.port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, NoteSender::process, &sender_);
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so the server is ended
    // here.
    kill(jackd_, SIGTERM);
    waitpid(jackd_, nullptr, 0);
    throw;
  }
  scratch_ = "/tmp/" + server;
}

BenchServer::~BenchServer() {
  jack_client_close(sender_.client);
  kill(jackd_, SIGTERM);
  waitpid(jackd_, nullptr, 0);
}

void compareInTurns(const char* title, int turns, std::vector<Figure>& figures,
                    const std::function<std::vector<double>(const std::string& scratch)>& soundHost,
                    const std::function<std::vector<double>(NoteSender&, const std::string& scratch)>& jalv) {
  BenchServer server;
  const auto keep = [&figures](std::vector<double> Figure::*side, const std::vector<double>& values) {
    for (std::size_t f = 0; f < figures.size(); ++f) (figures[f].*side).push_back(values.at(f));
  };
  for (int turn = 0; turn < turns; ++turn) {
    for (int k = 0; k < 2; ++k) {
      // The order flips each turn: sound host then jalv in turn 0, jalv then sound host in turn 1,
      // so neither always has the first place.
      if ((turn + k) % 2 == 0) {
        keep(&Figure::ours, soundHost(server.scratch() + ".soundhost"));
      } else {
        keep(&Figure::theirs, jalv(server.sender(), server.scratch() + ".jalv"));
      }
    }
  }
  char heading[160];
  std::snprintf(heading, sizeof heading, "%s, %d turns each", title, turns);
  printFigures(heading, figures);
}

void printFigures(const char* title, const std::vector<Figure>& figures) {
  std::printf("%s, sound host against jalv:\n", title);
  for (const Figure& f : figures) {
    const Spread o = spreadOf(f.ours), t = spreadOf(f.theirs);
    std::printf("  %-26s sound host min %.5g median %.5g, jalv min %.5g median %.5g\n", f.what, o.min, o.median, t.min,
                t.median);
  }
  for (const Figure& f : figures) printRatio(f.name, spreadOf(f.ours), spreadOf(f.theirs));
}

int runBenchmark(const char* program, const std::function<void()>& run) {
  try {
    run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace tonewhirl::bench
