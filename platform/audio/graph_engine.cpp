// SPDX-License-Identifier: ISC
#include "platform/audio/graph_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/clock/host_clock.hpp"
#include "realtime/denormals.hpp"
#include "realtime/sample_loops.hpp"

namespace tonewhirl {
namespace {

constexpr auto kLatencySettleTime = std::chrono::milliseconds(200);

}  // namespace

GraphEngine::GraphEngine(std::unique_ptr<OutputDevice> output, MainQueue& mainQueue,
                         std::shared_ptr<MixSink> mixRecorder, std::atomic<std::uint64_t>* renderBegan)
    : output_(std::move(output)),
      mainQueue_(mainQueue),
      mixRecorder_(std::move(mixRecorder)),
      changeHandlers_(std::make_shared<std::map<std::int64_t, std::function<void()>>>()),
      latencyHandler_(std::make_shared<std::function<void()>>()),
      renderBegan_(renderBegan ? *renderBegan : ownRenderBegan_),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // The device reports on a thread of its own; handlers run on the main
  // thread, and never after the engine is gone.
  output_->onConfigurationChange([&mainQueue = mainQueue_, alive = alive_, handlers = changeHandlers_] {
    mainQueue.async([alive, handlers] {
      if (!alive->load()) return;
      const auto current = *handlers;  // a handler may remove itself
      for (const auto& [handle, handler] : current) handler();
    });
  });
  output_->onLatencyChange([this, alive = alive_, handler = latencyHandler_] {
    const auto refresh = [this, alive, handler] {
      if (!alive->load()) return;
      refreshLatency();
      if (*handler) (*handler)();
    };
    mainQueue_.async(refresh);
    // PipeWire's JACK may tell of a change before the new figures of the
    // ports we play on reach us: look again a moment later.
    mainQueue_.after(kLatencySettleTime, refresh);
  });
}

GraphEngine::~GraphEngine() {
  alive_->store(false);
  stop();
}

void GraphEngine::detach(InstrumentUnit& unit) {
  if (attached_ != &unit) return;
  connected_.store(nullptr);
  attached_ = nullptr;
}

void GraphEngine::connectToMainMixer(InstrumentUnit& unit, std::optional<double>) {
  // The instrument renders at the output's own rate and stereo, whatever
  // format was asked for.
  connected_.store(&unit);
}

bool GraphEngine::canMakeStandardFormat(double sampleRate) const { return std::isfinite(sampleRate) && sampleRate > 0; }

void GraphEngine::installTap(InstrumentUnit&, std::uint32_t bufferFrames, std::shared_ptr<PeakMeter> meter) {
  if (tap_) retiredTaps_.push_back(std::move(tap_));
  tap_ = std::make_unique<MeterTap>(MeterTap{std::move(meter), std::max(bufferFrames, 1u)});
  activeTap_.store(tap_.get());
}

void GraphEngine::removeTap(InstrumentUnit&) {
  activeTap_.store(nullptr);
  if (tap_) retiredTaps_.push_back(std::move(tap_));
}

void GraphEngine::start() {
  refreshLatency();
  output_->start([this](std::uint64_t hostTime, std::uint32_t frames, float* left, float* right) {
    render_rt(hostTime, frames, left, right);
  });
  refreshLatency();  // a JACK port's latency is known once it is connected
}

void GraphEngine::refreshLatency() {
  latencyNs_.store(static_cast<std::uint64_t>(std::llround(output_->latencySeconds() * 1e9)));
}

void GraphEngine::stop() {
  // A render thread stuck in an instrument never returns to be joined, and
  // an instrument's run() must not be cut off.
  if (stalled_.load() || !renderEnds()) {
    tellStall();
    return;
  }
  output_->stop();
  meterInto_rt(nullptr);  // the render thread has stopped
  retiredTaps_.clear();
}

