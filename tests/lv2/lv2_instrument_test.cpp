// SPDX-License-Identifier: ISC
// Real instruments, rendered offline.
#include "platform/lv2/lv2_instrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text/unicode_text.hpp"
#include "tests/lv2/lv2_fixture.hpp"

namespace tonewhirl {
namespace {

// Runs real LV2 instruments and the Testbed ones through the Lv2Test fixture, and checks the
// catalogue, the load errors and the rendered samples. The timing tests repeat one render at
// several block sizes, since a note's frame must not depend on how the render is divided. The
// named instruments must be installed where the host finds them.
TEST_F(Lv2Test, CataloguesInstrumentsOnlyInNameOrder) {
  std::vector<std::string> names;
  for (const CatalogueEntry& e : InstrumentCatalogue(host)) names.push_back(e.name);
  const std::vector<std::string> expected = {
      "falkTX: Kars",
      "rncbc aka. Rui Nuno Capela: synthv1",
      "Robin Gareus: setBfree DSP Tonewheel Organ",
      "Sean Bolton, falkTX: Nekobi",
      "Testbed: Broken",
      "Testbed: Click",
      "Testbed: Drone",
      "Tonewhirl: Whirl",
  };
  // Looks only for presence, so further instruments on the machine don't fail the test.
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
      {"Testbed: Broken", "It refused to start at 48000 Hz."},
      {"Needs Feature",
       "It needs the host feature https://tonewhirl.com/test/teleporter, which this sound host "
       "doesn't offer."},
      {"Bad Binary", "Its library couldn't be opened: "},
  };
  for (const Case& c : cases) {
    try {
      load(c.name);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const std::runtime_error& e) {
      // rfind from position 0 tests for a prefix, so the detail after "couldn't be opened: " may
      // vary between systems.
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
    }
  }
}

TEST_F(Lv2Test, InstrumentsNobodyHereWrotePlayANote) {
  for (const char* name : {"falkTX: Kars", "Sean Bolton, falkTX: Nekobi", "Robin Gareus: setBfree DSP Tonewheel Organ",
                           "rncbc aka. Rui Nuno Capela: synthv1", "Tonewhirl: Whirl"}) {
    auto instrument = load(name);
    ASSERT_TRUE(instrument->takesMidi()) << name;
    // 256 times 200 is 51200 frames, a little over a second at 48000 Hz, which leaves time for a
    // slow attack.
    const auto sound = renderNotes(*instrument, 256, 200, {{0, {0x90, 60, 110}}});
    EXPECT_GT(peak(sound), 0.001f) << name;
  }
}

TEST_F(Lv2Test, ClicksLandOnTheirFrames) {
  // Frames 5 and 6 are neighbours, and 1023 and 1024 lie on either side of a block boundary at all
  // three sizes.
  const std::vector<Note> notes = {{5, {0x90, 60, 100}},    {6, {0x90, 61, 100}},    {300, {0x90, 62, 100}},
                                   {1023, {0x90, 63, 100}}, {1024, {0x90, 64, 100}}, {2900, {0x90, 65, 100}}};
  for (std::uint32_t block : {64u, 256u, 1024u}) {
    auto click = load("Testbed: Click");
    // The block count shrinks as the size grows, so each render covers 4096 frames and the same
    // positions apply.
    const auto sound = renderNotes(*click, block, 4096 / block, notes);
    std::vector<std::size_t> clicks;
    for (std::size_t i = 0; i < sound.size(); ++i) {
      // Any nonzero sample is listed, so a click that spread beyond its one frame would also fail.
      if (sound[i] != 0.0f) clicks.push_back(i);
    }
    EXPECT_EQ(clicks, (std::vector<std::size_t>{5, 6, 300, 1023, 1024, 2900})) << block;
  }
}

TEST_F(Lv2Test, BlockStartInstrumentsSoundAtTheRequestedFrame) {
  for (std::uint32_t block : {64u, 256u, 1024u}) {
    auto kars = load("falkTX: Kars");
    // Lies inside the second block, away from its edges: for 64 it is 64 + 32 + 7 = 103, offset
    // 39. Sound moved to a block's start would appear at 64 or 128 instead.
    const std::uint32_t at = block + block / 2 + 7;
    const auto sound = renderNotes(*kars, block, 8, {{at, {0x90, 60, 127}}});
    EXPECT_EQ(firstSound(sound), at) << block;
  }
}

TEST_F(Lv2Test, MonoInstrumentWithoutMidiFeedsBothChannels) {
  auto drone = load("Testbed: Drone");
  EXPECT_FALSE(drone->takesMidi());
  std::vector<float> left(512), right(512);
  drone->render_rt(0, 512, left.data(), right.data());
  EXPECT_EQ(left, right);
  // Two silent channels would be equal as well, so the level is checked too.
  EXPECT_GT(peak(left), 0.05f);
}

}  // namespace
}  // namespace tonewhirl
