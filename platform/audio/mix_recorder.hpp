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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/looking_thread.hpp"
#include "realtime/byte_ring.hpp"
#include "realtime/drain_thread.hpp"

namespace tonewhirl {

// Where an engine hands its final mix. Render thread.
class MixSink {
 public:
  virtual ~MixSink() = default;
  // playTime: host time (ns) at which frame 0 of this audio plays.
  virtual void push_rt(std::uint64_t playTime, const float* left, const float* right, std::uint32_t frames) = 0;
};

// The mix as chunks in a ring that the recorder reads: the recorder's own,
// or one in memory another process maps.
struct MixChunks {
  static constexpr std::uint32_t kChunkFrames = 256;
  static constexpr std::size_t kRingBytes = std::size_t{1} << 22;
  struct Header {
    std::uint64_t playTime;
    std::uint32_t frames;
  };
  // Render thread. A chunk that finds the ring full is lost.
  static void write_rt(ByteRing& ring, double sampleRate, std::uint64_t playTime, const float* left, const float* right,
                       std::uint32_t frames);
};

// An engine's mix for a recorder in another process.
class SharedMixFeed final : public MixSink {
 public:
  SharedMixFeed(ByteRing::Shared<MixChunks::kRingBytes>& ring, double sampleRate)
      : ring_(ring), sampleRate_(sampleRate) {}
  void push_rt(std::uint64_t playTime, const float* left, const float* right, std::uint32_t frames) override {
    MixChunks::write_rt(ring_, sampleRate_, playTime, left, right, frames);
  }

 private:
  ByteRing ring_;
  double sampleRate_;
};

class MixRecorder final : public MixSink {
 public:
  // Throws std::runtime_error when the file can't be written.
  MixRecorder(const std::string& path, double sampleRate);
  ~MixRecorder() override;
  MixRecorder(const MixRecorder&) = delete;
  MixRecorder& operator=(const MixRecorder&) = delete;

  void push_rt(std::uint64_t playTime, const float* left, const float* right, std::uint32_t frames) override;
  const std::string& path() const { return path_; }
  double sampleRate() const { return sampleRate_; }

  // Main thread: from now on also records what another process writes
  // into ring, looked at every 20 ms, until called again (null for none);
  // what the ring before still held is recorded first. ring outlives that.
  void recordFrom(ByteRing* ring);

 private:
  static constexpr std::uint32_t kChunkFrames = MixChunks::kChunkFrames;
  using ChunkHeader = MixChunks::Header;

  void drain();
  void drainFrom(ByteRing& ring);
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
  std::mutex fileLock_;  // the file's, for both drains
  ByteRing* shared_ = nullptr;
  std::optional<LookingThread> sharedDrain_;
  std::optional<DrainThread> drainThread_;  // started once the file is open
};

}  // namespace tonewhirl
