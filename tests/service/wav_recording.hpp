// SPDX-License-Identifier: ISC
// A recording the service wrote (--record), read back.
#pragma once

#include <sndfile.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tonewhirl::harness {

// Decodes a whole sound file through libsndfile and keeps its first channel as floats, with the
// sample rate beside it.
struct Recording {
  std::vector<float> left;
  double sampleRate = 0;
};

inline Recording readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("can't read " + path);
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Recording recording{{}, static_cast<double>(info.samplerate)};
  // Steps by whole frames: with two channels indices 0, 2, 4 are kept, so left gets one sample per
  // frame.
  for (std::size_t i = 0; i < interleaved.size(); i += static_cast<std::size_t>(info.channels)) {
    recording.left.push_back(interleaved[i]);
  }
  return recording;
}

}  // namespace tonewhirl::harness
