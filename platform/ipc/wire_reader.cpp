#include "platform/ipc/wire_reader.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace tonewhirl::wire {
namespace {

struct KnownType {
  std::string_view type;
  std::size_t fixedSize;  // 0: variable
};

constexpr KnownType kKnownTypes[] = {
    // The most frequent first: MIDI bytes, containers, host times.
    {"y", 1}, {"a{sv}", 0}, {"t", 8}, {"av", 0}, {"s", 0}, {"d", 8}, {"x", 8}, {"b", 1}, {"ay", 0},
};

bool zeroes(const std::uint8_t* data, std::size_t count) {
  return std::all_of(data, data + count, [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

bool ArrayCursor::open(ByteView array) {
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

bool ArrayCursor::next(ByteView& element) {
  if (index_ == count_) return false;
  const std::uint64_t end = readLittle(table_ + index_ * offsetSize_, offsetSize_);
  const std::size_t start = offset_ + paddingBefore(offset_);
  if (end < start || end > static_cast<std::size_t>(table_ - data_) || !zeroes(data_ + offset_, start - offset_)) {
    return false;
  }
  element = ByteView(data_ + start, end - start);
  offset_ = end;
  ++index_;
  return true;
}

bool readText(ByteView bytes, std::string_view& text) {
  if (bytes.empty() || bytes.back() != 0) return false;
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const std::size_t length = bytes.size() - 1;
  const bool plain = std::all_of(chars, chars + length, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 0 && byte < 0x80;
  });
  // Validating a length stops at a NUL, so an inner NUL fails there too.
  if (!plain && !g_utf8_validate_len(chars, length, nullptr)) return false;
  text = std::string_view(chars, length);
  return true;
}

bool readBoxed(ByteView bytes, Boxed& boxed) {
  // The type string follows the last NUL.
  std::size_t separator = bytes.size();
  while (separator > 0 && bytes[separator - 1] != 0) --separator;
  if (separator == 0) return false;
  const std::string_view type(reinterpret_cast<const char*>(bytes.data()) + separator, bytes.size() - separator);
  const auto* known = std::find_if(std::begin(kKnownTypes), std::end(kKnownTypes),
                                   [&](const KnownType& candidate) { return candidate.type == type; });
  if (known == std::end(kKnownTypes)) return false;
  boxed = {bytes.first(separator - 1), known->type};
  const std::size_t size = boxed.value.size();
  if (known->fixedSize != 0 && size != known->fixedSize) return false;
  if (type == "b") return boxed.value[0] <= 1;
  std::string_view text;
  return type != "s" || readText(boxed.value, text);
}

bool readEntry(ByteView bytes, Entry& entry) {
  const std::size_t size = bytes.size();
  const std::size_t width = offsetSize(size);
  if (size == 0 || size < width) return false;
  const std::size_t valueEnd = size - width;
  const std::uint64_t keyEnd = readLittle(bytes.data() + valueEnd, width);
  if (keyEnd > valueEnd) return false;
  const std::size_t valueStart = keyEnd + paddingBefore(keyEnd);
  if (valueStart > valueEnd || !zeroes(bytes.data() + keyEnd, valueStart - keyEnd)) return false;
  return readText(bytes.first(keyEnd), entry.key) &&
         readBoxed(bytes.subspan(valueStart, valueEnd - valueStart), entry.boxed);
}

}  // namespace tonewhirl::wire
