// SPDX-License-Identifier: ISC
// Turns a state dictionary into the blob that a client keeps, and back.
// The rack measures and compares state forms by their archived sizes.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "rack/state_dictionary.hpp"

namespace tonewhirl {

// The bytes handed over for restoring are no archive at all.
class NotAnArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateArchiver {
 public:
  virtual ~StateArchiver() = default;

  // The archive whose root object is dictionary. Throws std::runtime_error
  // when it can't be made.
  virtual std::vector<std::uint8_t> archive(const StateDictionary& dictionary) const = 0;
  // The archive's root object when it is a string-keyed dictionary of
  // property-list values; nothing when the root is anything else. Throws
  // NotAnArchiveError when the bytes are no archive.
  virtual std::optional<StateDictionary> unarchiveDictionary(std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace tonewhirl
