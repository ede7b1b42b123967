// SPDX-License-Identifier: ISC
// The rack's own failures; what() is shown to the user unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace tonewhirl {

class RackError : public std::runtime_error {
 public:
  explicit RackError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tonewhirl
