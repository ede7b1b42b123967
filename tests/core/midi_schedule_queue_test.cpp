// SPDX-License-Identifier: ISC
#include "realtime/midi_schedule_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <tuple>

namespace tonewhirl {
namespace {

using Event = MIDIScheduleQueue::Event;

// The default time of 1000 is not zero, so such an event counts as scheduled. The channel must be
// 0 to 15, as it is merged into the low four bits of the status byte.
Event noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity = 100, std::uint64_t time = 1000) {
  return {time, static_cast<std::uint8_t>(0x90 | channel), note, velocity, 3};
}
Event noteOff(std::uint8_t channel, std::uint8_t note, std::uint64_t time = 1000) {
  return {time, static_cast<std::uint8_t>(0x80 | channel), note, 0, 3};
}
// Controller 123 is All Notes Off. The default time of 0 makes it immediate, the form that purges;
// a test that wants it scheduled passes a time.
Event allNotesOff(std::uint8_t channel, std::uint64_t time = 0) {
  return {time, static_cast<std::uint8_t>(0xB0 | channel), 123, 0, 3};
}

// The default capacity is 4096: a single push may fill it exactly, and the next event is refused
// and counted as dropped, not as received.
TEST(MIDIScheduleQueue, RefusesEventsBeyondCapacity) {
  MIDIScheduleQueue queue;
  std::vector<Event> full(4096, noteOn(0, 60));
  queue.push(full);
  queue.push(std::vector<Event>{noteOn(0, 61)});
  EXPECT_EQ(queue.received(), 4096);
  EXPECT_EQ(queue.dropped(), 1);
  EXPECT_EQ(queue.pendingEvents().size(), 4096u);
}

// A client streaming notes while nothing drains the queue (an output that
// has gone) must not be left with a note whose note-off was refused.
TEST(MIDIScheduleQueue, ARefusedNoteOffTakesItsPendingNoteOnAlong) {
  MIDIScheduleQueue queue(7);  // room for three pairs and one note-on
  std::uint64_t t = 1000;
  // Keys 60 to 62 fill six places and the note-on of 63 takes the seventh. Its note-off is refused
  // and withdraws that note-on, so six remain and the next key repeats the pattern.
  for (std::uint8_t key = 60; key < 70; ++key, t += 10) {
    queue.push(std::vector<Event>{noteOn(0, key, 100, t)});
    queue.push(std::vector<Event>{noteOff(0, key, t + 5)});
  }
  // A note-on of velocity 0 ends a note too.
  queue.push(std::vector<Event>{noteOn(0, 70, 100, t), Event{t + 5, 0x90, 70, 0, 3}});
  // One counter per channel and key: a note-on adds one, a note-off or a note-on of velocity 0
  // takes one away. A count above zero is a note that nothing pending would end.
  std::vector<int> sounding(128 * 16, 0);
  for (const Event& e : queue.pendingEvents()) {
    const int slot = (e.status & 0x0F) * 128 + e.data1;
    if ((e.status & 0xF0) == 0x90 && e.data2 != 0) ++sounding[slot];
    if ((e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0)) --sounding[slot];
  }
  for (std::size_t slot = 0; slot < sounding.size(); ++slot) {
    EXPECT_LE(sounding[slot], 0) << "channel " << slot / 128 << " key " << slot % 128 << " would hang";
  }
  EXPECT_EQ(queue.pendingEvents().size(), 6u) << "the three pairs that fitted";
  // Received counts what was accepted, even if withdrawn later: six events of the pairs that
  // fitted plus the note-ons of keys 63 to 70. Dropped counts the eight refused note ends, not the
  // note-ons they took along.
  EXPECT_EQ(queue.received(), 14);
  EXPECT_EQ(queue.dropped(), 8);
}

TEST(MIDIScheduleQueue, ImmediateAllNotesOffPurgesThatChannelsSoundingNotes) {
  MIDIScheduleQueue queue;
  // Of channel 2, the note-ons of 62 and 65 must go, while the note-off of 62 and the velocity 0
  // event for 63 stay, since they end notes that may already sound.
  const std::vector<Event> pending = {noteOn(0, 60),    noteOn(2, 62), noteOff(2, 62),
                                      noteOn(2, 63, 0), noteOn(0, 64), noteOn(2, 65)};
  queue.push(pending);
  queue.push(std::vector<Event>{allNotesOff(2)});
  const std::vector<Event> expected = {noteOn(0, 60), noteOff(2, 62), noteOn(2, 63, 0), noteOn(0, 64), allNotesOff(2)};
  EXPECT_EQ(queue.pendingEvents(), expected);

  // Controller 120, All Sound Off, purges in the same way as 123.
  Event allSoundOff = allNotesOff(0);
  allSoundOff.data1 = 120;
  queue.push(std::vector<Event>{allSoundOff});
  EXPECT_EQ(queue.pendingEvents().size(), expected.size() - 1);  // both channel-0 note-ons gone, one added
}

// With a time of its own the message must wait its turn; purging at push time would remove a note
// due at 1000, well before the message at 5000.
TEST(MIDIScheduleQueue, ScheduledAllNotesOffPurgesNothing) {
  MIDIScheduleQueue queue;
  queue.push(std::vector<Event>{noteOn(2, 60), allNotesOff(2, 5000)});
  EXPECT_EQ(queue.pendingEvents().size(), 2u);
}

// In the first queue the purge frees one of four places and the message takes it. In the second
// there is nothing of channel 2 to purge, so the full queue refuses even an All Notes Off.
TEST(MIDIScheduleQueue, PurgeRunsBeforeTheCapacityTest) {
  MIDIScheduleQueue withMatch(4);
  withMatch.push(std::vector<Event>{noteOn(2, 60), noteOn(0, 61), noteOn(0, 62), noteOn(0, 63)});
  withMatch.push(std::vector<Event>{allNotesOff(2)});
  EXPECT_EQ(withMatch.dropped(), 0);
  EXPECT_EQ(withMatch.pendingEvents().back(), allNotesOff(2));

  MIDIScheduleQueue withoutMatch(4);
  withoutMatch.push(std::vector<Event>(4, noteOn(0, 61)));
  withoutMatch.push(std::vector<Event>{allNotesOff(2)});
  EXPECT_EQ(withoutMatch.dropped(), 1);
}

// 48 kHz, one tick per nanosecond.
constexpr double kTicks = 1e9;
constexpr double kRate = 48000;

// The first tick at or after the frame.
std::uint64_t atFrame(std::uint64_t base, double frame) {
  // Rounding up matters because the queue rounds frames down. Frame 10 lies at 208333.33 ticks:
  // 208334 gives frame 10 again, while 208333 would give frame 9.
  return base + static_cast<std::uint64_t>(std::ceil(frame / kRate * kTicks));
}

TEST(MIDIScheduleQueue, CollectsEventsOfThisCycleAtTheirFrames) {
  MIDIScheduleQueue queue;
  const std::uint64_t now = 10'000'000'000ull;
  const std::int64_t lead = 5'000'000;  // 5 ms
  // Frames are counted from now plus the lead, so an event is handed over 5 ms ahead of its host
  // time.
  const std::uint64_t base = now + lead;
  queue.push(std::vector<Event>{
      noteOn(0, 70, 100, atFrame(base, 200.5)),  // floor to 200
      noteOn(0, 71, 100, atFrame(base, 256)),    // exactly one buffer ahead: stays
      noteOn(0, 72, 100, base - 1'000'000),      // late: frame 0
      noteOn(0, 73, 100, 0),                     // immediate: frame 0
      noteOn(0, 74, 100, atFrame(base, 10)),
  });
  const auto due = queue.collectDue_rt(now, lead, kTicks, kRate, 256);
  ASSERT_TRUE(due);
  std::vector<std::pair<std::int64_t, std::uint8_t>> got;
  for (const auto& d : *due) got.emplace_back(d.frame, d.event.data1);
  // Sorted by frame; 72 and 73 share frame 0 and keep the order in which they were pushed,
  // although 73 has the smaller host time.
  const std::vector<std::pair<std::int64_t, std::uint8_t>> expected = {{0, 72}, {0, 73}, {10, 74}, {200, 70}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(queue.delivered(), 4);
  ASSERT_EQ(queue.pendingEvents().size(), 1u);
  EXPECT_EQ(queue.pendingEvents()[0].data1, 71);

  // One buffer later the event that stayed lies exactly at the start of the cycle.
  const auto next = queue.collectDue_rt(now + atFrame(0, 256), lead, kTicks, kRate, 256);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].frame, 0);
}

