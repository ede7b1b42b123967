// SPDX-License-Identifier: ISC
#include "client/command_usage.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tonewhirl {
namespace {

using enum TakenWhere;

// Answers questions about soundhostctl's commands from one constant table: which names a place
// accepts, the overview list, the full help of a command and the usage line for an error. Lookups
// go through commandNamed, and takenIn then hides the entries that don't belong to the asking
// place; usageLine skips that second step. Table order is the order in which names and lists come
// out. Summaries carry their own line breaks, fitted to the summary column, and no final period,
// because commandHelp adds one. Only asksForHelp works without the table, on the words of a
// command line.
constexpr CommandUsage kCommands[] = {
    {"status", "status", "what plays, where, and the MIDI counters", "", everywhere},
    {"list", "list", "the installed instruments", "", everywhere},
    {"devices", "devices", "the output devices of the JACK server: their UID for\n--device, channels and name", "",
     everywhere},
    {"start", "start NAME [--device UID] [--channel N] [--level X] [--offset S]",
     "play the first instrument whose name contains NAME",
     "  NAME          part of the instrument's name, ignoring case (list shows the names); a name\n"
     "                that matches nothing is answered with the nearest installed names\n"
     "  --device UID  play on this device of the JACK server (devices lists them), not the default\n"
     "  --channel N   on the pair of the device's channels that starts at channel N, from 0\n"
     "  --level X     at this output level, from 0 to 1 (default: 0.8)\n"
     "  --offset S    every event S seconds later, or earlier when S is negative (default: 0)\n",
     everywhere},
    {"stop", "stop", "unload the instrument", "", everywhere},
    {"panic", "panic", "silence everything at once", "", everywhere},
    {"editor", "editor",
     "show the instrument's own editor window (in a shell,\nafter start; it closes when the session ends)", "",
     everywhere},
    {"note", "note NOTE [--velocity V] [--length SECONDS] [--channel C]",
     "play one note (60 or C4 is middle C; channel 1-16)",
     "  NOTE              a MIDI note number from 0 to 127, or a name such as C4, F#3 or Bb2\n"
     "  --velocity V      how hard, from 1 to 127 (default: 100)\n"
     "  --length SECONDS  how long it is held, up to 60 (default: 0.5)\n"
     "  --channel C       the MIDI channel, from 1 to 16 (default: 1)\n",
     everywhere},
    {"save", "save FILE", "keep the instrument's sound in FILE",
     "  FILE  where to keep it; a leading ~ is the home folder, also in the shell\n", everywhere},
    {"load", "load FILE", "give the instrument the sound kept in FILE",
     "  FILE  a sound that save kept; a leading ~ is the home folder, also in the shell\n", everywhere},
    {"play", "play FILE.mid [--plugin NAME] [--level X] [--sound FILE]",
     "play a MIDI file on NAME (default: Whirl) with a\nlive status line, first loading the sound kept in\nFILE "
     "when given; an instrument that play started\nstops at the end; Ctrl-C stops the play early",
     "  FILE.mid       a standard MIDI file; a leading ~ here and in FILE is the home folder\n"
     "  --plugin NAME  the first instrument whose name contains NAME (default: Tonewhirl: Whirl)\n"
     "  --level X      its output level, from 0 to 1 (default: 0.8)\n"
     "  --sound FILE   a sound that save kept, loaded before the first note\n",
     everywhere},
    {"live", "live NAME [--midi-in PORT]",
     "play NAME from a MIDI keyboard until Ctrl-C: what\nreaches the JACK MIDI input soundhostctl live:midi_in,\nwith "
     "the meter and the MIDI counters",
     "  NAME            part of the instrument's name, ignoring case (list shows the names)\n"
     "  --midi-in PORT  connect the input from this JACK MIDI port (jack_lsp -t lists the ports)\n",
     commandLineOnly},
    {"shell", "shell",
     "read commands line by line, in one session; a script\non standard input may also use: sleep SECONDS",
     "In the shell, help lists its commands and help COMMAND says what one takes. On a terminal, Tab\n"
     "completes commands and instrument names, Up and Down bring back earlier lines, and a failed\n"
     "command is reported before the next line is read; from a script, the first failing line ends the\n"
     "run. A file name may start with ~ for the home folder.\n",
     commandLineOnly},
    {"sleep", "sleep SECONDS", "wait SECONDS (up to 3600) before the next line", "", shellOnly},
    {"help", "help [COMMAND]", "the shell's commands, or what COMMAND takes", "", shellOnly},
    {"quit", "quit", "end the session, and with it the instrument (so do\nexit and Ctrl-D)", "", shellOnly},
};

// Where the summaries start in the list.
constexpr std::size_t kSummaryColumn = 31;

// An entry marked everywhere passes for both places; otherwise its mark has to match the place
// asked about. So sleep, marked shellOnly, passes for the shell and fails for the command line.
bool takenIn(const CommandUsage& command, CommandPlace place) {
  return command.taken == everywhere || command.taken == (place == CommandPlace::shell ? shellOnly : commandLineOnly);
}

// The synopsis, then the summary from kSummaryColumn on (below a synopsis
// too long for the space before it).
std::string listEntry(const CommandUsage& command) {
  std::string entry = "  " + std::string(command.synopsis);
  // Strictly less, so at least one space separates synopsis and summary. "  save FILE" is 11
  // characters and gets 20 spaces; an entry of 31 or more moves its summary to a new line,
  // indented by the same 31.
  if (entry.size() < kSummaryColumn)
    entry.resize(kSummaryColumn, ' ');
  else
    entry += "\n" + std::string(kSummaryColumn, ' ');
  // Copied character by character so that each line break inside a summary is followed by the
  // indent, which keeps its later lines in the column.
  for (const char c : command.summary) {
    entry += c;
    if (c == '\n') entry.append(kSummaryColumn, ' ');
  }
  return entry + "\n";
}

// nullptr for a name the table lacks.
const CommandUsage* commandNamed(std::string_view name) {
  // The whole name has to match, case included. The pointer leads into the static table, so it
  // stays valid for the whole run.
  const auto* found =
      std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandUsage& c) { return c.name == name; });
  return found == std::end(kCommands) ? nullptr : found;
}

}  // namespace

