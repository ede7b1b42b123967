// SPDX-License-Identifier: ISC
// Log channels: subsystem = the service identifier, one category each.
// Any thread except the real-time one (formatting allocates).
#pragma once

#include <functional>
#include <string>

namespace tonewhirl {

enum class LogLevel { standard, error, fault };  // syslog notice, err, crit

// Set once at start-up, before the first line.
void setLogSubsystem(std::string subsystem);

// Where lines go; replaced by tests to look at what was logged. The default
// writes to the journal under systemd, otherwise one line on stderr.
using LogSink = std::function<void(LogLevel level, const std::string& category, const std::string& text)>;
void setLogSink(LogSink sink);

class LogChannel {
 public:
  explicit LogChannel(std::string category) : category_(std::move(category)) {}
  // One line whatever the arguments hold: control characters in the
  // formatted text are escaped (\n, \t, \xNN) and backslashes doubled.
  void log(LogLevel level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  std::string category_;
};

}  // namespace tonewhirl
