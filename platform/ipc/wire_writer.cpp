// SPDX-License-Identifier: ISC
#include "platform/ipc/wire_writer.hpp"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "platform/ipc/wire_format.hpp"

namespace tonewhirl {
namespace {

// Serializes a keyed tree in one forward pass over a growing buffer. Each entry or list element is
// padded into place and followed by its value and type string, and its end goes on a stack of
// offsets that nested arrays share. Closing an array turns its share of that stack into the table
// behind its body, so opens and closes must nest strictly: an inner array closes before the
// element around it ends. The root array opens at construction and closes in finish.
constexpr std::size_t kTypicalMessage = 512;
constexpr std::size_t kTypicalDepth = 8;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

WireWriter::WireWriter() : out_(kTypicalMessage) {
  ends_.reserve(4 * kTypicalDepth);
  open_.reserve(kTypicalDepth);
  openArray();
}

std::vector<std::uint8_t> WireWriter::finish() {
  closeArray();
  out_.resize(used_);
  return std::move(out_);
}

std::uint8_t* WireWriter::grow(std::size_t count) {
  // The second bound covers a request larger than doubling provides. The returned pointer lasts
  // only until the next grow, which may move the buffer.
  if (used_ + count > out_.size()) out_.resize(std::max(2 * out_.size(), used_ + count));
  std::uint8_t* at = out_.data() + used_;
  used_ += count;
  return at;
}

void WireWriter::openArray() { open_.push_back({used_, ends_.size()}); }

void WireWriter::closeArray() {
  const Open array = open_.back();
  open_.pop_back();
  const std::size_t count = ends_.size() - array.firstEnd;
  // An empty array takes no bytes, not even a table; going on would divide by zero.
  if (count == 0) return;
  const std::size_t body = used_ - array.start;
  // The width must also address the table itself: a body of 254 with one offset makes 255, so
  // width 1; with two offsets it would make 256, so each takes 2 bytes and the whole is 258.
  const std::size_t width = (wire::framedSize(body, count) - body) / count;
  for (std::size_t i = array.firstEnd; i < ends_.size(); ++i) appendLittle(ends_[i], width);
  // Puts the enclosing array's ends back on top for its next endElement.
  ends_.resize(array.firstEnd);
}

// Every array starts aligned, so aligning the absolute position aligns the
// element within its array. The buffer grows zero-filled and each byte is
// written once, so skipping bytes leaves zero padding.
std::size_t WireWriter::beginElement() {
  grow(wire::paddingBefore(used_));
  return used_;
}

void WireWriter::endElement() { ends_.push_back(used_ - open_.back().start); }

WireWriter::Entry WireWriter::beginEntry(std::string_view key) {
  const std::size_t start = beginElement();
  appendText(key);
  appendByte(0);
  // Taken from used_, not key.size(), because appendText may change the length. It counts the NUL.
  const Entry entry{start, used_ - start};
  beginElement();
  return entry;
}

void WireWriter::endEntry(Entry entry, std::string_view type) {
  box(type);
  // Measured before the offset is added. Key id with the value true: 3 key bytes, 5 of padding,
  // then 1, 0 and b give 11; the offset 3 makes it 12.
  const std::size_t body = used_ - entry.start;
  // The key's end is the one offset of the entry; the value runs to it.
  appendLittle(entry.keyEnd, wire::framedSize(body, 1) - body);
  endElement();
}

void WireWriter::box(std::string_view type) {
  appendByte(0);
  append(bytesOf(type));
}

void WireWriter::append(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

void WireWriter::appendByte(std::uint8_t byte) { *grow(1) = byte; }

void WireWriter::appendText(std::string_view text) {
  if (wire::isPlainText(text.data(), text.size()) || g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    append(bytesOf(text));
    return;
  }
  const std::unique_ptr<char, decltype(&g_free)> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                       &g_free);
  append(bytesOf(valid.get()));
}

void WireWriter::appendLittle(std::uint64_t value, std::size_t size) { wire::writeLittle(grow(size), value, size); }

template <class Write>
void WireWriter::entry(std::string_view key, std::string_view type, Write write) {
  const Entry started = beginEntry(key);
  write();
  endEntry(started, type);
}

void WireWriter::writeText(std::string_view key, std::string_view value) {
  entry(key, "s", [&] {
    appendText(value);
    appendByte(0);
  });
}

void WireWriter::writeBool(std::string_view key, bool value) {
  entry(key, "b", [&] { appendByte(value ? 1 : 0); });
}

void WireWriter::writeInt(std::string_view key, std::int64_t value) {
  entry(key, "x", [&] { appendLittle(static_cast<std::uint64_t>(value), 8); });
}

void WireWriter::writeUInt(std::string_view key, std::uint64_t value) {
  entry(key, "t", [&] { appendLittle(value, 8); });
}

void WireWriter::writeFloat(std::string_view key, double value) {
  entry(key, "d", [&] { appendLittle(std::bit_cast<std::uint64_t>(value), 8); });
}

void WireWriter::writeBytes(std::string_view key, std::span<const std::uint8_t> value) {
  entry(key, "ay", [&] { append(value); });
}

void WireWriter::writeByteList(std::string_view key, std::span<const std::uint8_t> value) {
  entry(key, "av", [&] {
    openArray();
    // Bytes 7 and 9 take positions 0 to 2 and 8 to 10; the table then holds 3 and 11, 13 bytes in
    // all.
    for (const std::uint8_t byte : value) {
      beginElement();
      appendByte(byte);
      box("y");
      endElement();
    }
    closeArray();
  });
}

void WireWriter::writeTextList(std::string_view key, const std::vector<std::string>& value) {
  entry(key, "av", [&] {
    openArray();
    for (const std::string& text : value) {
      beginElement();
      appendText(text);
      appendByte(0);
      box("s");
      endElement();
    }
    closeArray();
  });
}

void WireWriter::writeContainer(std::string_view key, const std::function<void(KeyedWriter&)>& fill) {
  entry(key, "a{sv}", [&] {
    openArray();
    // Nested entries come through this same writer and land in the innermost open array, the one
    // just opened.
    fill(*this);
    closeArray();
  });
}

void WireWriter::writeContainerList(std::string_view key, std::size_t count,
                                    const std::function<void(std::size_t, KeyedWriter&)>& fill) {
  entry(key, "av", [&] {
    openArray();
    for (std::size_t i = 0; i < count; ++i) {
      beginElement();
      openArray();
      fill(i, *this);
      closeArray();
      box("a{sv}");
      endElement();
    }
    closeArray();
  });
}

}  // namespace tonewhirl
