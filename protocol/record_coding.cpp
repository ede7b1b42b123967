// SPDX-License-Identifier: ISC
#include "protocol/record_coding.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tonewhirl {
namespace {

// Decodes the keyed container under key with decode. The reader hands the
// container to a callback, so the value is carried out through an optional.
template <class Decode>
auto requiredRecord(const KeyedReader& in, std::string_view key, Decode decode) {
  // The optional starts empty, so the decoded record type needs no default constructor; value
  // takes whatever type decode returns.
  std::optional<std::invoke_result_t<Decode, const KeyedReader&>> value;
  in.requiredContainer(key, [&](const KeyedReader& nested) { value.emplace(decode(nested)); });
  // This relies on requiredContainer either having run the callback or having thrown, since
  // dereferencing an empty optional is undefined. The move is spelled out because *value is an
  // lvalue and would otherwise be copied.
  return std::move(*value);
}

// A name's index in kRequestCaseNames is taken as the enumerator's value, so the table and the
// enum must keep the same order. The name must be in the table: a miss gives the index one past
// its end, which matches no entry. decodeRequest meets this by passing only a key that keysAmong
// matched.
SoundHostRequest::Case caseNamed(std::string_view name) {
  const auto found = std::find_if(std::begin(kRequestCaseNames), std::end(kRequestCaseNames),
                                  [&](const char* candidate) { return name == candidate; });
  return static_cast<SoundHostRequest::Case>(std::distance(std::begin(kRequestCaseNames), found));
}

// Fills the container that encode opened under the case name. A payload goes under "_0", the key
// decodeCase reads, so the two switches must change together.
void encodePayload(const SoundHostRequest& request, KeyedWriter& out) {
  using Case = SoundHostRequest::Case;
  switch (request.kind()) {
    case Case::start:
      out.writeContainer("_0", [&](KeyedWriter& w) { encode(request.config(), w); });
      break;
    case Case::midi:
      // An empty event list is still written, as a list of zero elements, because decodeEvents
      // requires the key.
      out.writeContainerList("_0", request.events().size(),
                             [&](std::size_t i, KeyedWriter& w) { encode(request.events()[i], w); });
      break;
    case Case::restoreState:
      out.writeBytes("_0", request.state());
      break;
    // These cases write nothing, which leaves an empty container as the whole message body.
    case Case::status:
    case Case::listInstruments:
    case Case::stop:
    case Case::panic:
    case Case::captureState:
    case Case::showEditor:
      break;
  }
}

// Elements arrive in list order, so appending keeps the events in the order sent and the index can
// be ignored. If one element fails, the exception discards the events gathered so far.
std::vector<SoundHostEvent> decodeEvents(const KeyedReader& in) {
  std::vector<SoundHostEvent> events;
  in.requiredContainerList("_0",
                           [&](std::size_t, const KeyedReader& element) { events.push_back(decodeEvent(element)); });
  return events;
}

// Cases without a payload never look inside the container, so stray keys there are not reported.
SoundHostRequest decodeCase(SoundHostRequest::Case kind, const KeyedReader& in) {
  using Case = SoundHostRequest::Case;
  switch (kind) {
    case Case::start:
      return SoundHostRequest::start(requiredRecord(in, "_0", decodeConfig));
    case Case::midi:
      return SoundHostRequest::midi(decodeEvents(in));
    case Case::restoreState:
      return SoundHostRequest::restoreState(in.requiredBytes("_0"));
    case Case::status:
      return SoundHostRequest::status();
    case Case::listInstruments:
      return SoundHostRequest::listInstruments();
    case Case::stop:
      return SoundHostRequest::stop();
    case Case::panic:
      return SoundHostRequest::panic();
    case Case::captureState:
      return SoundHostRequest::captureState();
    case Case::showEditor:
      break;  // returned below, so that every path returns
  }
  return SoundHostRequest::showEditor();
}

}  // namespace

void encode(const SoundHostConfig& config, KeyedWriter& out) {
  out.writeText("plugin", config.plugin);
  // A missing key reads back as nullopt, so absence survives the round trip. An empty string is
  // still written and stays distinct from no value.
  if (config.outputDeviceUID) out.writeText("outputDeviceUID", *config.outputDeviceUID);
  if (config.outputChannel) out.writeInt("outputChannel", *config.outputChannel);
  out.writeFloat("level", config.level);
  out.writeFloat("offsetSeconds", config.offsetSeconds);
}

void encode(const SoundHostEvent& event, KeyedWriter& out) {
  out.writeUInt("hostTime", event.hostTime);
  // Uses a byte list, not writeBytes, to match requiredByteList in decodeEvent. The bytes 0x90
  // 0x3C 0x64 become three integer nodes: 144, 60, 100.
  out.writeByteList("bytes", {event.bytes.data(), event.bytes.size()});
}

