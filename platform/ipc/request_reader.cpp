// SPDX-License-Identifier: ISC
#include "platform/ipc/request_reader.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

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
bool readByteList(ByteView list, MidiBytes& bytes) {
  ArrayCursor elements;
  if (!elements.open(list)) return false;
  const std::size_t count = elements.count();
  bytes.resize(count);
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
    bytes[i] = element[0];
  }
  return true;
}

// A list of one to three bytes, every channel message, has one normal form
// but for its values: each value, NUL, 'y', zero padding up to the next,
// then a one-byte offset per element. Compared whole against that form, it
// takes no step per element.
constexpr std::size_t kMostShortListBytes = 3;
constexpr std::size_t shortListSize(std::size_t count) { return kAlignment * (count - 1) + 3 + count; }

struct ShortListForm {
  std::uint8_t bytes[shortListSize(kMostShortListBytes)];
  std::uint8_t fixed[shortListSize(kMostShortListBytes)];  // all bits but the values'
};

constexpr ShortListForm shortListForm(std::size_t count) {
  ShortListForm form{};
  for (std::size_t i = 0; i < shortListSize(count); ++i) form.fixed[i] = 0xff;
  for (std::size_t i = 0; i < count; ++i) {
    form.fixed[kAlignment * i] = 0;
    form.bytes[kAlignment * i + 2] = 'y';
    form.bytes[shortListSize(count) - count + i] = static_cast<std::uint8_t>(kAlignment * i + 3);
  }
  return form;
}

template <std::size_t Count>
bool readShortByteList(const std::uint8_t* list, MidiBytes& bytes) {
  static constexpr ShortListForm kForm = shortListForm(Count);
  if (!sameBytes<shortListSize(Count)>(list, kForm.bytes, kForm.fixed)) return false;
  std::uint8_t values[Count];
  for (std::size_t i = 0; i < Count; ++i) values[i] = list[kAlignment * i];
  bytes.assign(values, Count);
  return true;
}

bool readShortByteList(ByteView list, MidiBytes& bytes) {
  switch (list.size()) {
    case shortListSize(1):
      return readShortByteList<1>(list.data(), bytes);
    case shortListSize(2):
      return readShortByteList<2>(list.data(), bytes);
    case shortListSize(3):
      return readShortByteList<3>(list.data(), bytes);
    default:
      return false;
  }
}

// An event as our writers lay it out: "hostTime" then "bytes". Every byte
// before the list of bytes is fixed but the time's eight, and every byte
// after it follows from the list's length; so one comparison checks what
// reading entry by entry would. Any other layout is left to readEvent.
// hostTime's key and the padding up to its value.
constexpr std::uint8_t kTimeKey[] = {'h', 'o', 's', 't', 'T', 'i', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
// hostTime's type and key end, padding, then the key "bytes" and the padding up to its list.
constexpr std::uint8_t kBytesKey[] = {0, 't', 9, 0, 0, 0, 0, 0, 'b', 'y', 't', 'e', 's', 0, 0, 0};
constexpr std::size_t kTimeAt = sizeof kTimeKey;
constexpr std::size_t kBytesKeyAt = kTimeAt + 8;
constexpr std::size_t kTimeEntryEnd = kBytesKeyAt + 3;
constexpr std::size_t kBytesEntryAt = kTimeEntryEnd + paddingBefore(kTimeEntryEnd);
constexpr std::size_t kBytesKeyEnd = sizeof "bytes";  // within its entry
constexpr std::size_t kListAt = kBytesKeyAt + sizeof kBytesKey;
constexpr std::uint8_t kListType[] = {0, 'a', 'v'};

bool readWrittenEvent(ByteView container, SoundHostEvent& event) {
  const std::size_t size = container.size();
  const std::uint8_t* data = container.data();
  const std::size_t width = offsetSize(size);
  if (size < kListAt + sizeof kListType + 3 * width || !sameBytes<sizeof kTimeKey>(data, kTimeKey) ||
      !sameBytes<sizeof kBytesKey>(data + kBytesKeyAt, kBytesKey)) {
    return false;
  }
  const std::size_t bytesEnd = size - 2 * width;
  const std::size_t bytesWidth = offsetSize(bytesEnd - kBytesEntryAt);
  const std::size_t listEnd = bytesEnd - bytesWidth - sizeof kListType;
  if (framedSize(bytesEnd, 2) != size || readLittle(data + bytesEnd, width) != kTimeEntryEnd ||
      readLittle(data + bytesEnd + width, width) != bytesEnd ||
      readLittle(data + bytesEnd - bytesWidth, bytesWidth) != kBytesKeyEnd ||
      !sameBytes<sizeof kListType>(data + listEnd, kListType)) {
    return false;
  }
  event.hostTime = readLittle(data + kTimeAt, 8);
  const ByteView list = container.subspan(kListAt, listEnd - kListAt);
  return readShortByteList(list, event.bytes) || readByteList(list, event.bytes);
}

bool readEvent(ByteView container, SoundHostEvent& event) {
  if (readWrittenEvent(container, event)) return true;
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
