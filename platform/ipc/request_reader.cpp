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

// The payload of a request: the sole entry "_0" of its container, of kind.
bool payload(ByteView container, Kind kind, ByteView& value) {
  Entry entry;
  return soleEntry(container, entry) && isName(entry.key, "_0") && unbox(entry.boxed, kind, value);
}

// Every element of a list of bytes is a <y> of three bytes (the value, NUL,
// 'y'), and so starts at a multiple of 8 with zero padding before the next:
// the only normal form such a list has. Checking that layout checks the
// list whole, without a step per element.
bool readByteList(ByteView list, std::vector<std::uint8_t>& bytes) {
  ArrayCursor elements;
  if (!elements.open(list)) return false;
  const std::size_t count = elements.count();
  bytes.clear();
  bytes.reserve(count);
  if (count == 0) return true;
  constexpr std::size_t kElement = 3;
  const std::size_t body = kAlignment * (count - 1) + kElement;
  if (list.size() != framedSize(body, count)) return false;
  const std::size_t width = (list.size() - body) / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* element = list.data() + kAlignment * i;
    const bool last = i + 1 == count;
    if (readLittle(list.data() + body + i * width, width) != kAlignment * i + kElement || element[1] != 0 ||
        element[2] != 'y' || (!last && !paddingIsZero(element + kAlignment, kAlignment - kElement))) {
      return false;
    }
    bytes.push_back(element[0]);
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
  ByteView value;
  for (std::size_t i = 0; i < entries.count(); ++i) {
    if (!entries.next(element) || !readEntry(element, entry)) return false;
    if (!timed && isName(entry.key, "hostTime") && unbox(entry.boxed, Kind::unsignedInteger, value)) {
      event.hostTime = readLittle(value.data(), 8);
      timed = true;
    } else if (!filled && isName(entry.key, "bytes") && unbox(entry.boxed, Kind::list, value) &&
               readByteList(value, event.bytes)) {
      filled = true;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<SoundHostRequest> readMidi(ByteView container) {
  ByteView list;
  ArrayCursor elements;
  if (!payload(container, Kind::list, list) || !elements.open(list)) return std::nullopt;
  std::vector<SoundHostEvent> events(elements.count());
  ByteView element;
  ByteView fields;
  for (SoundHostEvent& event : events) {
    if (!elements.next(element) || !unbox(element, Kind::container, fields) || !readEvent(fields, event)) {
      return std::nullopt;
    }
  }
  return SoundHostRequest::midi(std::move(events));
}

std::string textOf(ByteView value) {
  return std::string(reinterpret_cast<const char*>(value.data()), value.size() - 1);
}

// The configuration's keys, each with its kind.
struct ConfigKey {
  std::string_view name;
  Kind kind;
  bool required;
};

constexpr ConfigKey kConfigKeys[] = {
    {"plugin", Kind::text, true},
    {"outputDeviceUID", Kind::text, false},
    {"outputChannel", Kind::signedInteger, false},
    {"level", Kind::floating, true},
    {"offsetSeconds", Kind::floating, true},
};

void store(SoundHostConfig& config, std::size_t key, ByteView value) {
  switch (key) {
    case 0:
      config.plugin = textOf(value);
      break;
    case 1:
      config.outputDeviceUID = textOf(value);
      break;
    case 2:
      config.outputChannel = static_cast<std::int64_t>(readLittle(value.data(), 8));
      break;
    case 3:
      config.level = readDouble(value.data());
      break;
    default:
      config.offsetSeconds = readDouble(value.data());
      break;
  }
}

std::optional<SoundHostRequest> readStart(ByteView container) {
  ByteView fields;
  ArrayCursor entries;
  if (!payload(container, Kind::container, fields) || !entries.open(fields)) return std::nullopt;
  SoundHostConfig config;
  bool seen[std::size(kConfigKeys)] = {};
  ByteView element;
  Entry entry;
  ByteView value;
  for (std::size_t i = 0; i < entries.count(); ++i) {
    if (!entries.next(element) || !readEntry(element, entry)) return std::nullopt;
    const auto* key = std::find_if(std::begin(kConfigKeys), std::end(kConfigKeys),
                                   [&](const ConfigKey& candidate) { return isName(entry.key, candidate.name); });
    const auto index = static_cast<std::size_t>(std::distance(std::begin(kConfigKeys), key));
    if (key == std::end(kConfigKeys) || seen[index] || !unbox(entry.boxed, key->kind, value)) return std::nullopt;
    seen[index] = true;
    store(config, index, value);
  }
  for (std::size_t i = 0; i < std::size(kConfigKeys); ++i) {
    if (kConfigKeys[i].required && !seen[i]) return std::nullopt;
  }
  return SoundHostRequest::start(std::move(config));
}

std::optional<SoundHostRequest> readState(ByteView container) {
  ByteView state;
  if (!payload(container, Kind::bytes, state)) return std::nullopt;
  return SoundHostRequest::restoreState(std::vector<std::uint8_t>(state.begin(), state.end()));
}

// Requests without a payload, by case; the others are read above.
using Factory = SoundHostRequest (*)();
constexpr Factory kBare[] = {
    &SoundHostRequest::status, &SoundHostRequest::listInstruments, nullptr, &SoundHostRequest::stop,      nullptr,
    &SoundHostRequest::panic,  &SoundHostRequest::captureState,    nullptr, &SoundHostRequest::showEditor};

}  // namespace

std::optional<SoundHostRequest> readRequestDirectly(std::span<const std::uint8_t> payload) {
  Entry request;
  ByteView body;
  if (!soleEntry(payload, request) || !unbox(request.boxed, Kind::container, body)) return std::nullopt;
  const auto* name = std::find_if(std::begin(kRequestCaseNames), std::end(kRequestCaseNames),
                                  [&](const char* candidate) { return isName(request.key, candidate); });
  if (name == std::end(kRequestCaseNames)) return std::nullopt;
  const auto index = std::distance(std::begin(kRequestCaseNames), name);
  switch (static_cast<Case>(index)) {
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
      return kBare[index]();
  }
}

}  // namespace tonewhirl