void encode(const SoundHostStatus& status, KeyedWriter& out) {
  out.writeText("instance", status.instance);
  out.writeBool("loaded", status.loaded);
  if (status.pluginName) out.writeText("pluginName", *status.pluginName);
  out.writeBool("running", status.running);
  if (status.deviceName) out.writeText("deviceName", *status.deviceName);
  out.writeFloat("sampleRate", status.sampleRate);
  out.writeFloat("latencyMilliseconds", status.latencyMilliseconds);
  out.writeInt("bufferFrames", status.bufferFrames);
  if (status.peakDecibels) out.writeFloat("peakDecibels", *status.peakDecibels);
  out.writeInt("midiReceived", status.midiReceived);
  out.writeInt("midiPlayed", status.midiPlayed);
  if (status.problem) out.writeText("problem", *status.problem);
}

// The case name is the only top-level key and wraps the payload. Two MIDI events give one outer
// key holding "_0", a list of two containers. The spelling from caseName must match
// kRequestCaseNames, or decodeRequest will not find the key.
void encode(const SoundHostRequest& request, KeyedWriter& out) {
  out.writeContainer(caseName(request.kind()), [&](KeyedWriter& body) { encodePayload(request, body); });
}

void encode(const SoundHostReply& reply, KeyedWriter& out) {
  out.writeContainer("status", [&](KeyedWriter& w) { encode(reply.status, w); });
  // An empty list is written and differs from an absent one, which leaves the key out.
  if (reply.instruments) out.writeTextList("instruments", *reply.instruments);
  if (reply.state) out.writeBytes("state", *reply.state);
  if (reply.error) out.writeText("error", *reply.error);
}

// Braced initialisers run in order, so the keys are read in table order.
SoundHostConfig decodeConfig(const KeyedReader& in) {
  // Read order decides which error is reported: if both "plugin" and "level" are missing, the
  // exception is about "plugin".
  return SoundHostConfig{
      .plugin = in.requiredText("plugin"),
      .outputDeviceUID = in.optionalText("outputDeviceUID"),
      .outputChannel = in.optionalInt("outputChannel"),
      .level = in.requiredFloat("level"),
      .offsetSeconds = in.requiredFloat("offsetSeconds"),
  };
}

SoundHostEvent decodeEvent(const KeyedReader& in) {
  return SoundHostEvent{
      .hostTime = in.requiredUInt("hostTime"),
      .bytes = in.requiredByteList("bytes"),
  };
}

// Optional fields tolerate a missing key or null, but a value of the wrong kind still throws
// instead of becoming nullopt.
SoundHostStatus decodeStatus(const KeyedReader& in) {
  return SoundHostStatus{
      .instance = in.requiredText("instance"),
      .loaded = in.requiredBool("loaded"),
      .pluginName = in.optionalText("pluginName"),
      .running = in.requiredBool("running"),
      .deviceName = in.optionalText("deviceName"),
      .sampleRate = in.requiredFloat("sampleRate"),
      .latencyMilliseconds = in.requiredFloat("latencyMilliseconds"),
      .bufferFrames = in.requiredInt("bufferFrames"),
      .peakDecibels = in.optionalFloat("peakDecibels"),
      .midiReceived = in.requiredInt("midiReceived"),
      .midiPlayed = in.requiredInt("midiPlayed"),
      .problem = in.optionalText("problem"),
  };
}

SoundHostRequest decodeRequest(const KeyedReader& in) {
  // Only known case names are returned, so an unrelated extra key beside a valid case does not
  // affect the count.
  const std::vector<std::string> keys = in.keysAmong(kRequestCaseNames);
  // No known name and several known names are both rejected, because neither identifies a single
  // request.
  if (keys.size() != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch, in.codingPath(), kInvalidEnvelopeText);
  }
  const SoundHostRequest::Case kind = caseNamed(keys.front());
  // Payload-less cases still open their container, so it must be one.
  return requiredRecord(in, keys.front(), [&](const KeyedReader& body) { return decodeCase(kind, body); });
}

SoundHostReply decodeReply(const KeyedReader& in) {
  // The status is decoded first because the reply is constructed from it; if it fails, none of the
  // optional keys are read.
  SoundHostReply reply(requiredRecord(in, "status", decodeStatus));
  reply.instruments = in.optionalTextList("instruments");
  reply.state = in.optionalBytes("state");
  reply.error = in.optionalText("error");
  return reply;
}

}  // namespace tonewhirl
