// SPDX-License-Identifier: ISC
// Real instruments for tests, loaded through the service's own audio host
// and rendered offline on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/service_audio_host.hpp"
#include "platform/lv2/lv2_instrument.hpp"
#include "rack/instrument_catalogue.hpp"
#include "tests/core/fakes.hpp"

namespace tonewhirl {

// Loads LV2 instruments through a ServiceAudioHost with the null output and renders them by
// calling render_rt directly. Lv2Test looks an instrument up by its catalogue name and
// instantiates it; renderNotes then plays timed notes into it, and firstSound and peak measure the
// samples. Note frames count from the start of the whole render, not of a block.
struct Note {
  std::uint32_t frame;
  std::uint8_t bytes[3];
};

// Renders `blocks` blocks of `blockFrames`, handing each note over in the
// block that holds its absolute frame. Returns the left channel.
inline std::vector<float> renderNotes(Lv2Instrument& instrument, std::uint32_t blockFrames, std::uint32_t blocks,
                                      const std::vector<Note>& notes) {
  // Shared with the observer by reference and advanced after each block, so the observer sees the
  // start of the block being rendered.
  std::uint64_t blockStart = 0;
  const auto token =
      instrument.addRenderObserver([&](InstrumentUnit::RenderStage stage, std::uint64_t, std::uint32_t frames) {
        if (stage != InstrumentUnit::RenderStage::preRender) return;
        for (const Note& n : notes) {
          // The end is exclusive, so a note on a boundary goes out once: with blocks of 256, frame
          // 256 falls in the second block at offset 0.
          if (n.frame >= blockStart && n.frame < blockStart + frames) {
            instrument.sendMidi_rt(static_cast<std::uint32_t>(n.frame - blockStart), n.bytes, 3);
          }
        }
      });
  std::vector<float> left(blockFrames * blocks), right(blockFrames);
  for (std::uint32_t b = 0; b < blocks; ++b, blockStart += blockFrames) {
    instrument.render_rt(0, blockFrames, left.data() + blockStart, right.data());
  }
  // The observer refers to locals of this function, so it must be gone before the return.
  instrument.removeRenderObserver(token);
  return left;
}

// Only samples strictly above the threshold count; silence gives no value, which keeps it distinct
// from sound at frame 0.
inline std::optional<std::size_t> firstSound(const std::vector<float>& samples, float threshold = 1e-6f) {
  const auto it = std::find_if(samples.begin(), samples.end(), [&](float s) { return std::fabs(s) > threshold; });
  if (it == samples.end()) return std::nullopt;
  return static_cast<std::size_t>(it - samples.begin());
}

inline float peak(const std::vector<float>& samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

struct Lv2Test : ::testing::Test {
  testing::InlineMainQueue mainQueue;
  ServiceAudioHost host{AudioOptions{AudioOutputChoice::null, nullptr, nullptr}, mainQueue};

  CatalogueEntry entryNamed(const std::string& name) {
    for (const CatalogueEntry& e : InstrumentCatalogue(host)) {
      if (e.name == name) return e;
    }
    throw std::runtime_error(name + " is not installed");
  }
  std::unique_ptr<Lv2Instrument> load(const std::string& name) {
    std::unique_ptr<InstrumentUnit> unit = instantiateInstrument(host, entryNamed(name));
    // The cast is unchecked and relies on this host making Lv2Instrument units. release() passes
    // ownership to the new pointer, so the unit has one owner throughout.
    return std::unique_ptr<Lv2Instrument>(static_cast<Lv2Instrument*>(unit.release()));
  }
};

}  // namespace tonewhirl
