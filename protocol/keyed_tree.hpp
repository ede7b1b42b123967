// SPDX-License-Identifier: ISC
// The keyed message tree that records write themselves into and read
// themselves from. The wire binding (platform/ipc) implements both sides.
// Not thread-safe; one writer or reader per message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tonewhirl {

// Why a message could not be read. The whole message fails; nothing is
// ever partly decoded.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

  DecodingError(Kind kind, std::string codingPath, std::string description)
      : std::runtime_error(description),
        kind_(kind),
        codingPath_(std::move(codingPath)),
        description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  // Keys from the message root to the failing container, joined by ".";
  // empty for the root.
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string description_;
};

class KeyedWriter {
 public:
  virtual ~KeyedWriter() = default;
  virtual void writeText(std::string_view key, std::string_view value) = 0;
  virtual void writeBool(std::string_view key, bool value) = 0;
  virtual void writeInt(std::string_view key, std::int64_t value) = 0;
  virtual void writeUInt(std::string_view key, std::uint64_t value) = 0;
  virtual void writeFloat(std::string_view key, double value) = 0;
  virtual void writeBytes(std::string_view key, std::span<const std::uint8_t> value) = 0;
  // A list of 8-bit unsigned integers, one node per byte (MIDI bytes).
  virtual void writeByteList(std::string_view key, std::span<const std::uint8_t> value) = 0;
  virtual void writeTextList(std::string_view key, const std::vector<std::string>& value) = 0;
  // A nested keyed container under key, filled by fill.
  virtual void writeContainer(std::string_view key, const std::function<void(KeyedWriter&)>& fill) = 0;
  // A list of count keyed containers under key; fill(i, w) fills element i.
  virtual void writeContainerList(std::string_view key, std::size_t count,
                                  const std::function<void(std::size_t, KeyedWriter&)>& fill) = 0;
};

// Reads one keyed container. Every failure throws DecodingError.
class KeyedReader {
 public:
  virtual ~KeyedReader() = default;

  // Required reads fail when the key is missing, null or of another kind.
  // Optional reads give nullopt for a missing key or null, and fail when
  // the value is of another kind.
  virtual std::string requiredText(std::string_view key) const = 0;
  virtual std::optional<std::string> optionalText(std::string_view key) const = 0;
  virtual bool requiredBool(std::string_view key) const = 0;
  virtual std::int64_t requiredInt(std::string_view key) const = 0;
  virtual std::optional<std::int64_t> optionalInt(std::string_view key) const = 0;
  virtual std::uint64_t requiredUInt(std::string_view key) const = 0;
  virtual double requiredFloat(std::string_view key) const = 0;
  virtual std::optional<double> optionalFloat(std::string_view key) const = 0;
  virtual std::vector<std::uint8_t> requiredBytes(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::uint8_t>> optionalBytes(std::string_view key) const = 0;
  virtual std::vector<std::uint8_t> requiredByteList(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::string>> optionalTextList(std::string_view key) const = 0;
  // read(r) is called with the nested container; fails when it is not one.
  virtual void requiredContainer(std::string_view key, const std::function<void(const KeyedReader&)>& read) const = 0;
  // read(i, r) is called for each element, in order; fails when the value
  // is not a list or an element is not a keyed container.
  virtual void requiredContainerList(std::string_view key,
                                     const std::function<void(std::size_t, const KeyedReader&)>& read) const = 0;
  // The keys of this container that equal one of names exactly.
  virtual std::vector<std::string> keysAmong(std::span<const char* const> names) const = 0;
  virtual const std::string& codingPath() const = 0;
};

}  // namespace tonewhirl
