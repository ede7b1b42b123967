// The serialized GVariant layout shared by the direct reader and writer:
// alignment, offset tables and little-endian numbers. Any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tonewhirl::wire {

// Alignment of every container we write or read (a{sv}, av, {sv}, v) and
// of x, t and d; s, b, y and ay need none.
inline constexpr std::size_t kAlignment = 8;

constexpr std::size_t paddingBefore(std::size_t offset) { return (kAlignment - offset % kAlignment) % kAlignment; }

// Bytes per entry of the offset table of a container of size bytes.
constexpr std::size_t offsetSize(std::size_t size) {
  if (size > 0xffffffffu) return 8;
  if (size > 0xffffu) return 4;
  if (size > 0xffu) return 2;
  return size > 0 ? 1 : 0;
}

// Size of a container whose body takes body bytes and whose table holds
// count offsets, each of the smallest size that addresses the whole.
constexpr std::size_t framedSize(std::size_t body, std::size_t count) {
  if (body + count <= 0xffu) return body + count;
  if (body + 2 * count <= 0xffffu) return body + 2 * count;
  if (body + 4 * count <= 0xffffffffu) return body + 4 * count;
  return body + 8 * count;
}

inline std::uint64_t readLittle(const std::uint8_t* data, std::size_t size) {
  if (size == 1) return data[0];  // the offsets of every small container
  if (size == 8) {
    std::uint64_t value;
    std::memcpy(&value, data, 8);
    return std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
  }
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | data[i];
  return value;
}

inline void writeLittle(std::uint8_t* data, std::uint64_t value, std::size_t size) {
  if (size == 8) {
    const std::uint64_t little = std::endian::native == std::endian::little ? value : __builtin_bswap64(value);
    std::memcpy(data, &little, 8);
    return;
  }
  for (std::size_t i = 0; i < size; ++i, value >>= 8) data[i] = static_cast<std::uint8_t>(value);
}

// Text of ASCII characters other than NUL is valid UTF-8 as it stands:
// every key and most values, checked without a call into GLib.
inline bool isPlainText(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0 || byte >= 0x80) return false;
  }
  return true;
}

inline double readDouble(const std::uint8_t* data) { return std::bit_cast<double>(readLittle(data, 8)); }

}  // namespace tonewhirl::wire
