// SPDX-License-Identifier: ISC
// Whole files in and out, for what soundhostctl reads and keeps.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonewhirl {

// A file couldn't be read or written; what() names it and the system's reason.
class FileError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> readFileBytes(const std::string& path);

// Replaces path in one step: the bytes go to a temporary file in the same
// folder, which is then renamed over it, so that a reader never meets half a
// file and a failed write leaves the old one.
void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tonewhirl
