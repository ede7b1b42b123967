// SPDX-License-Identifier: ISC
// Checked views into serialized GVariant bytes, for the few node kinds the
// direct request reader knows. Each check accepts only what GLib's
// normal-form rules accept; anything they cannot vouch for is refused, and
// the caller then leaves the message to GLib. Small and inline: they run
// for every value of a MIDI stream. No allocation. Any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/ipc/wire_format.hpp"

namespace tonewhirl::wire {

using ByteView = std::span<const std::uint8_t>;

// Whether the count (below 8) bytes before end are all zero; end is at
// least 8 bytes into its buffer whenever count is not 0. One load instead of
// a loop: padding sits before every aligned value.
inline bool paddingIsZero(const std::uint8_t* end, std::size_t count) {
  if (count == 0) return true;
  std::uint64_t window;
  std::memcpy(&window, end - 8, 8);
  const auto bits = static_cast<unsigned>(64 - 8 * count);
  if constexpr (std::endian::native == std::endian::little) return (window >> bits) == 0;
  return (window << bits) == 0;
}

// The elements of an array of variable-sized elements (a{sv}, av), in
// order, each checked against the offset table and its padding.
class ArrayCursor {
 public:
  // False when the offset table is not in normal form.
  bool open(ByteView array) {
    data_ = array.data();
    index_ = 0;
    offset_ = 0;
    count_ = 0;
    const std::size_t size = array.size();
    if (size == 0) return true;
    offsetSize_ = offsetSize(size);
    const std::uint64_t bodyEnd = readLittle(data_ + size - offsetSize_, offsetSize_);
    if (bodyEnd > size) return false;
    const std::size_t tableSize = size - bodyEnd;
    if (tableSize % offsetSize_ != 0) return false;
    count_ = tableSize / offsetSize_;
    table_ = data_ + bodyEnd;
    // A table wider than needed, or none at all, is not normal.
    return count_ > 0 && framedSize(bodyEnd, count_) == size;
  }
  std::size_t count() const { return count_; }
  // The next element; false when none is left or its bounds or padding are
  // not in normal form. Only reading all count() elements checks the whole
  // array.
  bool next(ByteView& element) {
    if (index_ == count_) return false;
    const std::uint64_t end = readLittle(table_ + index_ * offsetSize_, offsetSize_);
    const std::size_t start = offset_ + paddingBefore(offset_);
    if (end < start || end > static_cast<std::size_t>(table_ - data_) ||
        !paddingIsZero(data_ + start, start - offset_)) {
      return false;
    }
    element = ByteView(data_ + start, end - start);
    offset_ = end;
    ++index_;
    return true;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  const std::uint8_t* table_ = nullptr;
  std::size_t offsetSize_ = 0;
  std::size_t count_ = 0;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// A {sv} dict entry: its key with the terminating NUL, and its boxed value.
struct Entry {
  ByteView key;
  ByteView boxed;
};

// Checks the entry's frame; the key is checked by comparing it with the
// names a reader knows (isName), which are valid texts.
inline bool readEntry(ByteView bytes, Entry& entry) {
  const std::size_t size = bytes.size();
  const std::size_t width = offsetSize(size);
  if (size == 0) return false;
  const std::size_t valueEnd = size - width;
  const std::uint64_t keyEnd = readLittle(bytes.data() + valueEnd, width);
  if (keyEnd == 0 || keyEnd > valueEnd || bytes[keyEnd - 1] != 0) return false;
  const std::size_t valueStart = keyEnd + paddingBefore(keyEnd);
  if (valueStart > valueEnd || !paddingIsZero(bytes.data() + valueStart, valueStart - keyEnd)) return false;
  entry = {bytes.first(keyEnd), bytes.subspan(valueStart, valueEnd - valueStart)};
  return true;
}

// Whether a NUL-terminated key is name.
inline bool isName(ByteView key, std::string_view name) {
  return key.size() == name.size() + 1 && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

// The node kinds the reader takes, with their type strings and the size
// of the fixed-size ones (0 for the others).
enum class Kind { container, list, text, boolean, unsignedInteger, signedInteger, byte, floating, bytes };

struct KindInfo {
  std::string_view type;
  std::size_t fixedSize;
};

inline constexpr KindInfo kKinds[] = {{"a{sv}", 0}, {"av", 0}, {"s", 0}, {"b", 1}, {"t", 8},
                                      {"x", 8},     {"y", 1},  {"d", 8}, {"ay", 0}};

// A non-empty s: NUL-terminated, no other NUL, valid UTF-8. text excludes
// the terminator.
bool readText(ByteView bytes, std::string_view& text);

// The value inside a boxed value (v) when it holds exactly kind: the type
// string after the last NUL, a fixed-size value of its size, a boolean of 0
// or 1, a text checked whole. Containers are checked when read.
inline bool unbox(ByteView boxed, Kind kind, ByteView& value) {
  const KindInfo& info = kKinds[static_cast<std::size_t>(kind)];
  const std::size_t size = boxed.size();
  if (size <= info.type.size()) return false;
  const std::size_t separator = size - info.type.size() - 1;
  if (boxed[separator] != 0 || std::memcmp(boxed.data() + separator + 1, info.type.data(), info.type.size()) != 0) {
    return false;
  }
  value = boxed.first(separator);
  if (info.fixedSize != 0 && separator != info.fixedSize) return false;
  if (kind == Kind::boolean) return value[0] <= 1;
  std::string_view text;
  return kind != Kind::text || readText(value, text);
}

}  // namespace tonewhirl::wire