// Whether the render under way, if any, ends within the limit.
bool GraphEngine::renderEnds() {
  const std::uint64_t began = renderBegan_.load(std::memory_order_acquire);
  if (began == 0) return true;
  const auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds(kRenderStallLimit).count());
  while (renderBegan_.load(std::memory_order_acquire) == began) {
    if (hostTimeNow() - began > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Main thread, once: whichever finds the stall first, the watch or a stop.
void GraphEngine::tellStall() {
  stalled_.store(true);
  if (std::exchange(stallTold_, true)) return;
  if (stallHandler_) stallHandler_();
}

void GraphEngine::onRenderStall(std::function<void()> handler) {
  stallHandler_ = std::move(handler);
  renderWatch_.emplace("Tonewhirl watch", [this] { return lookAtTheRender(); });
}

// The watch's thread. It looks again when a render could first pass the
// limit: one under way that long after it began, one still to come no
// sooner than that long from now. So a stall is told at the limit, and
// while all is well the watch wakes about once a limit.
std::optional<std::chrono::nanoseconds> GraphEngine::lookAtTheRender() {
  const auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds(kRenderStallLimit).count());
  const std::uint64_t began = renderBegan_.load(std::memory_order_acquire);
  const std::uint64_t now = hostTimeNow();  // read after began: never before it
  if (began == 0 || now - began <= limit) {
    return std::chrono::nanoseconds((began != 0 ? began : now) + limit - now) + std::chrono::milliseconds(1);
  }
  stalled_.store(true);  // a stop that comes now leaves the render alone
  mainQueue_.async([this, alive = alive_] {
    if (alive->load()) tellStall();
  });
  return std::nullopt;
}

std::int64_t GraphEngine::observeConfigurationChange(std::function<void()> handler) {
  (*changeHandlers_)[++lastHandle_] = std::move(handler);
  return lastHandle_;
}

void GraphEngine::removeConfigurationObserver(std::int64_t handle) { changeHandlers_->erase(handle); }

void GraphEngine::render_rt(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right) {
  renderBegan_.store(hostTimeNow(), std::memory_order_release);
  flushDenormalsToZero_rt();  // per cycle: the output may hand us another thread
  InstrumentUnit* unit = connected_.load(std::memory_order_acquire);
  if (!unit) {
    std::memset(left, 0, frames * sizeof(float));
    std::memset(right, 0, frames * sizeof(float));
  }
  const bool mono = unit && unit->outputChannels() == 1;
  for (std::uint32_t done = 0; unit && done < frames;) {
    const std::uint32_t n = std::min(frames - done, kMaxRenderFrames);
    // Only a cycle longer than an instrument takes at once has later parts.
    const auto offset = done == 0 ? 0 : static_cast<std::uint64_t>(std::llround(done / output_->sampleRate() * 1e9));
    unit->render_rt(hostTime + offset, n, left + done, mono ? nullptr : right + done);
    done += n;
  }
  mix_rt(left, right, frames, mono);
  if (mixRecorder_) mixRecorder_->push_rt(hostTime + latencyNs_.load(std::memory_order_relaxed), left, right, frames);
  renderBegan_.store(0, std::memory_order_release);
}

// The tap hears the instrument before the volume, in the same pass that
// applies it and copies a mono instrument's channel, and hands the meter
// the peak of each whole block.
void GraphEngine::mix_rt(float* left, float* right, std::uint32_t frames, bool mono) {
  const float* source = mono ? left : right;
  const float volume = volume_.load(std::memory_order_relaxed);
  const MeterTap* tap = activeTap_.load(std::memory_order_acquire);
  if (tap != block_.tap.load(std::memory_order_acquire)) meterInto_rt(tap);
  if (!tap) {
    mixFrames<false>(left, right, source, frames, volume, 0);
    return;
  }
  float peak = block_.peak.load(std::memory_order_relaxed);
  std::uint32_t metered = block_.frames.load(std::memory_order_relaxed);
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min(frames - done, tap->blockFrames - metered);
    peak = mixFrames<true>(left + done, right + done, source + done, n, volume, peak);
    done += n;
    metered += n;
    if (metered == tap->blockFrames) {
      tap->meter->record(peak);
      peak = 0;
      metered = 0;
    }
  }
  block_.peak.store(peak, std::memory_order_relaxed);
  block_.frames.store(metered, std::memory_order_release);
}

// A tap that goes is handed the block it had begun: a note that ends the
// playing is metered too.
void GraphEngine::meterInto_rt(const MeterTap* tap) {
  const MeterTap* old = block_.tap.load(std::memory_order_acquire);
  if (old && block_.frames.load(std::memory_order_acquire) > 0) {
    old->meter->record(block_.peak.load(std::memory_order_relaxed));
  }
  block_.peak.store(0, std::memory_order_relaxed);
  block_.frames.store(0, std::memory_order_relaxed);
  block_.tap.store(tap, std::memory_order_release);
}

}  // namespace tonewhirl
