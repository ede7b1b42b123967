// SPDX-License-Identifier: ISC
// What reaches the log sink from a line whose arguments came from outside.
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {
namespace {

using testing::LogCapture;

// Sends each argument through a LogChannel with a "%s" format and compares what the sink received
// with the escaped form. The expected texts are raw strings, so their backslashes are the very
// characters that must arrive.
TEST(LogEscape, ControlCharactersInTheArgumentsAreEscapedAndTheRestPassesUnchanged) {
  struct Case {
    const char* what;
    const char* argument;
    const char* logged;
  };
  // Backslashes are doubled so that a real newline, logged as \n, can be told from a typed
  // backslash and n, logged as \\n.
  const Case cases[] = {
      {"newline", "Nekobi\nforged line", R"(Nekobi\nforged line)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"carriage return", "a\rb", R"(a\x0db)"},
      {"escape", "\x1b[31mred", R"(\x1b[31mred)"},
      {"delete", "a\x7f", R"(a\x7f)"},
      {"em dash", "changed — rebuilding", "changed — rebuilding"},
      {"lone backslash", R"(C:\synths)", R"(C:\\synths)"},
      {"backslash before n", R"(a\n)", R"(a\\n)"},
  };
  LogCapture capture;
  const LogChannel channel("test");
  for (const Case& c : cases) {
    channel.log(LogLevel::standard, "start: %s", c.argument);
  }
  // Stops here on a mismatch, since the loop below indexes lines by case.
  ASSERT_EQ(capture.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(capture.lines[i].text, std::string("start: ") + cases[i].logged) << cases[i].what;
  }
}

}  // namespace
}  // namespace tonewhirl
