// Real instruments, rendered offline.
#include "platform/lv2/lv2_instrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../core/fakes.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/text/unicode_text.hpp"
#include "rack/instrument_catalogue.hpp"

namespace tonewhirl {
namespace {

struct Note {
  std::uint32_t frame;
  std::uint8_t bytes[3];
};

// Renders `blocks` blocks of `blockFrames`, handing each note over in the
// block that holds its absolute frame. Returns the left channel.
std::vector<float> renderNotes(Lv2Instrument& instrument, std::uint32_t blockFrames, std::uint32_t blocks,
                               const std::vector<Note>& notes) {
  std::uint64_t blockStart = 0;
  const auto token = instrument.addRenderObserver(
      [&](InstrumentUnit::RenderStage stage, std::uint64_t, std::uint32_t frames) {
        if (stage != InstrumentUnit::RenderStage::preRender) return;
        for (const Note& n : notes) {
          if (n.frame >= blockStart && n.frame < blockStart + frames) {
            instrument.sendMidi_rt(static_cast<std::uint32_t>(n.frame - blockStart), n.bytes, 3);
          }
        }
      });
  std::vector<float> left(blockFrames * blocks), right(blockFrames);
  for (std::uint32_t b = 0; b < blocks; ++b, blockStart += blockFrames) {
    instrument.render_rt(0, blockFrames, left.data() + blockStart, right.data());
  }
  instrument.removeRenderObserver(token);
  return left;
}

std::optional<std::size_t> firstSound(const std::vector<float>& samples, float threshold = 1e-6f) {
  const auto it = std::find_if(samples.begin(), samples.end(), [&](float s) { return std::fabs(s) > threshold; });
  if (it == samples.end()) return std::nullopt;
  return static_cast<std::size_t>(it - samples.begin());
}

float peak(const std::vector<float>& samples) {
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
    return std::unique_ptr<Lv2Instrument>(static_cast<Lv2Instrument*>(unit.release()));
  }
};

TEST_F(Lv2Test, CataloguesInstrumentsOnlyInNameOrder) {
  std::vector<std::string> names;
  for (const CatalogueEntry& e : InstrumentCatalogue(host)) names.push_back(e.name);
  const std::vector<std::string> expected = {
      "falkTX: Kars",
      "rncbc aka. Rui Nuno Capela: synthv1",
      "Robin Gareus: setBfree DSP Tonewheel Organ",
      "Sean Bolton, falkTX: Nekobi",
      "Tonewhirl: Broken",
      "Tonewhirl: Click",
      "Tonewhirl: Drone",
      "Tonewhirl: Whirl",
  };
  for (const std::string& name : expected) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), localizedCaseInsensitiveLess));
  for (const std::string& n : names) {
    for (const char* effect : {"MVerb", "3 Band EQ", "Ping Pong Pan", "Dragonfly", "Whirl Speaker"}) {
      EXPECT_EQ(n.find(effect), std::string::npos) << n;
    }
  }
}

TEST_F(Lv2Test, LoadFailuresSayWhy) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"Tonewhirl: Broken", "It refused to start at 48000 Hz."},
      {"Needs Feature", "It needs the host feature https://tonewhirl.com/test/teleporter, which this sound host "
                        "doesn't offer."},
      {"Bad Binary", "Its library couldn't be opened: "},
  };
  for (const Case& c : cases) {
    try {
      load(c.name);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
    }
  }
}

TEST_F(Lv2Test, InstrumentsNobodyHereWrotePlayANote) {
  for (const char* name : {"falkTX: Kars", "Sean Bolton, falkTX: Nekobi", "Robin Gareus: setBfree DSP Tonewheel Organ",
                           "rncbc aka. Rui Nuno Capela: synthv1", "Tonewhirl: Whirl"}) {
    auto instrument = load(name);
    ASSERT_TRUE(instrument->takesMidi()) << name;
    const auto sound = renderNotes(*instrument, 256, 200, {{0, {0x90, 60, 110}}});
    EXPECT_GT(peak(sound), 0.001f) << name;
  }
}

TEST_F(Lv2Test, ClicksLandOnTheirFrames) {
  const std::vector<Note> notes = {{5, {0x90, 60, 100}},   {6, {0x90, 61, 100}},   {300, {0x90, 62, 100}},
                                   {1023, {0x90, 63, 100}}, {1024, {0x90, 64, 100}}, {2900, {0x90, 65, 100}}};
  for (std::uint32_t block : {64u, 256u, 1024u}) {
    auto click = load("Tonewhirl: Click");
    const auto sound = renderNotes(*click, block, 4096 / block, notes);
    std::vector<std::size_t> clicks;
    for (std::size_t i = 0; i < sound.size(); ++i) {
      if (sound[i] != 0.0f) clicks.push_back(i);
    }
    EXPECT_EQ(clicks, (std::vector<std::size_t>{5, 6, 300, 1023, 1024, 2900})) << block;
  }
}

TEST_F(Lv2Test, BlockStartInstrumentsSoundAtTheRequestedFrame) {
  for (std::uint32_t block : {64u, 256u, 1024u}) {
    auto kars = load("falkTX: Kars");
    const std::uint32_t at = block + block / 2 + 7;
    const auto sound = renderNotes(*kars, block, 8, {{at, {0x90, 60, 127}}});
    EXPECT_EQ(firstSound(sound), at) << block;
  }
}

TEST_F(Lv2Test, MonoInstrumentWithoutMidiFeedsBothChannels) {
  auto drone = load("Tonewhirl: Drone");
  EXPECT_FALSE(drone->takesMidi());
  std::vector<float> left(512), right(512);
  drone->render_rt(0, 512, left.data(), right.data());
  EXPECT_EQ(left, right);
  EXPECT_GT(peak(left), 0.05f);
}

}  // namespace
}  // namespace tonewhirl
