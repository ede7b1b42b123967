#include "platform/ipc/request_reader.hpp"

#include <algorithm>
#include <iterator>

#include "platform/ipc/wire_reader.hpp"

namespace tonewhirl {
namespace {

using namespace wire;
using Case = SoundHostRequest::Case;

// The only entry of a container, when it has exactly one.
bool soleEntry(ByteView container, Entry& entry) {
  ArrayCursor entries;
  ByteView element;
  return entries.open(container) && entries.count() == 1 && entries.next(element) && readEntry(element, entry);
}

// The payload of a request: the sole entry "_0" of its container, of type.
bool payload(ByteView container, std::string_view type, Boxed& boxed) {
  Entry entry;
  if (!soleEntry(container, entry) || entry.key != "_0" || entry.boxed.type != type) return false;
  boxed = entry.boxed;
  return true;
}

bool readByteList(ByteView list, std::vector<std::uint8_t>& bytes) {
  ArrayCursor elements;
  if (!elements.open(list)) return false;
  bytes.resize(elements.count());
  ByteView element;
  Boxed boxed;
  for (std::uint8_t& byte : bytes) {
    if (!elements.next(element) || !readBoxed(element, boxed) || boxed.type != "y") return false;
    byte = boxed.value[0];
  }
  return true;
}

bool readEvent(ByteView container, SoundHostEvent& event) {
  ArrayCursor entries;
  if (!entries.open(container) || entries.count() != 2) return false;
  bool timed = false;
  bool filled = false;
  ByteView element;
  Entry entry;
  for (std::size_t i = 0; i < entries.count(); ++i) {
    if (!entries.next(element) || !readEntry(element, entry)) return false;
    if (entry.key == "hostTime" && entry.boxed.type == "t" && !timed) {
      event.hostTime = readUnsigned(entry.boxed);
      timed = true;
    } else if (entry.key == "bytes" && entry.boxed.type == "av" && !filled) {
      if (!readByteList(entry.boxed.value, event.bytes)) return false;
      filled = true;
    } else {
      return false;
    }
  }
  return timed && filled;
}

std::optional<SoundHostRequest> readMidi(ByteView container) {
  Boxed list;
  ArrayCursor elements;
  if (!payload(container, "av", list) || !elements.open(list.value)) return std::nullopt;
  std::vector<SoundHostEvent> events(elements.count());
  ByteView element;
  Boxed boxed;
  for (SoundHostEvent& event : events) {
    if (!elements.next(element) || !readBoxed(element, boxed) || boxed.type != "a{sv}" ||
        !readEvent(boxed.value, event)) {
      return std::nullopt;
    }
  }
  return SoundHostRequest::midi(std::move(events));
}

std::string_view textOf(const Boxed& boxed) {
  return std::string_view(reinterpret_cast<const char*>(boxed.value.data()), boxed.value.size() - 1);
}

std::optional<SoundHostRequest> readStart(ByteView container) {
  Boxed fields;
  ArrayCursor entries;
  if (!payload(container, "a{sv}", fields) || !entries.open(fields.value)) return std::nullopt;
  SoundHostConfig config;
  // One bit per key, in the order below.
  unsigned seen = 0;
  ByteView element;
  Entry entry;
  for (std::size_t i = 0; i < entries.count(); ++i) {
    if (!entries.next(element) || !readEntry(element, entry)) return std::nullopt;
    const std::string_view key = entry.key;
    const std::string_view type = entry.boxed.type;
    unsigned bit = 0;
    if (key == "plugin" && type == "s") {
      bit = 1;
      config.plugin = textOf(entry.boxed);
    } else if (key == "outputDeviceUID" && type == "s") {
      bit = 2;
      config.outputDeviceUID = textOf(entry.boxed);
    } else if (key == "outputChannel" && type == "x") {
      bit = 4;
      config.outputChannel = static_cast<std::int64_t>(readUnsigned(entry.boxed));
    } else if (key == "level" && type == "d") {
      bit = 8;
      config.level = readDouble(entry.boxed.value.data());
    } else if (key == "offsetSeconds" && type == "d") {
      bit = 16;
      config.offsetSeconds = readDouble(entry.boxed.value.data());
    }
    if (bit == 0 || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
  }
  constexpr unsigned kRequired = 1 | 8 | 16;
  if ((seen & kRequired) != kRequired) return std::nullopt;
  return SoundHostRequest::start(std::move(config));
}

std::optional<SoundHostRequest> readState(ByteView container) {
  Boxed state;
  if (!payload(container, "ay", state)) return std::nullopt;
  return SoundHostRequest::restoreState(std::vector<std::uint8_t>(state.value.begin(), state.value.end()));
}

// Requests without a payload, by case; the others are read above.
using Factory = SoundHostRequest (*)();
constexpr Factory kBare[] = {
    &SoundHostRequest::status, &SoundHostRequest::listInstruments, nullptr, &SoundHostRequest::stop,      nullptr,
    &SoundHostRequest::panic,  &SoundHostRequest::captureState,    nullptr, &SoundHostRequest::showEditor};

}  // namespace

std::optional<SoundHostRequest> readRequestDirectly(std::span<const std::uint8_t> payload) {
  Entry request;
  if (!soleEntry(payload, request) || request.boxed.type != "a{sv}") return std::nullopt;
  const auto* name = std::find(std::begin(kRequestCaseNames), std::end(kRequestCaseNames), request.key);
  if (name == std::end(kRequestCaseNames)) return std::nullopt;
  const ByteView body = request.boxed.value;
  switch (static_cast<Case>(std::distance(std::begin(kRequestCaseNames), name))) {
    case Case::midi:
      return readMidi(body);
    case Case::start:
      return readStart(body);
    case Case::restoreState:
      return readState(body);
    default:
      // An empty container is empty bytes; anything in it is left to the
      // general reader, which checks it for duplicate keys.
      if (!body.empty()) return std::nullopt;
      return kBare[std::distance(std::begin(kRequestCaseNames), name)]();
  }
}

}  // namespace tonewhirl
