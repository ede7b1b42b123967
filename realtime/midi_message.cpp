// SPDX-License-Identifier: ISC
#include "realtime/midi_message.hpp"

#include <algorithm>
#include <optional>

namespace tonewhirl {
namespace {

bool isData(std::uint8_t byte) { return byte < 0x80; }

// The length of a message that starts with status, or nothing for a byte
// that starts none (a data byte, F7, or one MIDI leaves undefined).
std::optional<std::size_t> lengthOf(std::uint8_t status) {
  switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
      return 3;
    case 0xC0:
    case 0xD0:
      return 2;
    default:
      break;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool isWholeMidiMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxMidiMessageBytes) return false;
  const auto data = bytes.subspan(1);
  if (bytes.front() == 0xF0) {
    return bytes.size() >= 2 && bytes.back() == 0xF7 && std::all_of(data.begin(), data.end() - 1, isData);
  }
  const std::optional<std::size_t> length = lengthOf(bytes.front());
  return length == bytes.size() && std::all_of(data.begin(), data.end(), isData);
}

}  // namespace tonewhirl
