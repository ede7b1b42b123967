// SPDX-License-Identifier: ISC
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/text/unicode_text.hpp"

namespace tonewhirl {
namespace {

// Pins down when the protocol records compare equal, that event bytes survive copying and moving,
// and what payload a request carries. The builders below start from a default config and set only
// the fields a case is about, so that a comparison turns on those alone. Text in records is
// compared by canonical equivalence and numbers by the usual floating-point rules, which is why
// NaN appears here. The last two tests cover text search and ordering, which ignore letter case
// where record equality does not.
const double kNaN = std::nan("");

SoundHostConfig withChannel(std::optional<std::int64_t> channel) {
  SoundHostConfig c;
  c.outputChannel = channel;
  return c;
}

SoundHostConfig withDevice(std::optional<std::string> uid) {
  SoundHostConfig c;
  c.outputDeviceUID = std::move(uid);
  return c;
}

// The default level equals the config's own, so passing just a name changes only the plugin.
SoundHostConfig withPlugin(std::string plugin, double level = 0.8) {
  SoundHostConfig c;
  c.plugin = std::move(plugin);
  c.level = level;
  return c;
}

TEST(Records, ConfigDefaults) {
  const SoundHostConfig c;
  EXPECT_EQ(c.plugin, "Equator2");
  EXPECT_FALSE(c.outputDeviceUID);
  EXPECT_FALSE(c.outputChannel);
  EXPECT_EQ(c.level, 0.8);
  EXPECT_EQ(c.offsetSeconds, 0);
  // Two separately built defaults must match, so no default may be a value like NaN.
  EXPECT_EQ(c, SoundHostConfig());
}

TEST(Records, ConfigEquality) {
  struct Case {
    const char* what;
    SoundHostConfig a, b;
    bool equal;
  };
  // Channel 0 and an empty UID are values in their own right and must not merge with absent ones.
  // The two accented names are one code point against a letter plus a combining accent.
  const Case cases[] = {
      {"absent channel vs 0", withChannel(std::nullopt), withChannel(0), false},
      {"same channel", withChannel(3), withChannel(3), true},
      {"absent device vs empty", withDevice(std::nullopt), withDevice(""), false},
      {"composed vs decomposed name", withPlugin("Caf\u00e9"), withPlugin("Cafe\u0301"), true},
      {"letter case counts", withPlugin("kars"), withPlugin("Kars"), false},
      {"zero and minus zero level", withPlugin("x", 0.0), withPlugin("x", -0.0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
  }
  const SoundHostConfig nanLevel = withPlugin("x", kNaN);
  // Comparing an object with itself also rules out a shortcut that calls equal addresses equal.
  EXPECT_NE(nanLevel, nanLevel);
}

TEST(Records, EventEquality) {
  // The shorter message is a prefix of the longer one, so the length has to count.
  EXPECT_NE((SoundHostEvent{5, {0x90, 60}}), (SoundHostEvent{5, {0x90, 60, 100}}));
  EXPECT_EQ((SoundHostEvent{5, {}}), (SoundHostEvent{5, {}}));
  EXPECT_NE((SoundHostEvent{5, {0x90}}), (SoundHostEvent{6, {0x90}}));
}

// Short messages live in the value, long ones on the heap: copies, moves and
// assignments between the two keep every byte.
TEST(Records, EventBytesKeepEveryByteWhereverTheyLive) {
  std::vector<std::uint8_t> sysex(300);
  // The cast wraps: bytes run 0 to 255, then 0 to 43, so a shifted or cut copy shows up.
  for (std::size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::vector<std::uint8_t>> contents = {
      {}, {0x90, 60, 100}, std::vector<std::uint8_t>(MidiBytes::kInlineCapacity, 7), sysex};
  for (const auto& bytes : contents) {
    // Pairing each content with each other one makes assignments go from short to long, long to
    // short and between equals.
    for (const auto& other : contents) {
      const MidiBytes original(bytes);
      MidiBytes copy = original;
      // The four-iterator form also compares lengths, so a truncated copy fails.
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin(), bytes.end()));
      MidiBytes moved = std::move(copy);
      EXPECT_EQ(moved, original);
      MidiBytes assigned(other);
      assigned = moved;
      EXPECT_EQ(assigned, original);
      MidiBytes moveAssigned(other);
      // This empties the claim on moved, so nothing after it may rely on its bytes.
      moveAssigned = std::move(moved);
      EXPECT_EQ(moveAssigned, original);
      EXPECT_EQ(MidiBytes(other) == original, other == bytes);
    }
  }
}

TEST(Records, StatusEquality) {
  SoundHostStatus withPeak;
  withPeak.peakDecibels = -100;
  EXPECT_NE(SoundHostStatus(), withPeak);
  EXPECT_EQ(withPeak, withPeak);

  SoundHostStatus nanRate;
  nanRate.sampleRate = kNaN;
  EXPECT_NE(nanRate, nanRate);
  SoundHostStatus nanPeak;
  nanPeak.peakDecibels = kNaN;
  EXPECT_NE(nanPeak, nanPeak);

  SoundHostStatus composed, decomposed;
  composed.problem = "\u00c5 problem";
  decomposed.problem = "A\u030a problem";
  // Status texts follow the same rule as plugin names: one code point equals letter plus ring.
  EXPECT_EQ(composed, decomposed);
}

TEST(Records, RequestCasesCarryTheirPayload) {
  const auto start = SoundHostRequest::start(withPlugin("Kars"));
  EXPECT_EQ(start.kind(), SoundHostRequest::Case::start);
  EXPECT_EQ(start.config().plugin, "Kars");
  EXPECT_TRUE(SoundHostRequest::midi({}).events().empty());
  EXPECT_EQ(SoundHostRequest::restoreState({1, 2}).state(), (std::vector<std::uint8_t>{1, 2}));
  // Compares the characters; EXPECT_EQ on C strings would compare pointers.
  EXPECT_STREQ(caseName(SoundHostRequest::Case::showEditor), "showEditor");
}

TEST(TextServices, ContainsIgnoringCaseAndDiacritics) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool found;
  };
  // An empty needle is found nowhere, unlike with std::string::find, which reports position 0. The
  // sharp s matches "SS", so folding may change the length of the text.
  const Case cases[] = {
      {"Equator2", "equator2", true},
      {"u-he: \u00c9quator 2", "equator", true},
      {"Equator 2", "\u00e9QUA", true},
      {"Kars", "", false},
      {"", "", false},
      {"Kars", "Kars by DPF", false},  // never searched the other way round
      {"Stra\u00dfe", "STRASSE", true},
      {"Nekobi", "kob", true},
      {"Nekobi", "bik", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsIgnoringCaseAndDiacritics(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
  }
}

TEST(TextServices, CaseInsensitiveOrder) {
  EXPECT_TRUE(localizedCaseInsensitiveLess("apple", "Banana"));
  EXPECT_TRUE(localizedCaseInsensitiveLess("Banana", "cherry"));
  // Neither spelling may come before the other: a sort needs them to be equivalent, and a true in
  // both directions would break its ordering rules.
  EXPECT_FALSE(localizedCaseInsensitiveLess("banana", "BANANA"));
  EXPECT_FALSE(localizedCaseInsensitiveLess("BANANA", "banana"));
}

}  // namespace
}  // namespace tonewhirl
