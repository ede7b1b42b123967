// SPDX-License-Identifier: ISC
// The ports of common/midi_stereo.ttl.in, which the test instruments share:
// MIDI in, then the left and right outputs. An instrument with more ports
// numbers them from kCount on. Audio thread, as the host connects and runs.
#pragma once

#include <lv2/atom/atom.h>

#include <algorithm>
#include <cstdint>

namespace tonewhirl::plugin {

struct MidiStereoPorts {
  enum Index : std::uint32_t { kEvents, kLeft, kRight, kCount };

  // Whether port is one of these three.
  bool connect(std::uint32_t port, void* data) {
    switch (port) {
      case kEvents:
        events = static_cast<const LV2_Atom_Sequence*>(data);
        return true;
      case kLeft:
        left = static_cast<float*>(data);
        return true;
      case kRight:
        right = static_cast<float*>(data);
        return true;
      default:
        return false;
    }
  }

  void silence(std::uint32_t from, std::uint32_t to) const {
    std::fill(left + from, left + to, 0.0f);
    std::fill(right + from, right + to, 0.0f);
  }

  const LV2_Atom_Sequence* events = nullptr;
  float* left = nullptr;
  float* right = nullptr;
};

}  // namespace tonewhirl::plugin
