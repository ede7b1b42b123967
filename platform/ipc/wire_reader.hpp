// Checked views into serialized GVariant bytes, for the few node kinds the
// direct request reader knows. Each check accepts only what GLib's
// normal-form rules accept; anything they cannot vouch for is refused, and
// the caller then leaves the message to GLib. No allocation. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ipc/wire_format.hpp"

namespace tonewhirl::wire {

using ByteView = std::span<const std::uint8_t>;

// The elements of an array of variable-sized elements (a{sv}, av), in
// order, each checked against the offset table and its padding.
class ArrayCursor {
 public:
  // False when the offset table is not in normal form.
  bool open(ByteView array);
  std::size_t count() const { return count_; }
  // The next element; false when none is left or its bounds or padding are
  // not in normal form. Only reading all count() elements checks the whole
  // array.
  bool next(ByteView& element);

 private:
  const std::uint8_t* data_ = nullptr;
  const std::uint8_t* table_ = nullptr;
  std::size_t offsetSize_ = 0;
  std::size_t count_ = 0;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// A boxed value (v): its bytes and its type string.
struct Boxed {
  ByteView value;
  std::string_view type;
};

// A {sv} dict entry.
struct Entry {
  std::string_view key;
  Boxed boxed;
};

// A non-empty s: NUL-terminated, no other NUL, valid UTF-8. text excludes
// the terminator.
bool readText(ByteView bytes, std::string_view& text);
// Checks the type string and that a fixed-size value has its exact size
// (and a boolean is 0 or 1); containers and texts are checked when read.
bool readBoxed(ByteView bytes, Boxed& boxed);
bool readEntry(ByteView bytes, Entry& entry);

inline std::uint64_t readUnsigned(const Boxed& boxed) { return readLittle(boxed.value.data(), 8); }

}  // namespace tonewhirl::wire
