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

// Writes the file path names, through symbolic links to their target. A
// new file, or a regular one with no other name, is replaced in one step:
// the bytes go to a temporary file beside it (with the old one's mode),
// which is then renamed over it, so that a reader never meets half a file
// and a failed write leaves the old one. A regular file with other names
// (hard links) is written in place, so that every name keeps it; a device
// or a FIFO gets the bytes written into it.
void writeFileNamed(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tonewhirl
