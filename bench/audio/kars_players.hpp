// SPDX-License-Identifier: ISC
// What the Kars benchmarks share: starting the players, the notes they play
// and the note sender that plays them to jalv through JACK MIDI.
//
// Threads: NoteSender::process on the sender's JACK thread; the rest on the
// benchmark's own thread.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/connection.hpp"

namespace tonewhirl::bench {

constexpr const char* kKarsUri = "http://distrho.sf.net/plugins/Kars";
// How long each player plays the notes.
constexpr double kSeconds = 5;

// Starts a program with its output to /dev/null, stdinFd (when given) as its
// standard input and the variables added to this process's environment.
pid_t spawn(const std::vector<std::string>& arguments, int stdinFd = -1,
            const std::vector<std::string>& extraEnvironment = {});

// What a player needs to have its process callback timed (cycle_meter.cpp)
// into the file at path, from the first note on.
std::vector<std::string> cycleMeterEnvironment(const std::string& path, std::uint64_t firstNote);

// A client of the server the environment names, once the server answers.
jack_client_t* openWhenUp(const char* name);

struct TimedNote {
  std::uint64_t hostTime;
  std::uint8_t bytes[3];
};

// Three-note chords, ten a second for kSeconds from start.
std::vector<TimedNote> chords(std::uint64_t start);

// Sends the notes to jalv's MIDI input at their frames, from JACK's cycle.
struct NoteSender {
  jack_client_t* client;
  jack_port_t* port;
  const std::vector<TimedNote>* notes;  // set while the client is active
  std::atomic<std::size_t> next{0};

  static int process(jack_nframes_t frames, void* self);
  // Plays the notes to the player's MIDI input and its outputs to the device.
  void playTo(const char* player, const std::vector<TimedNote>& playing);
  // Stops, and tells when the player was handed fewer events than it had.
  void stop();
};

// jalv playing Kars as the JACK client "jalv-kars", under the launcher
// given (none, or a profiler and its options). It plays until end().
struct JalvPlayer {
  pid_t pid;
  int keepOpen;  // jalv ends when its standard input does

  static JalvPlayer start(const std::vector<std::string>& launcher, const std::vector<std::string>& environment);
  void end();
};

// A session with the sound host at socket, Kars started in it.
SoundHostConnection startKars(const std::string& socket);
// Posts the chords from firstNote on; how many events they are.
std::size_t postChords(SoundHostConnection& session, std::uint64_t firstNote);
// Tells when the sound host played fewer events than it was sent.
void checkPlayed(SoundHostConnection& session, std::size_t events);

// One figure of both players, a value each turn.
struct Figure {
  const char* name;  // of its RATIO line
  const char* what;
  std::vector<double> ours, theirs;
};

// A private JACK server (dummy backend, 48 kHz, 256 frames) that the players
// started after it reach, with the note sender on it; stopped however the
// run ends.
class BenchServer {
 public:
  BenchServer();
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  NoteSender& sender() { return sender_; }
  // Where the players' files go: a path to add a suffix to.
  const std::string& scratch() const { return scratch_; }

 private:
  pid_t jackd_;
  NoteSender sender_{};
  std::string scratch_;
};

// On a BenchServer: `turns` turns, each player once a turn, alternating
// which goes first; then each figure and its ratio line. Each player
// returns one value per figure; scratch names a path for its files.
void compareInTurns(const char* title, int turns, std::vector<Figure>& figures,
                    const std::function<std::vector<double>(const std::string& scratch)>& soundHost,
                    const std::function<std::vector<double>(NoteSender&, const std::string& scratch)>& jalv);

// Prints each figure's spread on both sides and its ratio lines.
void printFigures(const char* title, const std::vector<Figure>& figures);

// What main() of a benchmark does: runs it and tells a failure.
int runBenchmark(const char* program, const std::function<void()>& run);

}  // namespace tonewhirl::bench
