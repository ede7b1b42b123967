// SPDX-License-Identifier: ISC
// What soundhostctl's exit status tells a script, and the error that
// carries it out of a command.
//
// Threads: any.
#pragma once

#include <stdexcept>
#include <string>

#include "tonewhirl/errors.hpp"

namespace tonewhirl {

enum class ExitStatus : int {
  done = 0,
  failed = 1,      // the service answered with an error, or a file couldn't be used
  usage = 2,       // the command line or a shell line is wrong
  noService = 3,   // no service could be reached or started
  notPlaying = 4,  // a start left the instrument not playing, or a note found nothing loaded
};

// A command we can't follow; what() says why, status() what the exit status is.
class CommandError : public std::runtime_error {
 public:
  CommandError(ExitStatus status, const std::string& what) : std::runtime_error(what), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

inline CommandError usageError(const std::string& what) { return CommandError(ExitStatus::usage, what); }

inline ExitStatus exitStatusOf(const std::exception& failure) {
  if (const auto* command = dynamic_cast<const CommandError*>(&failure)) return command->status();
  if (dynamic_cast<const ConnectionError*>(&failure)) return ExitStatus::noService;
  return ExitStatus::failed;
}

}  // namespace tonewhirl
