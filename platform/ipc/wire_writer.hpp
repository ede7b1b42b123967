// SPDX-License-Identifier: ISC
// Writes one a{sv} straight into its serialized form, byte for byte what
// GLib's serialiser makes of the same tree: entries in the order written,
// offset tables as narrow as the container allows. Texts that are not
// valid UTF-8 or hold a NUL are written with U+FFFD in place of the bad
// sequences, since encoding never fails. One thread per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/keyed_tree.hpp"

namespace tonewhirl {

class WireWriter final : public KeyedWriter {
 public:
  WireWriter();

  // The serialized container. Call once; the writer takes no entries
  // afterwards.
  std::vector<std::uint8_t> finish();

  void writeText(std::string_view key, std::string_view value) override;
  void writeBool(std::string_view key, bool value) override;
  void writeInt(std::string_view key, std::int64_t value) override;
  void writeUInt(std::string_view key, std::uint64_t value) override;
  void writeFloat(std::string_view key, double value) override;
  void writeBytes(std::string_view key, std::span<const std::uint8_t> value) override;
  void writeByteList(std::string_view key, std::span<const std::uint8_t> value) override;
  void writeTextList(std::string_view key, const std::vector<std::string>& value) override;
  void writeContainer(std::string_view key, const std::function<void(KeyedWriter&)>& fill) override;
  void writeContainerList(std::string_view key, std::size_t count,
                          const std::function<void(std::size_t, KeyedWriter&)>& fill) override;

 private:
  // An array being written (a{sv} or av): where it starts, and where in
  // ends_ its elements' end offsets begin.
  struct Open {
    std::size_t start;
    std::size_t firstEnd;
  };

  void openArray();
  void closeArray();
  // An element of the innermost array starts (aligned) here; returns where.
  std::size_t beginElement();
  void endElement();
  // A {sv} entry being written: where it starts and where its key ends,
  // relative to that start.
  struct Entry {
    std::size_t start;
    std::size_t keyEnd;
  };
  // Writes the key; the caller writes the boxed value, then endEntry.
  Entry beginEntry(std::string_view key);
  void endEntry(Entry entry, std::string_view type);
  // Closes a boxed value with its type string.
  void box(std::string_view type);
  // Room for count more bytes, zero-filled; returns where they start.
  std::uint8_t* grow(std::size_t count);
  void append(std::span<const std::uint8_t> bytes);
  void appendByte(std::uint8_t byte);
  void appendText(std::string_view text);
  void appendLittle(std::uint64_t value, std::size_t size);
  template <class Write>
  void entry(std::string_view key, std::string_view type, Write write);

  std::vector<std::uint8_t> out_;  // zero-filled beyond used_
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;  // relative to the start of their array
  std::vector<Open> open_;
};

}  // namespace tonewhirl
