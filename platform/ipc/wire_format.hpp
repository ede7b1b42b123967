// SPDX-License-Identifier: ISC
// The serialized GVariant layout shared by the direct reader and writer:
// alignment, offset tables and little-endian numbers. Any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

template <class Word>
inline Word loadLittle(const std::uint8_t* data) {
  Word value;
  std::memcpy(&value, data, sizeof value);
  if constexpr (std::endian::native == std::endian::little) return value;
  if constexpr (sizeof value == 2) return __builtin_bswap16(value);
  if constexpr (sizeof value == 4) return __builtin_bswap32(value);
  return __builtin_bswap64(value);
}

inline std::uint64_t readLittle(const std::uint8_t* data, std::size_t size) {
  switch (size) {
    case 1:
      return data[0];  // the offsets of every small container
    case 2:
      return loadLittle<std::uint16_t>(data);
    case 4:
      return loadLittle<std::uint32_t>(data);
    case 8:
      return loadLittle<std::uint64_t>(data);
    default:
      break;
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

// Whether the N bytes at a equal those at b in every bit that mask (N
// bytes, or all bits when null) sets. Read a word at a time straight from
// the bytes, with no call: the library's memcmp is a call for each of the
// few short layouts an event is checked against.
template <std::size_t N>
inline bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* mask = nullptr) {
  using Word = std::conditional_t<(N >= 8), std::uint64_t, std::conditional_t<(N >= 4), std::uint32_t, std::uint8_t>>;
  const auto differs = [&](std::size_t at) {
    Word x, y, m = static_cast<Word>(~Word{0});
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    if (mask) std::memcpy(&m, mask + at, sizeof m);
    return static_cast<Word>((x ^ y) & m);
  };
  Word difference = 0;
  std::size_t at = 0;
  for (; at + sizeof(Word) <= N; at += sizeof(Word)) difference |= differs(at);
  // A last partial word is read overlapping the one before.
  if constexpr (N % sizeof(Word) != 0) difference |= differs(N - sizeof(Word));
  return difference == 0;
}

inline double readDouble(const std::uint8_t* data) { return std::bit_cast<double>(readLittle(data, 8)); }

}  // namespace tonewhirl::wire
