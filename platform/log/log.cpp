// SPDX-License-Identifier: ISC
#include "platform/log/log.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tonewhirl {
namespace {

std::string& subsystemStorage() {
  static std::string subsystem = "com.tonewhirl.SoundHost";
  return subsystem;
}

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

const char* levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::standard:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "notice";
}

const char* syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::standard:
      return "5";
    case LogLevel::error:
      return "3";
    case LogLevel::fault:
      return "2";
  }
  return "5";
}

void writeToJournal(LogLevel level, const std::string& category, const std::string& text) {
  const std::string& subsystem = subsystemStorage();
  const GLogField fields[] = {
      {"MESSAGE", text.c_str(), -1},
      {"PRIORITY", syslogPriority(level), -1},
      {"SYSLOG_IDENTIFIER", subsystem.c_str(), -1},
      {"TONEWHIRL_SUBSYSTEM", subsystem.c_str(), -1},
      {"TONEWHIRL_CATEGORY", category.c_str(), -1},
  };
  g_log_writer_journald(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields), nullptr);
}

void writeToStderr(LogLevel level, const std::string& category, const std::string& text) {
  std::fprintf(stderr, "%s[%s] %s: %s\n", subsystemStorage().c_str(), category.c_str(), levelWord(level), text.c_str());
}

LogSink defaultSink() {
  // journald hands a service a stderr that is its own stream socket.
  if (g_log_writer_is_journald(STDERR_FILENO)) return writeToJournal;
  return writeToStderr;
}

LogSink& sinkStorage() {
  static LogSink sink = defaultSink();
  return sink;
}

// Names, keys and error texts come from outside: a newline in one would
// forge a line of its own. Control bytes become \n, \t or \xNN, and a
// backslash is doubled, so that an escape can always be told from text
// that merely looks like one. Bytes from 0x80 up (UTF-8) pass unchanged.
std::string escapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      escaped += "\\\\";
    } else if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0F];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

void setLogSubsystem(std::string subsystem) { subsystemStorage() = std::move(subsystem); }

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> guard(sinkMutex());
  sinkStorage() = sink ? std::move(sink) : defaultSink();
}

void LogChannel::log(LogLevel level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  gchar* text = g_strdup_vprintf(format, args);
  va_end(args);
  const std::string line = escapedText(text);
  g_free(text);
  std::lock_guard<std::mutex> guard(sinkMutex());
  sinkStorage()(level, category_, line);
}

}  // namespace tonewhirl
