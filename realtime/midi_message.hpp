// SPDX-License-Identifier: ISC
// What counts as one whole MIDI message, as the queue can carry it.
// Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tonewhirl {

// The most bytes a queue event carries.
inline constexpr std::size_t kMaxMidiMessageBytes = 3;

// Whether bytes are one whole MIDI message of at most three bytes: a status
// byte and exactly the data bytes its kind takes, each below 128, or a
// system exclusive message from F0 to F7, or a real-time byte alone. A
// lone data byte, nothing at all, a message cut short or run on, a lone
// F7 and the undefined status bytes are not.
bool isWholeMidiMessage(std::span<const std::uint8_t> bytes);

}  // namespace tonewhirl