// A name the table lacks and a name that belongs to the other place both give nullptr, so a caller
// can't tell them apart from this result alone.
const CommandUsage* findCommand(std::string_view name, CommandPlace place) {
  const CommandUsage* command = commandNamed(name);
  return command && takenIn(*command, place) ? command : nullptr;
}

std::vector<std::string> commandNames(CommandPlace place) {
  std::vector<std::string> names;
  for (const CommandUsage& command : kCommands) {
    if (takenIn(command, place)) names.emplace_back(command.name);
  }
  return names;
}

std::string commandList(CommandPlace place) {
  std::string list = "Commands:\n";
  for (const CommandUsage& command : kCommands) {
    if (takenIn(command, place)) list += listEntry(command);
  }
  return list;
}

// program is put directly before the synopsis, so it has to bring its own trailing space:
// "soundhostctl " gives "Usage: soundhostctl save FILE", and an empty one gives "Usage: save
// FILE".
std::string commandHelp(const CommandUsage& command, std::string_view program) {
  std::string sentence(command.summary);
  // Needs a summary that isn't empty, which every table entry has. The cast to unsigned char
  // matters because toupper is undefined for negative values other than EOF.
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  std::string help = "Usage: " + std::string(program) + std::string(command.synopsis) + "\n\n" + sentence + ".\n";
  // Details end in their own line break, so none is added here.
  if (!command.details.empty()) help += "\n" + std::string(command.details);
  return help;
}

std::string usageLine(std::string_view name) {
  const CommandUsage* command = commandNamed(name);
  // The place isn't checked, so shell commands get a line too; only a name outside the table
  // throws.
  if (!command) throw std::logic_error("soundhostctl has no usage for " + std::string(name));
  return "Usage: " + std::string(command->synopsis);
}

// The first word is skipped without a look, so words must hold at least one. A bare "--" ends the
// search: "play -- -h" doesn't ask for help, while "play -h" does.
bool asksForHelp(const std::vector<std::string>& words) {
  const auto options = std::find(words.begin() + 1, words.end(), "--");
  // A search that finds nothing returns the end of its range, which is options and not
  // words.end(), hence the comparison with options.
  return std::find_if(words.begin() + 1, options,
                      [](const std::string& word) { return word == "--help" || word == "-h"; }) != options;
}

}  // namespace tonewhirl
