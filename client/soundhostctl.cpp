// SPDX-License-Identifier: ISC
// soundhostctl: drives the sound host from a terminal or a script.
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <csignal>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/command_error.hpp"
#include "client/command_usage.hpp"
#include "client/connection.hpp"
#include "client/file_bytes.hpp"
#include "client/line_editor.hpp"
#include "client/live_command.hpp"
#include "client/midi_file.hpp"
#include "client/midi_player.hpp"
#include "client/nearest_names.hpp"
#include "client/status_text.hpp"
#include "client/timed_midi.hpp"
#include "client/user_path.hpp"
#include "platform/audio/jack_devices.hpp"
#include "platform/ipc/socket_path.hpp"

namespace tonewhirl {
namespace {

constexpr const char* kServiceProgram = "tonewhirl-soundhost";
// The full name: the service picks the first instrument whose name holds the
// text, and "Whirl" alone also fits every other Tonewhirl instrument.
constexpr const char* kDefaultInstrument = "Tonewhirl: Whirl";
// The shell's status for a program ended by Ctrl-C.
constexpr int kInterruptedStatus = 128 + SIGINT;
constexpr auto kLaunchTimeout = std::chrono::seconds(10);
// Time for the last note-off to pass the output before the session ends
// (the service stops with it).
constexpr auto kPlayOutMargin = std::chrono::milliseconds(250);

// A start on its own: the service stops with the last session.
constexpr const char* kSessionEnds =
    "The instrument plays only while a session is open, and this one ends now. To keep it playing, use "
    "soundhostctl shell, or play it from a MIDI keyboard with soundhostctl live NAME.\n";
constexpr const char* kNothingLoaded = "Nothing is loaded; start an instrument first.";

// Time for the service to build the editor window before we look for a problem.
constexpr auto kEditorWait = std::chrono::milliseconds(500);

constexpr const char* kPrompt = "soundhost> ";

// A play ended by Ctrl-C, after it silenced and stopped the instrument.
class Interrupted : public std::exception {};

// A signal handler may store to a volatile sig_atomic_t while the program reads it; an ordinary
// variable gives no such promise.
volatile std::sig_atomic_t interruptCaught = 0;

extern "C" void catchInterrupt(int) { interruptCaught = 1; }

// While this lives, Ctrl-C only sets a flag, so that a play can silence the
// instrument before the program ends.
class InterruptCatcher {
 public:
  // The flag is cleared before the handler goes in, so an interrupt left from an earlier play
  // can't end this one at once. sa_flags stays zero: without SA_RESTART, Ctrl-C may make a
  // blocking system call return early with EINTR.
  InterruptCatcher() {
    interruptCaught = 0;
    struct sigaction action {};
    action.sa_handler = catchInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  // Puts back whatever handled SIGINT before, so outside a play Ctrl-C acts as it did.
  ~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }
  // A copy would restore the old handler a second time, perhaps while another catcher is in use.
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  bool caught() const { return interruptCaught != 0; }

