// SPDX-License-Identifier: ISC
// How a full MIDI queue tells of the events it refused.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "realtime/midi_schedule_queue.hpp"

namespace tonewhirl {
namespace {

using namespace std::chrono_literals;
using Clock = MIDIScheduleQueue::Clock;
using Event = MIDIScheduleQueue::Event;

std::vector<Event> notes(std::size_t count) { return std::vector<Event>(count, Event{1000, 0x90, 60, 100, 3}); }

// A queue of four events that a client keeps flooding, and the main loop
// calling back when asked to.
TEST(MIDIRefusals, AreToldAtOnceThenAtMostOncePerIntervalAndNoneIsLost) {
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    std::size_t pushed;  // 0: the main loop calls tellRefusals()
    std::optional<std::int64_t> told;
    std::optional<std::chrono::milliseconds> callAgainAt;
  };
  const Step steps[] = {
      {"a push that fits", 0ms, 4, std::nullopt, std::nullopt},
      {"the first refusals", 100ms, 6, 6, std::nullopt},
      {"held: call again when the interval is up", 400ms, 3, std::nullopt, 1100ms},
      {"held, already asked", 700ms, 2, std::nullopt, std::nullopt},
      {"a call that comes early", 1000ms, 0, std::nullopt, 1100ms},
      {"the call on time", 1100ms, 0, 5, std::nullopt},
      {"held again", 1500ms, 1, std::nullopt, 2100ms},
      {"a push after the interval tells at once", 2200ms, 1, 2, std::nullopt},
      {"the call then finds nothing held", 2200ms, 0, std::nullopt, std::nullopt},
  };
  std::vector<std::int64_t> told;
  MIDIScheduleQueue queue(4, [&told](std::int64_t refused) { told.push_back(refused); });
  const Clock::time_point start = Clock::now();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t toldBefore = told.size();
    const std::optional<Clock::time_point> again =
        step.pushed ? queue.push(notes(step.pushed), start + step.at) : queue.tellRefusals(start + step.at);
    EXPECT_EQ(again, step.callAgainAt ? std::optional(start + *step.callAgainAt) : std::nullopt);
    if (step.told) {
      ASSERT_EQ(told.size(), toldBefore + 1);
      EXPECT_EQ(told.back(), *step.told);
    } else {
      EXPECT_EQ(told.size(), toldBefore);
    }
  }
  EXPECT_EQ(queue.dropped(), 6 + 3 + 2 + 1 + 1);
}

// Telling logs; a render cycle meanwhile must still get at the queue.
TEST(MIDIRefusals, TellingLeavesTheQueueToTheRenderThread) {
  std::optional<bool> renderGotIn;
  MIDIScheduleQueue* self = nullptr;
  MIDIScheduleQueue queue(4, [&](std::int64_t) {
    std::thread render([&] { renderGotIn = self->collectDue_rt(0, 0, 1e9, 48000, 256).has_value(); });
    render.join();
  });
  self = &queue;
  queue.push(notes(5));
  EXPECT_EQ(renderGotIn, true);
}

}  // namespace
}  // namespace tonewhirl
