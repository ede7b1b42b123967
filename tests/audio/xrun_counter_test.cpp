// SPDX-License-Identifier: ISC
// The xrun counter's lines, told from the main loop.
#include "platform/audio/xrun_counter.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class XrunCounterTest : public ::testing::Test {
 protected:
  XrunCounterTest() {
    setLogSink([this](LogLevel, const std::string& category, const std::string& text) {
      // Outputs of other tests may still tell of their own xruns.
      if (category == "audio" && text.find(" on the test output ") != std::string::npos) {
        lines_.push_back({text, Clock::now()});
      }
    });
  }
  ~XrunCounterTest() override { setLogSink(nullptr); }

  struct Line {
    std::string text;
    Clock::time_point when;
  };

  // Runs the default main context until the next line, or for `patience`.
  std::optional<Line> nextLine(std::chrono::milliseconds patience = 5000ms) {
    const std::size_t before = lines_.size();
    const auto deadline = Clock::now() + patience;
    while (lines_.size() == before && Clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    if (lines_.size() == before) return std::nullopt;
    return lines_.back();
  }

  std::vector<Line> lines_;
};

// How long the default main context would sleep now, -1 for good.
gint mainLoopSleep() {
  GMainContext* context = g_main_context_default();
  g_main_context_acquire(context);
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  GPollFD fds[8];
  gint timeout = 0;
  const gint count = g_main_context_query(context, priority, &timeout, fds, 8);
  g_main_context_check(context, priority, fds, std::min(count, 8));
  g_main_context_release(context);
  return timeout;
}

TEST_F(XrunCounterTest, TellsTheCountSinceTheLastLineAtMostOnceASecondAndOnceMoreAfterItsEnd) {
  auto counter = std::make_unique<XrunCounter>("test");
  for (int i = 0; i < 3; ++i) counter->count();
  const std::optional<Line> first = nextLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.substr(0, first->text.find(" in the last ")), "3 xruns on the test output");

  counter->count();
  counter.reset();  // ended with one xrun untold
  const std::optional<Line> second = nextLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text.substr(0, second->text.find(" in the last ")), "1 xrun on the test output");
  // The stamps are taken after each line is written, so allow the first line's own writing time.
  EXPECT_GE(second->when - first->when, 1s - 10ms);

  EXPECT_FALSE(nextLine(1500ms)) << "a line with nothing to tell";
}

// No timer ticks while all plays well: the first xrun wakes the main loop,
// which then sleeps until its line is due.
TEST_F(XrunCounterTest, WithoutXrunsTheMainLoopSleeps) {
  XrunCounter counter("test");
  EXPECT_EQ(mainLoopSleep(), -1);
  counter.count();
  const gint sleep = mainLoopSleep();
  EXPECT_GT(sleep, 0);
  EXPECT_LE(sleep, 1000);
}

}  // namespace
}  // namespace tonewhirl
