// SPDX-License-Identifier: ISC
#include "client/smf_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

namespace tonewhirl {
namespace {

// Thrown inside the reader; parseMidiFile turns them into sentences naming the file.
struct Malformed {};
struct TooLarge {};

// Reads forward through one span; every read checks the end first.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return at_ == bytes_.size(); }
  std::size_t left() const { return bytes_.size() - at_; }

  std::uint8_t peek() const {
    if (done()) throw Malformed{};
    return bytes_[at_];
  }

  std::uint8_t byte() {
    const std::uint8_t value = peek();
    ++at_;
    return value;
  }

  std::span<const std::uint8_t> take(std::size_t count) {
    if (count > left()) throw Malformed{};
    const std::span<const std::uint8_t> taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }

  std::uint32_t bigEndian(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte();
    return value;
  }

  // A variable-length quantity: seven bits a byte, high bit set on all but
  // the last, at most four bytes.
  std::uint32_t quantity() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t next = byte();
      value = value << 7 | (next & 0x7F);
      if ((next & 0x80) == 0) return value;
    }
    throw Malformed{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool isChunk(std::span<const std::uint8_t> id, const char* name) { return std::memcmp(id.data(), name, 4) == 0; }

enum class Kind : std::uint8_t { kMessage, kTempo, kMeter };

struct TrackEvent {
  std::uint64_t ticks = 0;  // from the start of the track
  Kind kind = Kind::kMessage;
  std::uint8_t length = 0;  // of a message
  std::array<std::uint8_t, 3> bytes{};
  std::uint32_t microsecondsPerQuarter = 0;  // of a tempo change
};

struct Track {
  std::vector<TrackEvent> events;
  std::uint64_t endTicks = 0;  // its End of Track, or its last event without one
};

// Data bytes after a channel-voice status.
int dataLength(std::uint8_t status) {
  const int kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Keeps the channel-voice messages, tempo changes and time signatures; skips
// the other meta events and system exclusives.
Track readTrack(std::span<const std::uint8_t> chunk, std::size_t& eventsLeft) {
  ByteReader in(chunk);
  Track track;
  std::uint64_t ticks = 0;
  std::uint8_t running = 0;  // no status yet
  while (!in.done()) {
    if (eventsLeft == 0) throw TooLarge{};
    --eventsLeft;
    ticks += in.quantity();
    std::uint8_t status = in.peek();
    if (status & 0x80) {
      in.byte();
    } else if (running != 0) {
      status = running;
    } else {
      throw Malformed{};
    }
    if (status == 0xFF) {
      const std::uint8_t type = in.byte();
      const std::span<const std::uint8_t> data = in.take(in.quantity());
      if (type == 0x2F) {
        track.endTicks = ticks;
        return track;
      }
      if (type == 0x51 && data.size() >= 3) {
        const std::uint32_t tempo = std::uint32_t{data[0]} << 16 | std::uint32_t{data[1]} << 8 | data[2];
        if (tempo > 0) track.events.push_back({.ticks = ticks, .kind = Kind::kTempo, .microsecondsPerQuarter = tempo});
      } else if (type == 0x58 && data.size() >= 4) {
        track.events.push_back({.ticks = ticks, .kind = Kind::kMeter});
      }
    } else if (status == 0xF0 || status == 0xF7) {
      in.take(in.quantity());
    } else if (status >= 0xF0) {
      throw Malformed{};  // system common and real-time messages have no place in a file
    } else {
      // Meta events and system exclusives leave it alone: files in the wild
      // lean on that, and no well-made one is read differently for it.
      running = status;
      TrackEvent event{.ticks = ticks, .kind = Kind::kMessage, .length = 1, .bytes = {status}};
      for (int i = dataLength(status); i > 0; --i) {
        const std::uint8_t data = in.byte();
        if (data & 0x80) throw Malformed{};
        event.bytes[event.length++] = data;
      }
      track.events.push_back(event);
    }
  }
  // Ends with its chunk but without an End of Track: played as it stands.
  track.endTicks = ticks;
  return track;
}

// Seconds from ticks. With ticks per quarter note, through a tempo map built
// as the events go by in time order; with SMPTE division, a fixed rate.
class Clock {
 public:
  static Clock perQuarter(std::uint16_t ticksPerQuarter) { return Clock(ticksPerQuarter, 0); }
  static Clock smpte(double ticksPerSecond) { return Clock(0, ticksPerSecond); }

  // A tempo change or time signature at ticks, no earlier than the last.
  // Each starts a stretch of its own, a time signature keeping the tempo;
  // computed this way the times match libsmf's to the last bit.
  void change(const TrackEvent& event) {
    if (ticksPerSecond_ > 0) return;
    if (stretches_.back().ticks != event.ticks) {
      stretches_.push_back({event.ticks, secondsAt(event.ticks), stretches_.back().microsecondsPerQuarter});
    }
    if (event.kind == Kind::kTempo) stretches_.back().microsecondsPerQuarter = event.microsecondsPerQuarter;
  }

  double secondsAt(std::uint64_t ticks) const {
    if (ticksPerSecond_ > 0) return static_cast<double>(ticks) / ticksPerSecond_;
    // The last stretch that starts before ticks (the first at tick 0): a
    // change takes effect after the events at its own tick, which lie at
    // the same time either way.
    auto stretch = stretches_.rbegin();
    while (std::next(stretch) != stretches_.rend() && stretch->ticks >= ticks) ++stretch;
    return stretch->seconds +
           static_cast<double>(ticks - stretch->ticks) *
               (stretch->microsecondsPerQuarter / (static_cast<double>(ticksPerQuarter_) * 1000000.0));
  }

 private:
  struct Stretch {
    std::uint64_t ticks;
    double seconds;
    std::uint32_t microsecondsPerQuarter;
  };

  Clock(std::uint16_t ticksPerQuarter, double ticksPerSecond)
      : ticksPerQuarter_(ticksPerQuarter), ticksPerSecond_(ticksPerSecond) {}

  std::uint16_t ticksPerQuarter_;
  double ticksPerSecond_;
  std::vector<Stretch> stretches_{{0, 0.0, 500'000}};  // 120 beats a minute until told
};

// Events in time order, the same order libsmf gave: by tick, then by track,
// then as they stand in their track. The clock sees every change on the way
// and is returned as it stands after the last.
Clock timeMessages(std::span<const TrackEvent> events, Clock clock, double start, std::vector<TimedMidi>& messages) {
  for (const TrackEvent& event : events) {
    if (event.kind != Kind::kMessage) {
      clock.change(event);
    } else {
      messages.push_back(
          {start + clock.secondsAt(event.ticks), {event.bytes.begin(), event.bytes.begin() + event.length}});
    }
  }
  return clock;
}

MidiFile parse(std::span<const std::uint8_t> bytes, std::size_t maxEvents) {
  ByteReader file(bytes);
  if (!isChunk(file.take(4), "MThd")) throw Malformed{};
  const std::uint32_t headerLength = file.bigEndian(4);
  if (headerLength < 6) throw Malformed{};
  ByteReader header(file.take(headerLength));  // a longer header keeps its extra bytes to itself
  const std::uint16_t format = header.bigEndian(2);
  const std::uint16_t trackCount = header.bigEndian(2);
  const std::uint16_t division = header.bigEndian(2);
  if (format > 2) throw Malformed{};

  Clock clock = Clock::perQuarter(division);
  if (division & 0x8000) {
    const int framesPerSecond = -static_cast<std::int8_t>(division >> 8);
    const int ticksPerFrame = division & 0xFF;
    if (ticksPerFrame == 0) throw Malformed{};
    switch (framesPerSecond) {
      case 24:
      case 25:
      case 30:
        clock = Clock::smpte(static_cast<double>(framesPerSecond) * ticksPerFrame);
        break;
      case 29:  // 30 drop-frame: 29.97 frames a second
        clock = Clock::smpte(30000.0 / 1001.0 * ticksPerFrame);
        break;
      default:
        throw Malformed{};
    }
  } else if (division == 0) {
    throw Malformed{};
  }

  // Unknown chunks are skipped; anything after the last track is left unread.
  std::vector<Track> tracks;
  std::size_t eventsLeft = maxEvents;
  while (tracks.size() < trackCount) {
    const std::span<const std::uint8_t> id = file.take(4);
    const std::span<const std::uint8_t> body = file.take(file.bigEndian(4));
    if (isChunk(id, "MTrk")) tracks.push_back(readTrack(body, eventsLeft));
  }

  MidiFile midi;
  std::size_t messageCount = 0;
  for (const Track& track : tracks) {
    messageCount += std::count_if(track.events.begin(), track.events.end(),
                                  [](const TrackEvent& event) { return event.kind == Kind::kMessage; });
  }
  midi.messages.reserve(messageCount);
  if (format == 2) {
    double start = 0;
    for (const Track& track : tracks) {
      const Clock after = timeMessages(track.events, clock, start, midi.messages);
      start += after.secondsAt(track.endTicks);
    }
  } else {
    std::vector<TrackEvent> merged;
    for (Track& track : tracks) {
      merged.insert(merged.end(), track.events.begin(), track.events.end());
      std::vector<TrackEvent>().swap(track.events);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TrackEvent& a, const TrackEvent& b) { return a.ticks < b.ticks; });
    timeMessages(merged, clock, 0, midi.messages);
  }
  if (!midi.messages.empty()) midi.lengthSeconds = midi.messages.back().seconds;
  return midi;
}

}  // namespace

MidiFile parseMidiFile(std::span<const std::uint8_t> bytes, const std::string& name, std::size_t maxEvents) {
  MidiFile midi;
  try {
    midi = parse(bytes, maxEvents);
  } catch (const Malformed&) {
    throw MidiFileError(name + " is not a MIDI file that can be read.");
  } catch (const TooLarge&) {
    throw MidiFileError(name + " is too large to be a MIDI file.");
  }
  if (midi.messages.empty()) throw MidiFileError(name + " holds no notes to play.");
  return midi;
}

}  // namespace tonewhirl
