// SPDX-License-Identifier: ISC
// An instrument's state as the rack sees it: a string-keyed dictionary of
// property-list values (booleans, integers, floats, texts, data, arrays and
// dictionaries). Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tonewhirl {

struct StateValue;
using StateData = std::vector<std::uint8_t>;
using StateArray = std::vector<StateValue>;
using StateDictionary = std::map<std::string, StateValue, std::less<>>;

struct StateValue {
  using Variant = std::variant<bool, std::int64_t, double, std::string, StateData, StateArray, StateDictionary>;

  StateValue() : value(false) {}
  StateValue(bool b) : value(b) {}
  StateValue(std::int64_t i) : value(i) {}
  StateValue(double d) : value(d) {}
  StateValue(std::string text) : value(std::move(text)) {}
  StateValue(const char* text) : value(std::string(text)) {}
  StateValue(StateData data) : value(std::move(data)) {}
  StateValue(StateArray array) : value(std::move(array)) {}
  StateValue(StateDictionary dictionary) : value(std::move(dictionary)) {}

  // The value when it is a T, else null.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const StateValue& other) const = default;

  Variant value;
};

}  // namespace tonewhirl
