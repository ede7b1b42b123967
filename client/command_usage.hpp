// SPDX-License-Identifier: ISC
// The commands soundhostctl and its shell take, and what each says about
// itself: one table serves --help, COMMAND --help, the shell's help and the
// usage errors, so that they all say the same.
//
// Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tonewhirl {

// Where a command is given: on soundhostctl's command line or in its shell.
enum class CommandPlace { commandLine, shell };

enum class TakenWhere { everywhere, commandLineOnly, shellOnly };

struct CommandUsage {
  std::string_view name;
  std::string_view synopsis;  // the command and its arguments, without the program's name
  std::string_view summary;   // a phrase, broken into lines that fit the list
  std::string_view details;   // the arguments and options, or more to know; may be empty
  TakenWhere taken;
};

// The command called name where it is given; nullptr when it isn't taken there.
const CommandUsage* findCommand(std::string_view name, CommandPlace place);

// The names of the commands taken there, in the order of the list.
std::vector<std::string> commandNames(CommandPlace place);

// "Commands:" and each command taken there with its summary.
std::string commandList(CommandPlace place);

// What COMMAND --help prints: the usage with program before the synopsis
// (e.g. "soundhostctl "), the summary as a sentence, then the details.
std::string commandHelp(const CommandUsage& command, std::string_view program);

// "Usage: " and the synopsis of the command called name, for its usage errors.
std::string usageLine(std::string_view name);

// Whether the words of a command (words[0] is the command) ask for its help
// with --help or -h, before any "--".
bool asksForHelp(const std::vector<std::string>& words);

}  // namespace tonewhirl
