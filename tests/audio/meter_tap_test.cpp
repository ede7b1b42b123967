// SPDX-License-Identifier: ISC
// The engine's meter tap: the peak of each whole block of the instrument's
// own output, before the volume, and the block begun when the tap goes.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "../core/fakes.hpp"
#include "platform/audio/graph_engine.hpp"
#include "platform/audio/offline_output.hpp"

namespace tonewhirl {
namespace {

// Checks a GraphEngine's metering with samples whose positions are known. play() wires a
// SampleUnit into an engine with an offline output and a tap, render() asks for one cycle of a
// chosen length, and the tests read the shared PeakMeter between cycles or after a stop. play()
// has to come first, since output_ and engine_ are null until then.
constexpr std::uint32_t kBlock = 4096;

// Plays the frames it is given, from the first on, then silence.
struct SampleUnit final : InstrumentUnit {
  SampleUnit(std::vector<float> left, std::vector<float> right) : left(std::move(left)), right(std::move(right)) {}

  bool takesMidi() const override { return false; }
  void sendMidi_rt(std::uint32_t, const std::uint8_t*, std::uint8_t) override {}
  std::int64_t addRenderObserver(RenderObserver) override { return 0; }
  void removeRenderObserver(std::int64_t) override {}
  std::optional<StateDictionary> documentState() override { return std::nullopt; }
  std::optional<StateDictionary> fullState() override { return std::nullopt; }
  void setDocumentState(const StateDictionary&) override {}
  void setFullState(const StateDictionary&) override {}
  std::unique_ptr<InstrumentUnit> remadeFor(double) override { return nullptr; }
  void requestEditor(EditorCompletion completion) override { completion(nullptr); }
  std::uint32_t outputChannels() const override { return right.empty() ? 1 : 2; }
  void render_rt(std::uint64_t, std::uint32_t frames, float* l, float* r) override {
    // played runs on across calls and past the end of the samples, so a cycle may start at any
    // frame. r may be null.
    for (std::uint32_t i = 0; i < frames; ++i, ++played) {
      l[i] = played < left.size() ? left[played] : 0.0f;
      if (r) r[i] = played < right.size() ? right[played] : 0.0f;
    }
  }

  std::vector<float> left, right;  // right empty: a mono instrument
  std::size_t played = 0;
};

class MeterTapTest : public ::testing::Test {
 protected:
  // An engine playing unit, its tap on meter_.
  void play(SampleUnit& unit) {
    auto output = std::make_unique<OfflineOutput>();
    // Kept before the move: the engine takes over the output, and render() reaches it through this
    // pointer, which is valid only while the engine holds it.
    output_ = output.get();
    engine_ = std::make_unique<GraphEngine>(std::move(output), mainQueue_, nullptr);
    engine_->attach(unit);
    engine_->connectToMainMixer(unit, std::nullopt);
    engine_->installTap(unit, kBlock, meter_);
    engine_->start();
  }
  void render(std::uint32_t frames) { output_->render(0, frames); }