// The cycle's boundary is found once for each cycle length and rate; every
// event near it must still land where the per-event formula puts it, as
// one queue sees the length and rates change.
TEST(MIDIScheduleQueue, EventsAroundTheCycleEndLandWhereTheFormulaPutsThem) {
  struct Case {
    double ticksPerSecond, sampleRate;
    std::uint32_t frames;
  };
  const Case cases[] = {{1e9, 48000, 256}, {1e9, 44100, 64},   {1e9, 96000, 4096},
                        {1e9, 22050, 1},   {24e6, 44100, 512}, {1e9 / 3, 88200, 333}};
  const std::uint64_t base = 7'000'000'000ull;
  MIDIScheduleQueue queue;
  for (const Case& c : cases) {
    // The cycle's end in ticks, often not a whole number: 256 frames at 48 kHz end at 5333333.33.
    // An event 5333333 ticks in is still due, at frame 255, and one at 5333334 has to wait.
    const double edge = c.frames / c.sampleRate * c.ticksPerSecond;
    for (std::int64_t step = -3; step <= 3; ++step) {
      // Probes three ticks either side of the end, the middle and the start of the cycle. Around
      // the start the offset goes down to -2, a late event that must be held at frame 0.
      for (const double at : {edge, edge / 2, 1.0}) {
        const auto d = static_cast<std::int64_t>(at) + step;
        const double x = std::floor(static_cast<double>(d) / c.ticksPerSecond * c.sampleRate);
        queue.clear();
        queue.push(std::vector<Event>{noteOn(0, 60, 100, base + static_cast<std::uint64_t>(d))});
        const auto due = queue.collectDue_rt(base, 0, c.ticksPerSecond, c.sampleRate, c.frames);
        const std::string where = "rate " + std::to_string(c.sampleRate) + ", " + std::to_string(d) + " ticks";
        if (x < c.frames) {
          ASSERT_EQ(due->size(), 1u) << where;
          EXPECT_EQ((*due)[0].frame, std::max<std::int64_t>(0, static_cast<std::int64_t>(x))) << where;
        } else {
          EXPECT_TRUE(due->empty()) << where;
        }
      }
    }
  }
}