 private:
  struct sigaction previous_ {};
};

// Parses a command's options out of words (words[0] is the command) and
// returns the words left over.
std::vector<std::string> parseOptions(const std::vector<std::string>& words, GOptionEntry* entries) {
  g_autoptr(GStrvBuilder) builder = g_strv_builder_new();
  for (const std::string& word : words) g_strv_builder_add(builder, word.c_str());
  g_auto(GStrv) args = g_strv_builder_end(builder);
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse_strv(context, &args, &error)) throw usageError(words[0] + ": " + error->message + ".");
  return std::vector<std::string>(args + 1, args + g_strv_length(args));
}

// One zeroed entry is the end mark GLib reads up to. It is static because the pointer outlives the
// call.
GOptionEntry* noOptions() {
  static GOptionEntry none[] = {{}};
  return none;
}

// Exactly count words after the options, else the command's usage.
void expectWords(const std::vector<std::string>& rest, std::size_t count, const std::string& command) {
  if (rest.size() != count) throw usageError(usageLine(command));
}

// The text must not be empty, as its first character is read at once; noteNumber sees to that. Bb2
// becomes 11 for B, 10 after the flat, then (2 + 1) * 12 + 10 = 46. The result may lie outside 0
// to 127, which noteNumber checks.
std::optional<int> noteFromName(const std::string& text) {
  static constexpr int kPitchClass[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (letter < 'A' || letter > 'G') return std::nullopt;
  std::size_t at = 1;
  int pitch = kPitchClass[letter - 'A'];
  // Looks at the second character alone, so in "bb2" the first b is the letter and the second the
  // flat. The pitch may leave the octave: Cb4 gives -1 here and 59 in the end, the B below middle
  // C.
  if (at < text.size() && (text[at] == '#' || text[at] == 'b')) pitch += text[at++] == '#' ? 1 : -1;
  try {
    std::size_t used = 0;
    // stoi takes a sign, so C-1 is note 0. It stops at the first character that doesn't fit, and
    // the check on used then refuses text such as "C4x".
    const int octave = std::stoi(text.substr(at), &used);
    if (at + used != text.size()) return std::nullopt;
    return (octave + 1) * 12 + pitch;  // C4 is 60
  } catch (const std::logic_error&) {
    // stoi throws invalid_argument when no number follows, as in "C", and out_of_range for one too
    // big for an int; both are logic errors.
    return std::nullopt;
  }
}

// A MIDI note number, or a name such as C4, F#3 or Bb2.
int noteNumber(const std::string& text) {
  std::optional<int> note;
  // Text that starts with a digit has to be a plain number. The limit of three digits keeps stoi
  // within its range, and anything else, such as "60x" or "1234", becomes -1 and fails the check
  // below.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    note = text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 3 ? std::stoi(text) : -1;
  else if (!text.empty())
    note = noteFromName(text);
  // Empty text leaves note unset and is refused here as well. Names meet the same limits: G9 is
  // 127 and passes, G#9 is 128 and doesn't.
  if (!note || *note < 0 || *note > 127)
    throw usageError("\"" + text + "\" is not a note; give 0 to 127 or a name such as C4 or F#3.");
  return *note;
}

// Both ends belong to the range. The sentence prints them as whole numbers, so give whole bounds:
// 0.5 would read as 0.
void requireRange(const char* what, double value, double low, double high) {
  if (value < low || value > high)
    throw usageError(std::string(what) + " must be between " + std::to_string(static_cast<int>(low)) + " and " +
                     std::to_string(static_cast<int>(high)) + ".");
}

// Runs commands over one session, opened when the first command needs it.
class Console {
 public:
  using Opener = std::function<SoundHostConnection()>;

  // terminal: out is a terminal, where a play's status line is rewritten in
  // place; inShell: the commands come from the shell, one session for all.
  Console(Opener open, std::ostream& out, bool terminal, bool inShell)
      : open_(std::move(open)), out_(out), terminal_(terminal), inShell_(inShell) {}

  // One command as words, e.g. {"start", "Kars", "--level", "0.5"}, that
  // takenCommand() found.
  void run(const std::vector<std::string>& words) {
    const std::string& command = words.at(0);
    if (command == "status") return status(words);
    if (command == "list") return list(words);
    if (command == "devices") return devices(words);
    if (command == "start") return start(words);
    if (command == "stop") return simple(words, SoundHostRequest::stop());
    if (command == "panic") return simple(words, SoundHostRequest::panic());
    if (command == "editor") return editor(words);
    if (command == "note") return note(words);
    if (command == "save") return save(words);
    if (command == "load") return load(words);
    if (command == "play") return play(words);
    if (command == "sleep") return sleep(words);
    throw std::logic_error("the usage table names a command with no code: " + command);
  }

  // Opens the session if none is open yet. A reply without a list counts as no instruments.
  std::vector<std::string> installedNames() {
    return ask(SoundHostRequest::listInstruments()).instruments.value_or(std::vector<std::string>{});
  }

  // Keeps the session until the notes sent so far have played.
  void finish() {
    // A lastEventTime_ of 0 means that no note was sent, and nothing is waited for. Comparing
    // before subtracting keeps the unsigned difference from wrapping when the last note-off has
    // passed; the margin is waited out even then.
    const std::uint64_t now = hostTimeNow();
    if (lastEventTime_ > now) std::this_thread::sleep_for(std::chrono::nanoseconds(lastEventTime_ - now));
    if (lastEventTime_ > 0) std::this_thread::sleep_for(kPlayOutMargin);
  }

 private:
  // The session opens at first use, after a command's words were checked, so a usage error,
  // devices and sleep don't start a service. If opening throws, the next call tries again.
  SoundHostConnection& session() {
    if (!connection_) connection_.emplace(open_());
    return *connection_;
  }

  // Turns a refusal into an exception, so callers go on only with a reply that holds no error.
  SoundHostReply ask(const SoundHostRequest& request) {
    SoundHostReply reply = session().request(request);
    if (reply.error) throw CommandError(ExitStatus::failed, *reply.error);
    return reply;
  }

  // A name that matches nothing gets the nearest installed names after the
  // service's own words.
  SoundHostStatus startInstrument(const SoundHostConfig& config) {
    // Uses request rather than ask, because the service's sentence is to be extended before it is
    // thrown.
    SoundHostReply reply = session().request(SoundHostRequest::start(config));
    if (!reply.error) return reply.status;
    // This runs after a refusal of any kind. When an installed name does hold the text,
    // nearestNames gives nothing and the service's words stand alone. If asking for the names
    // fails, that error is thrown instead.
    const std::vector<std::string> nearest = nearestNames(config.plugin, installedNames());
    std::string text = *reply.error;
    // One name reads: Did you mean "A"? Two read "A" or "B"? and three "A", "B" or "C"? The first
    // name takes the opening words even when it is also the last.
    for (std::size_t i = 0; i < nearest.size(); ++i)
      text += (i == 0 ? " Did you mean \"" : i + 1 == nearest.size() ? " or \"" : ", \"") + nearest[i] + "\"";
    if (!nearest.empty()) text += "?";
    throw CommandError(ExitStatus::failed, text);
  }

  void status(const std::vector<std::string>& words) {
    expectWords(parseOptions(words, noOptions()), 0, words[0]);
    out_ << describeStatus(ask(SoundHostRequest::status()).status);
  }

  void list(const std::vector<std::string>& words) {
    expectWords(parseOptions(words, noOptions()), 0, words[0]);
    const std::vector<std::string> names = installedNames();
    if (names.empty()) out_ << "No instruments are installed.\n";
    for (const std::string& name : names) out_ << name << "\n";
  }

  // Read from the JACK server itself: the service needn't run for this.
  void devices(const std::vector<std::string>& words) {
    expectWords(parseOptions(words, noOptions()), 0, words[0]);
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const std::unique_ptr<jack_client_t, decltype(&jack_client_close)> client(
        jack_client_open("soundhostctl", JackNoStartServer, nullptr), jack_client_close);
    if (!client) {
      out_ << "No JACK sound server is running, so the sound host plays on its own silent output; start one (or "
              "PipeWire) to choose a device.\n";
      return;
    }
    const std::vector<JackDevice> found = listJackDevices(client.get());
    if (found.empty()) out_ << "The JACK server has no output devices.\n";
    std::size_t width = std::string("UID").size();
    for (const JackDevice& d : found) width = std::max(width, d.uid.size());
    if (!found.empty())
      out_ << std::left << std::setw(static_cast<int>(width) + 2) << "UID"
           << "CHANNELS  NAME\n";
    for (const JackDevice& d : found) {
      out_ << std::left << std::setw(static_cast<int>(width) + 2) << d.uid << std::setw(10) << d.ports.size() << d.name
           << "\n";
    }
  }

  void start(const std::vector<std::string>& words) {
    g_autofree gchar* device = nullptr;
    gint channel = -1;
    SoundHostConfig config;
    GOptionEntry entries[] = {
        {"device", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &device, nullptr, nullptr},
        {"channel", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &channel, nullptr, nullptr},
        {"level", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_DOUBLE, &config.level, nullptr, nullptr},
        {"offset", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_DOUBLE, &config.offsetSeconds, nullptr, nullptr},
        {},
    };
    const std::vector<std::string> rest = parseOptions(words, entries);
    expectWords(rest, 1, words[0]);
    config.plugin = rest[0];
    if (device) config.outputDeviceUID = device;
    if (channel >= 0) config.outputChannel = channel;
    const SoundHostStatus status = startInstrument(config);
    out_ << describeStatus(status);
    // A problem beside an instrument that plays is a notice, in the status above.
    if (!status.running) throw CommandError(ExitStatus::notPlaying, "The instrument is loaded but not playing.");
    if (!inShell_) std::cerr << kSessionEnds;
  }

  void simple(const std::vector<std::string>& words, const SoundHostRequest& request) {
    expectWords(parseOptions(words, noOptions()), 0, words[0]);
    out_ << describeStatus(ask(request).status);
  }

  // The window comes a moment after the reply; so does the word that there
  // is none.
  void editor(const std::vector<std::string>& words) {
    expectWords(parseOptions(words, noOptions()), 0, words[0]);
    if (!ask(SoundHostRequest::showEditor()).status.loaded) throw CommandError(ExitStatus::notPlaying, kNothingLoaded);
    std::this_thread::sleep_for(kEditorWait);
    const SoundHostStatus after = ask(SoundHostRequest::status()).status;
    if (after.problem) throw CommandError(ExitStatus::failed, *after.problem);
    out_ << "The editor of " << after.pluginName.value_or("the instrument") << " is open.\n";
  }

  void note(const std::vector<std::string>& words) {
    gint velocity = 100;
    gint channel = 1;
    double length = 0.5;
    GOptionEntry entries[] = {
        {"velocity", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &velocity, nullptr, nullptr},
        {"length", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_DOUBLE, &length, nullptr, nullptr},
        {"channel", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_INT, &channel, nullptr, nullptr},
        {},
    };
    const std::vector<std::string> rest = parseOptions(words, entries);
    expectWords(rest, 1, words[0]);
    const auto key = static_cast<std::uint8_t>(noteNumber(rest[0]));
    requireRange("The velocity", velocity, 1, 127);
    requireRange("The channel", channel, 1, 16);
    requireRange("The length in seconds", length, 0, 60);
    if (!ask(SoundHostRequest::status()).status.loaded) throw CommandError(ExitStatus::notPlaying, kNothingLoaded);
    const auto status = static_cast<std::uint8_t>(channel - 1);
    const TimedMidi messages[] = {
        {0, {static_cast<std::uint8_t>(0x90 | status), key, static_cast<std::uint8_t>(velocity)}},
        {length, {static_cast<std::uint8_t>(0x80 | status), key, 0}},
    };
    std::vector<SoundHostEvent> events = scheduledAt(hostTimeNow(), messages);
    lastEventTime_ = std::max(lastEventTime_, events.back().hostTime);
    session().post(SoundHostRequest::midi(std::move(events)));
  }

  void save(const std::vector<std::string>& words) {
    const std::vector<std::string> rest = parseOptions(words, noOptions());
    expectWords(rest, 1, words[0]);
    const std::string path = absoluteUserPath(rest[0]);
    const SoundHostReply reply = ask(SoundHostRequest::captureState());
    if (!reply.state) throw CommandError(ExitStatus::failed, "The sound host answered without the sound.");
    writeFileNamed(path, *reply.state);
    out_ << "Saved the sound of " << reply.status.pluginName.value_or("the instrument") << " to " << path << " ("
         << reply.state->size() << " bytes).\n";
  }

  void load(const std::vector<std::string>& words) {
    const std::vector<std::string> rest = parseOptions(words, noOptions());
    expectWords(rest, 1, words[0]);
    const std::string path = absoluteUserPath(rest[0]);
    restore(path, readFileBytes(path));
  }

  // Shared by load and play. The line is flushed at once, so it shows before a play that may run
  // for minutes.
  void restore(const std::string& path, std::vector<std::uint8_t> sound) {
    ask(SoundHostRequest::restoreState(std::move(sound)));
    out_ << "Loaded the sound from " << path << "." << std::endl;
  }

  void play(const std::vector<std::string>& words) {
    g_autofree gchar* plugin = nullptr;
    g_autofree gchar* soundPath = nullptr;
    SoundHostConfig config;
    GOptionEntry entries[] = {
        {"plugin", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &plugin, nullptr, nullptr},
        {"level", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_DOUBLE, &config.level, nullptr, nullptr},
        {"sound", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &soundPath, nullptr, nullptr},
        {},
    };
    const std::vector<std::string> rest = parseOptions(words, entries);
    expectWords(rest, 1, words[0]);
    const std::string midiPath = absoluteUserPath(rest[0]);
    const std::optional<std::string> soundFile =
        soundPath ? std::optional(absoluteUserPath(soundPath)) : std::optional<std::string>();
    // Read first: files we can't use need no service.
    const MidiFile file = readMidiFile(midiPath);
    std::vector<std::uint8_t> sound = soundFile ? readFileBytes(*soundFile) : std::vector<std::uint8_t>{};
    config.plugin = plugin ? plugin : kDefaultInstrument;
    const InterruptCatcher interrupt;
    const SoundHostStatus earlier = ask(SoundHostRequest::status()).status;
    const SoundHostStatus before = startInstrument(config);
    // The service keeps an instrument that already plays, and its sound: a
    // shell can load a sound, play, and go on with that instrument.
    const bool startedHere = !earlier.loaded || earlier.pluginName != before.pluginName;
    if (soundFile) {
      try {
        restore(*soundFile, std::move(sound));
      } catch (const CommandError&) {
        if (startedHere) ask(SoundHostRequest::stop());
        throw;
      }
    }
    ProgressLine progress(out_, terminal_);
    const PlayOutcome outcome = playMidiFile(session(), file, before, progress, [&] { return interrupt.caught(); });
    ask(SoundHostRequest::panic());
    if (startedHere) ask(SoundHostRequest::stop());
    out_ << describeOutcome(midiPath, file, outcome) << std::endl;
    if (!outcome.finished) throw Interrupted();
  }

  void sleep(const std::vector<std::string>& words) {
    const std::vector<std::string> rest = parseOptions(words, noOptions());
    expectWords(rest, 1, words[0]);
    double seconds = 0;
    try {
      seconds = std::stod(rest[0]);
    } catch (const std::logic_error&) {
      throw usageError("\"" + rest[0] + "\" is not a number of seconds.");
    }
    requireRange("The seconds to sleep", seconds, 0, 3600);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  // Called by session() until one call succeeds.
  Opener open_;
  std::ostream& out_;
  bool terminal_;
  bool inShell_;
  // Empty until session() fills it, then kept as long as the console, so the commands of a shell
  // share it.
  std::optional<SoundHostConnection> connection_;
  // The latest note-off that note has sent, in nanoseconds of host time; 0 when there was none.
  // play leaves it alone, as it returns only after its own ending.
  std::uint64_t lastEventTime_ = 0;
};

// The words of one script line; empty for a blank line or a comment.
std::vector<std::string> lineWords(const std::string& line) {
  gint count = 0;
  g_auto(GStrv) words = nullptr;
  g_autoptr(GError) error = nullptr;
  // Splits by the shell's quoting rules without expanding anything: start "Tonewhirl: Whirl"
  // --level 0.5 makes four words.
  if (!g_shell_parse_argv(line.c_str(), &count, &words, &error)) {
    // GLib reports a line with no words, blank or just a comment, as this error. Others, such as
    // an unclosed quote, are real mistakes.
    if (g_error_matches(error, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING)) return {};
    throw usageError(std::string("Can't read the line: ") + error->message + ".");
  }
  return std::vector<std::string>(words, words + count);
}

// Tab completes a command as the first word, and an instrument's name after
// start or --plugin; the names are asked for once.
LineEditor::Completer shellCompleter(Console& console) {
  return [&console, names = std::optional<std::vector<std::string>>()](
             const std::vector<std::string>& before) mutable -> std::vector<std::string> {
    if (before.empty()) return commandNames(CommandPlace::shell);
    if (!(before.size() == 1 && before[0] == "start") && before.back() != "--plugin") return {};
    try {
      if (!names) names = console.installedNames();
    } catch (const std::exception&) {
      return {};  // the next command tells what is wrong
    }
    return *names;
  };
}

// Where the shell keeps the lines typed, as shells do; empty when there is
// no folder for it.
std::string shellHistoryFile() {
  g_autofree gchar* folder = g_build_filename(g_get_user_state_dir(), "tonewhirl", nullptr);
  // An existing folder counts as success. Mode 0700 keeps other users out of a folder created
  // here.
  if (g_mkdir_with_parents(folder, 0700) != 0) return "";
  g_autofree gchar* file = g_build_filename(folder, "soundhostctl_history", nullptr);
  // The returned string is a copy, made before g_autofree releases the buffer.
  return file;
}

// The command called name where it is given, else a usage error that says
// where to look.
const CommandUsage& takenCommand(const std::string& name, CommandPlace place) {
  const CommandUsage* command = findCommand(name, place);
  if (!command)
    throw usageError("Unknown command \"" + name + "\". " +
                     (place == CommandPlace::shell ? "Type help to see the commands." : "Try --help."));
  return *command;
}

// help alone lists the shell's commands; help COMMAND says what one takes.
void showShellHelp(const std::vector<std::string>& words) {
  const std::vector<std::string> rest = parseOptions(words, noOptions());
  if (rest.size() > 1) throw usageError(usageLine(words[0]));
  if (rest.empty())
    std::cout << commandList(CommandPlace::shell) << "\n" << takenCommand("shell", CommandPlace::commandLine).details;
  else
    std::cout << commandHelp(takenCommand(rest[0], CommandPlace::shell), "");
}

// Interactive with a prompt on a terminal (and line editing where the output
// is one too): a failed command is reported and the next one read. From a
// script: the first failure ends the run, with its exit status.
int runShell(Console& console) {
  const bool interactive = isatty(STDIN_FILENO);
  std::optional<LineEditor> editor;
  if (interactive && isatty(STDOUT_FILENO))
    editor.emplace("soundhostctl", kPrompt, shellCompleter(console), shellHistoryFile());
  const auto nextLine = [&]() -> std::optional<std::string> {
    if (editor) return editor->read();
    if (interactive) std::cout << kPrompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  for (int lineNumber = 1;; ++lineNumber) {
    const std::optional<std::string> line = nextLine();
    if (!line) break;
    try {
      const std::vector<std::string> words = lineWords(*line);
      if (words.empty()) continue;
      // exit as in other shells
      const CommandUsage& command = takenCommand(words[0] == "exit" ? "quit" : words[0], CommandPlace::shell);
      if (asksForHelp(words)) {
        std::cout << commandHelp(command, "");
      } else if (command.name == "quit") {
        break;
      } else if (command.name == "help") {
        showShellHelp(words);
      } else {
        console.run(words);
      }
    } catch (const ConnectionError&) {
      throw;  // the session is gone, and with it the service
    } catch (const std::runtime_error& failure) {
      if (!interactive)
        throw CommandError(exitStatusOf(failure), "line " + std::to_string(lineNumber) + ": " + failure.what());
      std::cerr << failure.what() << "\n";
    }
  }
  console.finish();
  return 0;
}

// Empty when it can't be known.
std::string folderOfThisProgram() {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return "";
  g_autofree gchar* folder = g_path_get_dirname(std::string(self, static_cast<std::size_t>(size)).c_str());
  return folder;
}

// The service program beside ours, where both are installed; else the one
// built with ours, when we run from the build tree; else the one on PATH.
std::string defaultServiceBinary() {
  const std::string folder = folderOfThisProgram();
  if (!folder.empty()) {
    // /proc/self/exe names our folder without symbolic links, so a ".." in
    // the path from it is the real parent.
    g_autofree gchar* built = g_canonicalize_filename(TONEWHIRL_BUILT_SERVICE_FOLDER, folder.c_str());
    for (const char* candidateFolder : {folder.c_str(), static_cast<const char*>(built)}) {
      g_autofree gchar* candidate = g_build_filename(candidateFolder, kServiceProgram, nullptr);
      if (access(candidate, X_OK) == 0) return candidate;
    }
  }
  g_autofree gchar* onPath = g_find_program_in_path(kServiceProgram);
  return onPath ? onPath : kServiceProgram;
}

struct GlobalOptions {
  std::string socketPath;
  std::string serviceId;
  std::string serviceBinary;
  bool version = false;
  std::vector<std::string> command;  // empty only for --version
};

GlobalOptions parseGlobalOptions(int argc, char** argv) {
  g_autofree gchar* socketPath = nullptr;
  g_autofree gchar* serviceId = nullptr;
  g_autofree gchar* serviceBinary = nullptr;
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"socket", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &socketPath,
       "The service's socket (default: $XDG_RUNTIME_DIR/ID.sock)", "PATH"},
      {"service-id", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &serviceId,
       "The service's name (default: $TONEWHIRL_SERVICE_ID, else com.tonewhirl.SoundHost)", "ID"},
      {"service", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &serviceBinary,
       "The program to start when no service runs (default: tonewhirl-soundhost beside this one, else the one "
       "built with it, else on PATH)",
       "PROGRAM"},
      {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, "Show the version", nullptr},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("COMMAND [ARGUMENTS]");
  g_option_context_set_summary(context, "Talks to the Tonewhirl sound host, starting it when none runs.");
  const std::string commands =
      commandList(CommandPlace::commandLine) + "\nsoundhostctl COMMAND --help (or -h) says what a command takes.\n";
  g_option_context_set_description(context, commands.c_str());
  g_option_context_set_strict_posix(context, TRUE);  // options after COMMAND are the command's
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) throw usageError(error->message + std::string("."));
  if (argc < 2 && !version) throw usageError("Say what to do, for example: soundhostctl status. Try --help.");
  return GlobalOptions{socketPath ? socketPath : "", serviceId ? serviceId : "",
                       serviceBinary ? serviceBinary : defaultServiceBinary(), version != FALSE,
                       std::vector<std::string>(argv + 1, argv + argc)};
}

int run(int argc, char** argv) {
  const GlobalOptions options = parseGlobalOptions(argc, argv);
  if (options.version) {
    std::cout << "soundhostctl " TONEWHIRL_VERSION "\n";
    return static_cast<int>(ExitStatus::done);
  }
  const CommandUsage& command = takenCommand(options.command[0], CommandPlace::commandLine);
  if (asksForHelp(options.command)) {
    std::cout << commandHelp(command, "soundhostctl ");
    return static_cast<int>(ExitStatus::done);
  }
  const std::string serviceId = resolveServiceId(options.serviceId);
  const std::string socketPath = resolveSocketPath(options.socketPath, serviceId);
  const auto openSession = [&] {
    return SoundHostConnection::openOrLaunch(socketPath, options.serviceBinary, serviceId, kLaunchTimeout);
  };
  if (command.name == "live") return runLive(options.command, openSession, std::cout, isatty(STDOUT_FILENO));
  const bool inShell = command.name == "shell";
  Console console(openSession, std::cout, isatty(STDOUT_FILENO), inShell);
  if (inShell) {
    expectWords(parseOptions(options.command, noOptions()), 0, options.command[0]);
    return runShell(console);
  }
  console.run(options.command);
  console.finish();
  return static_cast<int>(ExitStatus::done);
}

}  // namespace
}  // namespace tonewhirl

int main(int argc, char** argv) {
  // The terminal's character set, for GLib's messages.
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  try {
    return tonewhirl::run(argc, argv);
  } catch (const tonewhirl::Interrupted&) {
    return tonewhirl::kInterruptedStatus;
  } catch (const std::exception& failure) {
    std::cerr << "soundhostctl: " << failure.what() << "\n";
    return static_cast<int>(tonewhirl::exitStatusOf(failure));
  }
}
