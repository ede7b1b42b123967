// SPDX-License-Identifier: ISC
#include "platform/audio/mix_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Carries stereo audio from a render thread into a float WAV file. The render side cuts each cycle
// into timestamped chunks and puts them in a ring; a drain thread checks them and writes them out.
// A second ring, handed in through recordFrom(), is polled by a thread of its own. Both drains
// take fileLock_, which guards the file, the message buffer and the running counts.
const LogChannel& recordLog() {
  static const LogChannel channel("record");
  return channel;
}

}  // namespace

MixRecorder::MixRecorder(const std::string& path, double sampleRate)
    : path_(path),
      sampleRate_(sampleRate),
      ring_(std::size_t{1} << 22),
      message_(sizeof(ChunkHeader) + kChunkFrames * 2 * sizeof(float)),
      silence_(kChunkFrames * 2, 0.0f) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file_) throw std::runtime_error("Can't write " + path + ": " + sf_strerror(nullptr));
  // Started last, because drain() needs the open file; a failed open throws before there is a
  // thread.
  drainThread_.emplace("Tonewhirl rec", [this] { drain(); });
}

MixRecorder::~MixRecorder() {
  // The shared ring's remainder goes into the file first; both drains must be gone before it is
  // closed.
  recordFrom(nullptr);
  drainThread_.reset();
  sf_close(file_);
  const double seconds = static_cast<double>(framesWritten_) / sampleRate_;
  // The logarithm of 0 has no finite value, so a zero peak is logged as silent. A peak of 0.5
  // gives about -6.0 dBFS.
  if (peak_ > 0) {
    recordLog().log(LogLevel::standard, "recorded %s: %.1f s, peak %.1f dBFS", path_.c_str(), seconds,
                    20 * std::log10(peak_));
  } else {
    recordLog().log(LogLevel::standard, "recorded %s: %.1f s, silent", path_.c_str(), seconds);
  }
}

void MixChunks::write_rt(ByteRing& ring, double sampleRate, std::uint64_t playTime, const float* left,
                         const float* right, std::uint32_t frames) {
  struct {
    Header header;
    float samples[kChunkFrames * 2];
  } chunk;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min(frames - done, kChunkFrames);
    // Later chunks play later: at 48000 Hz, one starting at frame 480 is stamped 10,000,000 ns
    // after playTime.
    chunk.header = {playTime + static_cast<std::uint64_t>(done * 1e9 / sampleRate), n};
    for (std::uint32_t i = 0; i < n; ++i) {
      chunk.samples[2 * i] = left[done + i];
      chunk.samples[2 * i + 1] = right[done + i];
    }
    ring.write(&chunk, static_cast<std::uint32_t>(sizeof(Header) + n * 2 * sizeof(float)));
    done += n;
  }
}

void MixRecorder::push_rt(std::uint64_t playTime, const float* left, const float* right, std::uint32_t frames) {
  MixChunks::write_rt(ring_, sampleRate_, playTime, left, right, frames);
  drainThread_->wake_rt();
}

void MixRecorder::drain() { drainFrom(ring_); }

// A chunk whose length doesn't match its frames came from a process that
// scribbled on the ring: it is passed over.
void MixRecorder::drainFrom(ByteRing& ring) {
  std::lock_guard<std::mutex> guard(fileLock_);
  for (;;) {
    const std::uint32_t length = ring.read(message_.data(), static_cast<std::uint32_t>(message_.size()));
    if (length == 0) return;
    ChunkHeader header;
    if (length < sizeof header) continue;
    std::memcpy(&header, message_.data(), sizeof header);
    // The bound on frames also stops a huge count from wrapping the product round to a matching
    // length.
    if (header.frames > kChunkFrames || length != sizeof header + header.frames * 2 * sizeof(float)) continue;
    write(header, reinterpret_cast<const float*>(message_.data() + sizeof header));
  }
}

void MixRecorder::recordFrom(ByteRing* ring) {
  // The poller reads shared_, so it ends before the pointer changes. The ring must stay alive
  // until the next recordFrom() or the destructor.
  sharedDrain_.reset();
  if (shared_) drainFrom(*shared_);
  shared_ = ring;
  if (!ring) return;
  sharedDrain_.emplace("Tonewhirl rec", [this]() -> std::optional<std::chrono::nanoseconds> {
    drainFrom(*shared_);
    return std::chrono::milliseconds(20);
  });
}

void MixRecorder::write(const ChunkHeader& header, const float* interleaved) {
  if (!started_) {
    started_ = true;
    firstPlayTime_ = header.playTime;
    recordLog().log(LogLevel::standard, "recording %s: its first frame plays at host time %llu", path_.c_str(),
                    static_cast<unsigned long long>(firstPlayTime_));
  }
  // Silence for the time no engine played; audio that would overlap what
  // is already written (a new engine's first cycle) is simply appended.
  const double due = (static_cast<double>(header.playTime) - static_cast<double>(firstPlayTime_)) * sampleRate_ / 1e9;
  // At 48000 Hz, a chunk due 1 s after the first with 47,520 frames written gets 480 frames of
  // silence; a negative gap skips the loop.
  auto gap = static_cast<std::int64_t>(std::llround(due)) - static_cast<std::int64_t>(framesWritten_);
  while (gap > 0) {
    const auto n = static_cast<sf_count_t>(std::min<std::int64_t>(gap, kChunkFrames));
    sf_writef_float(file_, silence_.data(), n);
    framesWritten_ += static_cast<std::uint64_t>(n);
    gap -= n;
  }
  sf_writef_float(file_, interleaved, header.frames);
  framesWritten_ += header.frames;
  for (std::uint32_t i = 0; i < header.frames * 2; ++i) peak_ = std::max(peak_, std::fabs(interleaved[i]));
}

}  // namespace tonewhirl
