// SPDX-License-Identifier: ISC
// The keyed message tree on GVariant. One node kind each way: keyed
// container a{sv}, list av, text s, boolean b, signed integer x, unsigned
// integer t, 8-bit unsigned integer y, float d, bytes ay, null mv holding
// nothing.
//
// The reader is strict: a value must be exactly the kind asked for. No
// number is converted, so an event byte must be a y even when another
// integer kind would hold a value from 0 to 255; our writers never produce
// anything else, and a peer that does has a bug worth hearing about.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glib/variant_handles.hpp"
#include "protocol/keyed_tree.hpp"

namespace tonewhirl {

// Builds one a{sv}. Texts that are not valid UTF-8 or hold a NUL are
// written with U+FFFD in place of the bad sequences, since encoding never
// fails.
class GVariantWriter final : public KeyedWriter {
 public:
  GVariantWriter();

  // The finished container (not floating). Call once; the writer takes no
  // entries afterwards.
  VariantPtr finish();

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
  // Adds key with value boxed in a variant; a floating value is consumed.
  void add(std::string_view key, GVariant* value);

  BuilderPtr builder_;
};

// Reads one a{sv}. Opening checks the container whole: a duplicate key
// makes it malformed (dataCorrupted).
class GVariantReader final : public KeyedReader {
 public:
  // The node kinds a read asks for.
  enum class Node { container, list, text, boolean, signedInteger, unsignedInteger, byte, floating, bytes };

  // container must be of type a{sv}; a floating reference is sunk.
  GVariantReader(GVariant* container, std::string codingPath);

  std::string requiredText(std::string_view key) const override;
  std::optional<std::string> optionalText(std::string_view key) const override;
  bool requiredBool(std::string_view key) const override;
  std::int64_t requiredInt(std::string_view key) const override;
  std::optional<std::int64_t> optionalInt(std::string_view key) const override;
  std::uint64_t requiredUInt(std::string_view key) const override;
  double requiredFloat(std::string_view key) const override;
  std::optional<double> optionalFloat(std::string_view key) const override;
  std::vector<std::uint8_t> requiredBytes(std::string_view key) const override;
  std::optional<std::vector<std::uint8_t>> optionalBytes(std::string_view key) const override;
  std::vector<std::uint8_t> requiredByteList(std::string_view key) const override;
  std::optional<std::vector<std::string>> optionalTextList(std::string_view key) const override;
  void requiredContainer(std::string_view key, const std::function<void(const KeyedReader&)>& read) const override;
  void requiredContainerList(std::string_view key,
                             const std::function<void(std::size_t, const KeyedReader&)>& read) const override;
  std::vector<std::string> keysAmong(std::span<const char* const> names) const override;
  const std::string& codingPath() const override { return path_; }

 private:
  struct Entry {
    std::string_view key;  // points into container_
    VariantPtr value;      // unboxed from its variant
  };
  // What a failure is about: a key of this container or an element of the
  // list under that key.
  struct Subject {
    std::string_view key;
    std::optional<std::size_t> element;
  };

  GVariant* find(std::string_view key) const;
  // The value under key; throws when it is missing, null or another kind.
  GVariant* required(std::string_view key, Node kind) const;
  // The value under key, or nullptr when missing or null; throws when it
  // is another kind.
  GVariant* optional(std::string_view key, Node kind) const;
  void expect(GVariant* value, Node kind, Subject subject) const;
  // Calls each(i, element) for every element of list, the value under key,
  // after checking that the element is of kind.
  template <class Each>
  void forEachElement(GVariant* list, std::string_view key, Node kind, Each each) const;
  std::string childPath(std::string_view key) const;

  VariantPtr container_;
  std::vector<Entry> entries_;  // sorted by key
  std::string path_;
};

}  // namespace tonewhirl
