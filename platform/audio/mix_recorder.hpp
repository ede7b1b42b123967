// SPDX-License-Identifier: ISC
// Records the final mix to a WAV file from a thread of its own. Sample n of
// the file plays at the logged host time of its first frame plus n frames:
// stretches without an engine are written as silence.
//
// Threads: push_rt on the render thread (one engine at a time); the rest on
// the main thread. The file is complete once the recorder is destroyed.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "realtime/byte_ring.hpp"
#include "realtime/drain_thread.hpp"

namespace tonewhirl {

class MixRecorder {
 public:
  // Throws std::runtime_error when the file can't be written.
  MixRecorder(const std::string& path, double sampleRate);
  ~MixRecorder();
  MixRecorder(const MixRecorder&) = delete;
  MixRecorder& operator=(const MixRecorder&) = delete;

  // playTime: host time (ns) at which frame 0 of this audio plays.
  void push_rt(std::uint64_t playTime, const float* left, const float* right, std::uint32_t frames);
  const std::string& path() const { return path_; }

 private:
  static constexpr std::uint32_t kChunkFrames = 256;
  struct ChunkHeader {
    std::uint64_t playTime;
    std::uint32_t frames;
  };

  void drain();
  void write(const ChunkHeader& header, const float* interleaved);

  std::string path_;
  double sampleRate_;
  SNDFILE* file_ = nullptr;
  ByteRing ring_;
  std::vector<std::uint8_t> message_;
  std::vector<float> silence_;
  bool started_ = false;
  std::uint64_t firstPlayTime_ = 0;
  std::uint64_t framesWritten_ = 0;
  float peak_ = 0;
  std::optional<DrainThread> drainThread_;  // started once the file is open
};

}  // namespace tonewhirl
