// SPDX-License-Identifier: ISC
// The MIDI file reader: files built byte by byte here, well-made ones checked
// against the times they must give, broken ones against the sentence each
// must end in, and never a read past the bytes it was given.
#include "client/smf_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "client/midi_file.hpp"
#include "tests/temp_folder.hpp"

namespace tonewhirl {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bigEndian(std::uint32_t value, int count) {
  Bytes bytes;
  for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  return bytes;
}

// A delta time, as a variable-length quantity.
Bytes delta(std::uint32_t ticks) {
  Bytes bytes = {static_cast<std::uint8_t>(ticks & 0x7F)};
  while (ticks >>= 7) bytes.insert(bytes.begin(), static_cast<std::uint8_t>(0x80 | (ticks & 0x7F)));
  return bytes;
}

Bytes header(int format, int tracks, std::uint16_t division) {
  return Bytes{'M', 'T', 'h', 'd'} + bigEndian(6, 4) + bigEndian(format, 2) + bigEndian(tracks, 2) +
         bigEndian(division, 2);
}

// A chunk that tells its length truly, or claims another.
Bytes chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> claimed = std::nullopt) {
  return Bytes(id, id + 4) + bigEndian(claimed.value_or(static_cast<std::uint32_t>(body.size())), 4) + body;
}

Bytes track(const Bytes& events) { return chunk("MTrk", events); }

Bytes tempo(std::uint32_t microsecondsPerQuarter) {
  return Bytes{0xFF, 0x51, 0x03} + bigEndian(microsecondsPerQuarter, 3);
}

const Bytes kEndOfTrack = {0xFF, 0x2F, 0x00};
const Bytes kOneNote = delta(0) + Bytes{0x90, 60, 100} + delta(48) + Bytes{0x80, 60, 0} + delta(0) + kEndOfTrack;
constexpr std::uint16_t kPerQuarter = 96;

struct Expected {
  double seconds;
  Bytes bytes;
};

void expectMessages(const MidiFile& file, const std::vector<Expected>& expected) {
  ASSERT_EQ(file.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(file.messages[i].bytes, expected[i].bytes);
    EXPECT_DOUBLE_EQ(file.messages[i].seconds, expected[i].seconds);
  }
  EXPECT_DOUBLE_EQ(file.lengthSeconds, expected.back().seconds);
}

TEST(SmfReaderTest, FormatZeroKeepsRunningStatusAndSkipsWhatIsNotPlayed) {
  // 96 ticks a quarter at the 120 beats a minute a file starts with: a tick is 1/192 s.
  const Bytes events = delta(0) + Bytes{0xFF, 0x03, 4, 'l', 'e', 'a', 'd'} +  // a name
                       delta(0) + Bytes{0xC0, 5} +                            // program change, one data byte
                       delta(0) + Bytes{0x90, 60, 100} +                      //
                       delta(48) + Bytes{62, 90} +                            // running status
                       delta(48) + Bytes{0xF0, 3, 0x7E, 0x09, 0xF7} +         // a system exclusive
                       delta(0) + Bytes{60, 0} +                              // running status goes on past it
                       delta(96) + Bytes{0xFF, 0x01, 2, 'h', 'i'} + delta(0) + Bytes{62, 0} +  // and past a meta event
                       delta(192) + Bytes{0xE3, 0x00, 0x40} +                                  //
                       delta(0) + kEndOfTrack;
  const MidiFile file = parseMidiFile(header(0, 1, kPerQuarter) + track(events), "song.mid");
  expectMessages(file, {{0, {0xC0, 5}},
                        {0, {0x90, 60, 100}},
                        {0.25, {0x90, 62, 90}},
                        {0.5, {0x90, 60, 0}},
                        {1.0, {0x90, 62, 0}},
                        {2.0, {0xE3, 0x00, 0x40}}});
}