// Host times keep their order to the end of the clock: events that can
// never be due wait like any far-future event, however large the lead,
// and a clear takes them.
TEST(MIDIScheduleQueue, EventsAtTheEndOfTheClockWait) {
  MIDIScheduleQueue queue;
  const std::uint64_t now = 10'000'000'000ull;
  queue.push(std::vector<Event>{noteOn(0, 60, 100, ~0ull), noteOn(0, 61, 100, ~0ull - 1'000'000'000ull),
                                noteOn(0, 62, 100, 1ull << 63), noteOn(0, 63, 100, now + 3600'000'000'000ull)});
  for (const std::int64_t lead : {std::int64_t{0}, std::int64_t{5'000'000}, std::numeric_limits<std::int64_t>::min()}) {
    const auto due = queue.collectDue_rt(now, lead, kTicks, kRate, 256);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty()) << "lead " << lead;
  }
  EXPECT_EQ(queue.pendingEvents().size(), 4u);
  queue.clear();
  EXPECT_TRUE(queue.pendingEvents().empty());
}

// A cycle with nothing due skips the pending events; each event must still
// come due in the very cycle it would alone, however the events arrived
// (late ones among early ones, immediate ones, early and late in the clock)
// and whatever was delivered before.
TEST(MIDIScheduleQueue, EachEventComesDueInTheCycleItWouldAlone) {
  for (const std::uint64_t start : {10'000'000'000ull, 1ull << 62}) {
    MIDIScheduleQueue queue;
    std::vector<std::unique_ptr<MIDIScheduleQueue>> alone;
    std::mt19937_64 random(start);
    std::uint64_t now = start;
    for (int cycle = 0; cycle < 60; ++cycle, now += atFrame(0, 256)) {
      std::vector<Event> batch;
      for (int k = static_cast<int>(random() % 4); k > 0; --k) {
        const auto ahead = static_cast<double>(random() % (256 * 20)) - 256 * 2;  // some already late
        const std::uint64_t time = random() % 8 == 0 ? 0 : now + static_cast<std::uint64_t>(ahead / kRate * kTicks);
        batch.push_back(
            noteOn(0, static_cast<std::uint8_t>(batch.size() + 1), static_cast<std::uint8_t>(cycle + 1), time));
        alone.push_back(std::make_unique<MIDIScheduleQueue>(1));
        alone.back()->push(std::vector<Event>{batch.back()});
      }
      queue.push(batch);

      const auto key = [](const MIDIScheduleQueue::DueEvent& d) {
        return std::tuple(d.frame, d.event.hostTime, d.event.data1, d.event.data2);
      };
      std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint8_t, std::uint8_t>> got, expected;
      const auto collect = [&](MIDIScheduleQueue& q, auto& into) {
        const auto due = q.collectDue_rt(now, 0, kTicks, kRate, 256);
        for (const auto& d : *due) into.push_back(key(d));
      };
      collect(queue, got);
      for (const auto& single : alone) collect(*single, expected);
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(got, expected) << "cycle " << cycle;
    }
  }
}

// All 600 events are immediate and thus due at once, so only the limit can hold any back: 512
// leave first and the other 88 stay for the next call.
TEST(MIDIScheduleQueue, DeliversAtMost512PerCycleAndTheRestNextCycle) {
  MIDIScheduleQueue queue;
  queue.push(std::vector<Event>(600, noteOn(0, 60, 100, 0)));
  EXPECT_EQ(queue.collectDue_rt(1, 0, kTicks, kRate, 64)->size(), 512u);
  EXPECT_EQ(queue.pendingEvents().size(), 88u);
  EXPECT_EQ(queue.collectDue_rt(2, 0, kTicks, kRate, 64)->size(), 88u);
  EXPECT_EQ(queue.delivered(), 600);
}

// Clearing does not undo the count of received events; it only leaves nothing to collect.
TEST(MIDIScheduleQueue, ClearDropsPendingButKeepsCounters) {
  MIDIScheduleQueue queue;
  queue.push(std::vector<Event>{noteOn(0, 60), noteOn(0, 61)});
  queue.clear();
  EXPECT_TRUE(queue.pendingEvents().empty());
  EXPECT_EQ(queue.received(), 2);
  EXPECT_TRUE(queue.collectDue_rt(1, 0, kTicks, kRate, 64)->empty());
}

}  // namespace
}  // namespace tonewhirl