  testing::InlineMainQueue mainQueue_;
  std::shared_ptr<PeakMeter> meter_ = std::make_shared<PeakMeter>();
  OfflineOutput* output_ = nullptr;
  std::unique_ptr<GraphEngine> engine_;
};

TEST_F(MeterTapTest, ABlockRecordsItsLoudestSampleOnEitherChannel) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> left, right;  // right empty: mono
    float peak;
  };
  // Peaks are magnitudes, so -0.75 gives 0.75. Lengths that aren't multiples of four leave a
  // remainder: -0.9 at index 9 of 10 lies past two whole fours.
  const Case cases[] = {
      {"negative, left", {0.1f, -0.75f, 0.2f, 0, 0, 0, 0, 0, 0.5f}, {0.25f, 0, 0, 0, 0, 0, 0, 0, 0}, 0.75f},
      {"right, after the last whole four",
       {0, 0, 0, 0, 0, 0, 0, 0, 0.1f, 0.2f},
       {0, 0, 0, 0, 0, 0, 0, 0, 0.3f, -0.9f},
       0.9f},
      {"right, in a lane of four", {0.1f, 0, 0, 0}, {0, 0, -0.8f, 0}, 0.8f},
      {"one frame", {-0.5f}, {0.25f}, 0.5f},
      {"a NaN is passed over", {kNaN, 0.5f, kNaN, 0, 0, 0, 0, 0, kNaN}, {0.25f, 0, 0, 0, 0, 0, 0, 0, 0}, 0.5f},
      {"the last lane of a later four, NaNs around it",
       {0, 0.1f, 0, 0, 0, 0, 0, kNaN, 0, 0, kNaN, -0.6f, 0.2f},
       {0.3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNaN},
       0.6f},
      {"mono", {0.1f, 0, 0, 0, 0, -0.4f, 0.2f}, {}, 0.4f},
      {"silence", std::vector<float>(kBlock, 0.0f), std::vector<float>(kBlock, 0.0f), 0.0f},
  };
  for (const Case& c : cases) {
    SampleUnit unit(c.left, c.right);
    play(unit);
    render(static_cast<std::uint32_t>(c.left.size()));
    // Every case but the silent one is shorter than a block, so it is the stop that records its
    // peak.
    engine_->stop();
    EXPECT_EQ(meter_->takePeak(), c.peak) << c.what;
  }
}

// A status between two block ends shows the blocks that ended; the one
// under way counts once it is whole, or once the engine stops.
TEST_F(MeterTapTest, BlocksOf4096FramesAcrossCyclesOfAnyLength) {
  std::vector<float> left(2 * kBlock, 0.0f);
  left[100] = 0.5f;
  // The last frame of the first block, with 0.9 on the first frame of the second: a block that
  // ended one frame late would read 0.9 instead of 0.7.
  left[kBlock - 1] = -0.7f;
  left[kBlock] = 0.9f;
  SampleUnit unit(left, std::vector<float>(2 * kBlock, 0.0f));
  play(unit);
  // Metered after the volume, the first block would read 0.25 * 0.7 = 0.175.
  engine_->setMainMixerVolume(0.25f);
  for (int cycle = 0; cycle < 4; ++cycle) render(1000);
  // 4000 frames have been played, the 0.5 at frame 100 among them, yet nothing shows before frame
  // 4096.
  EXPECT_EQ(meter_->takePeak(), 0.0f) << "no block is whole yet";
  render(1000);
  // The fifth cycle holds frames 4000 to 4999, so index 4096 - 4000 = 96 is the 0.9 at frame 4096.
  EXPECT_EQ(output_->left()[kBlock - 4000], 0.25f * 0.9f) << "the mix is scaled by the volume";
  EXPECT_EQ(meter_->takePeak(), 0.7f) << "the first block, before the volume";
  engine_->stop();
  EXPECT_EQ(meter_->takePeak(), 0.9f) << "the block under way when the engine stopped";
}

TEST_F(MeterTapTest, ATapThatGoesWhilePlayingRecordsTheBlockItBegan) {
  std::vector<float> left(3000, 0.0f);
  left[10] = 0.3f;
  left[2000] = 1.0f;
  SampleUnit unit(left, {});
  play(unit);
  render(1000);
  engine_->removeTap(unit);
  // Frames 1000 to 1999 are silent, so the peak can only come from frame 10, played before the tap
  // went.
  render(1000);
  EXPECT_EQ(meter_->takePeak(), 0.3f);
  // This cycle begins with the 1.0 at frame 2000, which would show if the tap were still metering.
  render(1000);
  engine_->stop();
  EXPECT_EQ(meter_->takePeak(), 0.0f) << "nothing is metered once the tap is gone";
}

}  // namespace
}  // namespace tonewhirl
