// SPDX-License-Identifier: ISC
// Message records shared by client and service. Plain values: copy them
// freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tonewhirl/midi_bytes.hpp"

namespace tonewhirl {

// Holds the values a client and the service exchange: a SoundHostRequest goes out, and a
// SoundHostReply brings back a status plus whatever extras apply. A request pairs a case with a
// payload, and its named factories are the way to build one, so the two agree. Start carries a
// SoundHostConfig, midi a list of SoundHostEvent, and restoreState raw bytes.
struct SoundHostConfig {
  std::string plugin = "Equator2";
  std::optional<std::string> outputDeviceUID;
  std::optional<std::int64_t> outputChannel;
  double level = 0.8;
  double offsetSeconds = 0;

  friend bool operator==(const SoundHostConfig&, const SoundHostConfig&);
};

// Callers fill this by position, as in {at, {0x90, 60, 100}}, so the order of the fields matters.
struct SoundHostEvent {
  std::uint64_t hostTime = 0;  // host clock ticks; 0 = as soon as possible
  MidiBytes bytes;

  friend bool operator==(const SoundHostEvent&, const SoundHostEvent&);
};

// loaded and running are separate: an instrument can be loaded without playing. Readers test
// loaded first, then running, before they use the device and rate fields.
struct SoundHostStatus {
  std::string instance;
  bool loaded = false;
  std::optional<std::string> pluginName;
  bool running = false;
  std::optional<std::string> deviceName;
  double sampleRate = 0;
  double latencyMilliseconds = 0;
  std::int64_t bufferFrames = 0;
  // Empty is shown as silence; 0 would be a real level of 0 dB, so the two must not be mixed up.
  std::optional<double> peakDecibels;
  std::int64_t midiReceived = 0;
  std::int64_t midiPlayed = 0;
  std::optional<std::string> problem;

  friend bool operator==(const SoundHostStatus&, const SoundHostStatus&);
};

// Exactly one of nine cases; three carry a payload.
class SoundHostRequest {
 public:
  // The values index kRequestCaseNames, so a new case needs its name at the same position there.
  enum class Case { status, listInstruments, start, stop, midi, panic, captureState, restoreState, showEditor };

  // The empty braces make a payload of std::monostate, the variant's first alternative, as in the
  // other cases without data.
  static SoundHostRequest status() { return SoundHostRequest(Case::status, {}); }
  static SoundHostRequest listInstruments() { return SoundHostRequest(Case::listInstruments, {}); }
  static SoundHostRequest start(SoundHostConfig config) { return SoundHostRequest(Case::start, std::move(config)); }
  static SoundHostRequest stop() { return SoundHostRequest(Case::stop, {}); }
  static SoundHostRequest midi(std::vector<SoundHostEvent> events) {
    return SoundHostRequest(Case::midi, std::move(events));
  }
  static SoundHostRequest panic() { return SoundHostRequest(Case::panic, {}); }
  static SoundHostRequest captureState() { return SoundHostRequest(Case::captureState, {}); }
  static SoundHostRequest restoreState(std::vector<std::uint8_t> state) {
    return SoundHostRequest(Case::restoreState, std::move(state));
  }
  static SoundHostRequest showEditor() { return SoundHostRequest(Case::showEditor, {}); }

  Case kind() const { return kind_; }
  // Payload accessors; each requires the matching case.
  const SoundHostConfig& config() const { return std::get<SoundHostConfig>(payload_); }
  // std::get throws std::bad_variant_access for any other case, so check kind() first. The
  // reference lives only as long as the request.
  const std::vector<SoundHostEvent>& events() const { return std::get<std::vector<SoundHostEvent>>(payload_); }
  const std::vector<std::uint8_t>& state() const { return std::get<std::vector<std::uint8_t>>(payload_); }

 private:
  using Payload = std::variant<std::monostate, SoundHostConfig, std::vector<SoundHostEvent>, std::vector<std::uint8_t>>;
  // Private, because nothing here checks that kind and payload match; the factories see to that.
  SoundHostRequest(Case kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Case kind_;
  Payload payload_;
};

// Case names exactly as they travel on the wire, in declaration order.
inline constexpr const char* kRequestCaseNames[] = {"status", "listInstruments", "start",        "stop",      "midi",
                                                    "panic",  "captureState",    "restoreState", "showEditor"};
// Works because the enumerators count from 0 without gaps: start is 2, and entry 2 is "start". The
// index is not range-checked.
inline const char* caseName(SoundHostRequest::Case c) { return kRequestCaseNames[static_cast<int>(c)]; }

struct SoundHostReply {
  // With no default constructor, even a reply that reports an error has to be given a status.
  explicit SoundHostReply(SoundHostStatus s) : status(std::move(s)) {}

  SoundHostStatus status;
  // An absent list differs from an empty one, which would mean that no instruments were found.
  std::optional<std::vector<std::string>> instruments;
  std::optional<std::vector<std::uint8_t>> state;
  std::optional<std::string> error;
};

}  // namespace tonewhirl