TEST(SmfReaderTest, FormatOneTimesEveryTrackThroughTheTempoMap) {
  // The tempo track quickens to 240 beats a minute, then slows to 60 at
  // tick 192; the notes lie in the tracks after it, two of them at tick 96.
  const Bytes tempoTrack = delta(0) + tempo(250'000) + delta(0) + Bytes{0xFF, 0x58, 4, 4, 2, 24, 8} + delta(192) +
                           tempo(1'000'000) + delta(0) + kEndOfTrack;
  const Bytes melody = delta(0) + Bytes{0x90, 60, 100} + delta(96) + Bytes{0x80, 60, 0} + delta(96) +
                       Bytes{0x90, 64, 100} + delta(96) + Bytes{0x80, 64, 0} + delta(0) + kEndOfTrack;
  const Bytes bass = delta(96) + Bytes{0x91, 36, 80} + delta(192) + Bytes{0x81, 36, 0} + delta(0) + kEndOfTrack;
  const MidiFile file =
      parseMidiFile(header(1, 3, kPerQuarter) + track(tempoTrack) + track(melody) + track(bass), "song.mid");
  // At one tick, the earlier track first.
  expectMessages(file, {{0, {0x90, 60, 100}},
                        {0.25, {0x80, 60, 0}},
                        {0.25, {0x91, 36, 80}},
                        {0.5, {0x90, 64, 100}},
                        {1.5, {0x80, 64, 0}},
                        {1.5, {0x81, 36, 0}}});
}

TEST(SmfReaderTest, TimesComeOutToTheLastBitAsTheyDidThroughLibsmf) {
  // A time signature starts a stretch of the tempo map of its own, which
  // shifts the rounding after it: libsmf timed the note off at
  // 0x1.8000000000001p-4 s, a bit above the 0.09375 s that 30 ticks of 1/320 s
  // come to, and the player keeps every time it had.
  const Bytes tempoTrack =
      delta(0) + tempo(300'000) + delta(1) + Bytes{0xFF, 0x58, 4, 3, 2, 24, 8} + delta(0) + kEndOfTrack;
  const Bytes notes = delta(0) + Bytes{0x90, 60, 100} + delta(30) + Bytes{0x80, 60, 0} + delta(0) + kEndOfTrack;
  const MidiFile file = parseMidiFile(header(1, 2, kPerQuarter) + track(tempoTrack) + track(notes), "song.mid");
  ASSERT_EQ(file.messages.size(), 2u);
  EXPECT_EQ(file.messages[1].seconds, 0x1.8000000000001p-4);
}

TEST(SmfReaderTest, SmpteDivisionCountsFramesAndIgnoresTempo) {
  struct Case {
    std::int8_t framesPerSecond;
    std::uint8_t ticksPerFrame;
    std::uint32_t ticks;
    double seconds;
  };
  for (const Case& c : {Case{25, 40, 500, 0.5}, Case{24, 10, 360, 1.5}, Case{30, 4, 60, 0.5},
                        Case{29, 100, 3000, 1.001}}) {  // 29 is 30 drop-frame: 30 frames every 1.001 s
    SCOPED_TRACE(std::to_string(c.framesPerSecond) + " frames of " + std::to_string(c.ticksPerFrame));
    const auto division =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(-c.framesPerSecond) << 8 | c.ticksPerFrame);
    const Bytes events = delta(0) + tempo(250'000) + delta(0) + Bytes{0x90, 60, 100} + delta(c.ticks) +
                         Bytes{0x80, 60, 0} + delta(0) + kEndOfTrack;
    const MidiFile file = parseMidiFile(header(0, 1, division) + track(events), "song.mid");
    expectMessages(file, {{0, {0x90, 60, 100}}, {c.seconds, {0x80, 60, 0}}});
  }
}

TEST(SmfReaderTest, FormatTwoPlaysItsTracksOneAfterAnotherEachWithItsOwnTempo) {
  // The first track at 240 beats a minute ends at tick 192, half a second in;
  // the second starts there at the 120 a track starts with.
  const Bytes first = delta(0) + tempo(250'000) + delta(0) + Bytes{0x90, 60, 100} + delta(96) + Bytes{0x80, 60, 0} +
                      delta(96) + kEndOfTrack;
  const Bytes second = delta(0) + Bytes{0x90, 64, 100} + delta(96) + Bytes{0x80, 64, 0} + delta(0) + kEndOfTrack;
  const MidiFile file = parseMidiFile(header(2, 2, kPerQuarter) + track(first) + track(second), "song.mid");
  expectMessages(file, {{0, {0x90, 60, 100}}, {0.25, {0x80, 60, 0}}, {0.5, {0x90, 64, 100}}, {1.0, {0x80, 64, 0}}});
}

TEST(SmfReaderTest, ReadsPastWhatItDoesNotKnow) {
  // A longer header, an unknown chunk between the tracks, a track without its
  // End of Track, and bytes after the last track.
  const Bytes longHeader = Bytes{'M', 'T', 'h', 'd'} + bigEndian(8, 4) + bigEndian(1, 2) + bigEndian(2, 2) +
                           bigEndian(kPerQuarter, 2) + Bytes{0xAA, 0xBB};
  const Bytes unended = delta(0) + Bytes{0x91, 48, 90} + delta(96) + Bytes{0x81, 48, 0};
  const MidiFile file = parseMidiFile(
      longHeader + track(kOneNote) + chunk("XFIH", {1, 2, 3, 0xFF}) + track(unended) + Bytes{0, 0, 0}, "song.mid");
  expectMessages(file, {{0, {0x90, 60, 100}}, {0, {0x91, 48, 90}}, {0.25, {0x80, 60, 0}}, {0.5, {0x81, 48, 0}}});
}

TEST(SmfReaderTest, BrokenFilesAreRefusedWithASentence) {
  const std::string unreadable = "song.mid is not a MIDI file that can be read.";
  const std::string noNotes = "song.mid holds no notes to play.";
  const std::string tooLarge = "song.mid is too large to be a MIDI file.";
  const Bytes good = header(0, 1, kPerQuarter);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
    std::size_t maxEvents = kMaxMidiFileEvents;
  };
  const Case cases[] = {
      {"nothing", {}, unreadable},
      {"not a MIDI file", Bytes{'R', 'I', 'F', 'F'} + bigEndian(6, 4) + Bytes(6, 0) + track(kOneNote), unreadable},
      {"a header cut short", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0}, unreadable},
      {"a header too short to hold the division", chunk("MThd", {0, 0, 0, 1}) + track(kOneNote), unreadable},
      {"format 3", header(3, 1, kPerQuarter) + track(kOneNote), unreadable},
      {"no ticks to a quarter note", header(0, 1, 0) + track(kOneNote), unreadable},
      {"no ticks to a frame", header(0, 1, 0xE700) + track(kOneNote), unreadable},
      {"23 frames a second", header(0, 1, 0xE928) + track(kOneNote), unreadable},
      // The over-read that aborted the player: a chunk that says it runs on past the file.
      {"a track longer than the file", good + chunk("MTrk", kOneNote, 1000), unreadable},
      {"a chunk length near 4 GiB", good + chunk("MTrk", kOneNote, 0xFFFFFFFF), unreadable},
      {"a track header cut short", good + Bytes{'M', 'T', 'r', 'k', 0, 0}, unreadable},
      {"a track missing", header(1, 2, kPerQuarter) + track(kOneNote), unreadable},
      {"a delta time running off the end", good + track(delta(0) + Bytes{0x90, 60, 100} + Bytes{0x83, 0x80}),
       unreadable},
      {"a delta time of five bytes", good + track(Bytes{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}), unreadable},
      {"running status with no status yet", good + track(delta(0) + Bytes{60, 100} + delta(0) + kEndOfTrack),
       unreadable},
      // The meta event's text would run on into the next track: read there, it
      // would be taken for this one's.
      {"a meta event past its track",
       header(1, 2, kPerQuarter) + track(delta(0) + Bytes{0xFF, 0x01, 20, 'a'}) + track(kOneNote), unreadable},
      {"a system exclusive past its track",
       header(1, 2, kPerQuarter) + track(delta(0) + Bytes{0xF0, 20, 0x7E}) + track(kOneNote), unreadable},
      {"a message cut short", good + track(delta(0) + Bytes{0x90, 60}), unreadable},
      {"a status byte where data goes", good + track(delta(0) + Bytes{0x90, 60, 0x85} + delta(0) + kEndOfTrack),
       unreadable},
      {"a system common message", good + track(delta(0) + Bytes{0xF2, 0, 0} + kOneNote), unreadable},
      {"no tracks", header(1, 0, kPerQuarter), noNotes},
      {"only meta events", good + track(delta(0) + tempo(400'000) + delta(0) + kEndOfTrack), noNotes},
      {"more events than the cap", good + track(kOneNote), tooLarge, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parseMidiFile(c.bytes, "song.mid", c.maxEvents);
      ADD_FAILURE() << "read without an error";
    } catch (const MidiFileError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
  // At the cap, and not above it, the file is read.
  EXPECT_EQ(parseMidiFile(good + track(kOneNote), "song.mid", 3).messages.size(), 2u);
}

TEST(SmfReaderTest, EveryPrefixOfAFileIsRefusedWithoutAReadPastIt) {
  // Each prefix goes into a buffer of exactly its size, so that a read one
  // byte past it is caught under AddressSanitizer.
  const Bytes whole = header(1, 2, kPerQuarter) + track(delta(0) + tempo(300'000) + delta(0) + kEndOfTrack) +
                      track(delta(0) + Bytes{0xF0, 2, 0x01, 0xF7} + kOneNote);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE("the first " + std::to_string(size) + " bytes");
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(parseMidiFile(prefix, "song.mid"), MidiFileError);
  }
  EXPECT_EQ(parseMidiFile(whole, "song.mid").messages.size(), 2u);
}

TEST(SmfReaderTest, ReadMidiFileNamesTheFileItCouldNotRead) {
  const testing::TempFolder folder;
  const std::string path = folder / "broken.mid";
  const Bytes bytes = header(0, 1, kPerQuarter) + chunk("MTrk", kOneNote, 1000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  try {
    readMidiFile(path);
    FAIL() << "read without an error";
  } catch (const MidiFileError& error) {
    EXPECT_EQ(error.what(), path + " is not a MIDI file that can be read.");
  }
}

}  // namespace
}  // namespace tonewhirl
