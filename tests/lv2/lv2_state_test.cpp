// SPDX-License-Identifier: ISC
// Saving and restoring real instruments' sound, rendered offline.
#include "platform/lv2/lv2_state.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/lv2/state_folder.hpp"
#include "tests/lv2/lv2_fixture.hpp"
#include "tests/temp_folder.hpp"

namespace tonewhirl {
namespace {

namespace fs = std::filesystem;
namespace keys = lv2_state_keys;

// Loads real LV2 plug-ins through the shared fixture, takes their sound as a nested
// StateDictionary with documentState(), alters a copy and hands it back with setDocumentState().
// The result is judged by capturing the state again, by comparing samples from renderNotes(), or
// by looking at the files on disk. XDG_RUNTIME_DIR points at a folder of the test's own, so the
// files instruments keep land under its tonewhirl-state, where tests can count folders or put
// something in the way. Memo stands in for instruments with files, because its click is as loud as
// its text file says.
constexpr const char* kAtom = "http://lv2plug.in/ns/ext/atom#";
constexpr const char* kMemoKey = "https://tonewhirl.com/plugins/memo#memo";

// Gives the text of the std::exception that fn threw, or an empty text when fn returned normally,
// so comparing with an expected message also proves that something was thrown. An exception of
// another type passes through and fails the test.
std::string failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Builds one property the way a state stores it, a dictionary of type and value. The short type
// name is appended to kAtom, so "Int" becomes the full URI of the atom type.
StateDictionary property(const std::string& type, StateValue value) {
  return {{"type", std::string(kAtom) + type}, {"value", std::move(value)}};
}

// File contents travel as StateData. The same characters given as a plain string are another type,
// which the refusal test below relies on.
StateData bytesOf(const std::string& text) { return StateData(text.begin(), text.end()); }

// A second of a 440 Hz sine at half scale.
void writeSine(const std::string& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT leaves this helper only; the calling test goes on, already marked as failed.
  ASSERT_NE(file, nullptr);
  std::vector<float> samples(48000);
  // One period is 48000 / 440, about 109 samples, and the peak of 0.5 stays clear of clipping in
  // 16 bits.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000.0));
  sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

// Sets the runtime folder before a test body loads its instruments, so the folders counted under
// it are those of that test alone.
class Lv2StateTest : public Lv2Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  // The first sample a note-on plays, after a block for the worker's answers.
  float memoClick(Lv2Instrument& memo) { return renderNotes(memo, 64, 2, {{64, {0x90, 60, 100}}})[64]; }

  testing::TempFolder runtime_;
};

TEST_F(Lv2StateTest, ACaptureOfARestoredStateIsTheSame) {
  // Instruments with and without files of their own, and from several makers, go through the same
  // round trip.
  for (const char* name : {"Tonewhirl: Whirl", "Testbed: Memo", "falkTX: Kars", "Sean Bolton, falkTX: Nekobi",
                           "Robin Gareus: setBfree DSP Tonewheel Organ", "rncbc aka. Rui Nuno Capela: synthv1"}) {
    // The instance that gave this state is gone at the end of the statement. The next one starts
    // from its defaults, so equality can't come from values that were simply left in place.
    const StateDictionary state = load(name)->documentState().value();
    auto restored = load(name);
    restored->setDocumentState(state);
    EXPECT_EQ(restored->documentState(), state) << name;
  }
}

// Uses three instances per case: one for the original sound, one that must differ after the
// change, and one that must come back to the original sample for sample.
TEST_F(Lv2StateTest, RestoredControlsAndPropertiesChangeTheSound) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> ports;
    // Whirl is changed through ports and a property, Nekobi through a port alone.
    std::optional<std::pair<std::string, StateDictionary>> property;
  };
  const Case cases[] = {
      {"Tonewhirl: Whirl",
       {{"brightness", 1.0}, {"detune", 25.0}},
       std::pair{"https://tonewhirl.com/plugins/whirl#character", property("Int", std::int64_t{2})}},
      {"Sean Bolton, falkTX: Nekobi", {{"cutoff", 90.0}}, std::nullopt},
  };
  // 60 blocks of 256 are 15360 frames, so the note-off at 9000 falls inside the rendering and the
  // release is compared too, while note 64 is held to the end.
  const std::vector<Note> chord = {{0, {0x90, 60, 110}}, {0, {0x90, 64, 110}}, {9000, {0x80, 60, 0}}};
  for (const Case& c : cases) {
    auto reference = load(c.name);
    // Captured before anything is rendered, so playing the chord can't have altered the state that
    // is restored later.
    const StateDictionary original = reference->documentState().value();
    const std::vector<float> sound = renderNotes(*reference, 256, 60, chord);
    StateDictionary changed = original;
    // A reference into the copy: the loop below writes straight into changed and leaves original
    // as it was. std::get throws if the entry isn't a dictionary.
    auto& ports = std::get<StateDictionary>(changed[keys::ports].value);
    for (const auto& [symbol, value] : c.ports) ports[symbol] = value;
    if (c.property) std::get<StateDictionary>(changed[keys::properties].value)[c.property->first] = c.property->second;

    auto other = load(c.name);
    other->setDocumentState(changed);
    // Compared before rendering, so the restored values must be readable without a block having
    // run.
    EXPECT_EQ(other->documentState(), changed) << c.name;
    EXPECT_NE(renderNotes(*other, 256, 60, chord), sound) << c.name;

    auto back = load(c.name);
    back->setDocumentState(changed);
    // Restoring the original over the changed state has to undo every changed port and property;
    // one left behind would show in the samples.
    back->setDocumentState(original);
    EXPECT_EQ(renderNotes(*back, 256, 60, chord), sound) << c.name;
  }
}

TEST_F(Lv2StateTest, FilesTravelInsideTheStateAndLandInAFreshFolder) {
  auto memo = load("Testbed: Memo");
  EXPECT_FLOAT_EQ(memoClick(*memo), 0.25f);
  const StateDictionary saved = memo->documentState().value();
  // The saved path names no absolute folder, which lets another instance unpack the file elsewhere
  // and still find it.
  EXPECT_EQ(*saved.at(keys::properties).as<StateDictionary>()->at(kMemoKey).as<StateDictionary>(),
            property("Path", "memo/loudness.txt"))
      << "a file of its own is saved relative to its folder";
  EXPECT_EQ(*saved.at(keys::files).as<StateDictionary>(), (StateDictionary{{"memo/loudness.txt", bytesOf("0.25\n")}}));

  // Only the file's bytes change; the path property stays the same. A click of 0.5 therefore shows
  // that the file was written for the new instance and read from there.
  StateDictionary louder = saved;
  std::get<StateDictionary>(louder[keys::files].value)["memo/loudness.txt"] = bytesOf("0.5\n");
  auto other = load("Testbed: Memo");
  other->setDocumentState(louder);
  EXPECT_FLOAT_EQ(memoClick(*other), 0.5f) << "read back by work scheduled while restoring";
  EXPECT_EQ(other->documentState(), louder);
  // The first instance still saves 0.25, though both states use the same relative file name.
  EXPECT_EQ(memo->documentState(), saved) << "each instance keeps its own folder";
}

TEST_F(Lv2StateTest, AnInstrumentMadeAgainForANewRateKeepsItsSoundAndFiles) {
  auto memo = load("Testbed: Memo");
  // No new instance is made for the rate the instrument already runs at; null tells the caller to
  // keep the present one.
  EXPECT_FALSE(memo->remadeFor(48000)) << "made for that rate already";
  // Moves away from the default 0.25, so a remade instance that merely started afresh would be
  // noticed.
  StateDictionary louder = memo->documentState().value();
  std::get<StateDictionary>(louder[keys::files].value)["memo/loudness.txt"] = bytesOf("0.5\n");
  memo->setDocumentState(louder);
  EXPECT_FLOAT_EQ(memoClick(*memo), 0.5f) << "it plays, so the restore has finished";

  std::unique_ptr<InstrumentUnit> remade = memo->remadeFor(44100);
  ASSERT_TRUE(remade);
  // The cast relies on an Lv2Instrument being remade as an Lv2Instrument; the Memo helper needs
  // that type.
  auto& again = static_cast<Lv2Instrument&>(*remade);
  EXPECT_FLOAT_EQ(memoClick(again), 0.5f);
  // The state is the same at 44100, with the file carried along and its name still relative.
  EXPECT_EQ(again.documentState(), louder);
}

// The files after a restore are exactly the restored sound's, and the
// folders of sounds before the last two go.
TEST_F(Lv2StateTest, ARestoredSoundHasItsOwnFilesAndOlderFoldersGo) {
  auto memo = load("Testbed: Memo");
  const StateDictionary before = memo->documentState().value();
  // The two states differ in their files: one brings a file Memo knows nothing of, the other
  // brings none at all.
  StateDictionary stray = before;
  std::get<StateDictionary>(stray[keys::files].value)["stray.txt"] = bytesOf("x");
  StateDictionary withoutFiles = before;
  // The path property stays although its file is gone, so this restore names a file that the state
  // doesn't contain.
  withoutFiles.erase(keys::files);
  const fs::path base = runtime_ / "tonewhirl-state";
  // Five rounds make ten restores. Without removal the folders would pile up well past the limit
  // of two checked at the end of each round.
  for (int i = 0; i < 5; ++i) {
    memo->setDocumentState(stray);
    memoClick(*memo);  // what its restore scheduled reaches it
    EXPECT_TRUE(memo->documentState()->at(keys::files).as<StateDictionary>()->contains("stray.txt"));
    memo->setDocumentState(withoutFiles);
    memoClick(*memo);
    EXPECT_EQ(*memo->documentState()->at(keys::files).as<StateDictionary>(),
              (StateDictionary{{"memo/loudness.txt", bytesOf("0.25\n")}}))
        << "what Memo saves now, and nothing of the sound before";
    // Counts the entries directly under the base, not the files within them. Two are allowed
    // because the folder of the previous sound may still be there.
    EXPECT_LE(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2);
  }
}

// A service that crashed leaves its instruments' folders; the next one
// removes them, and none that a living instrument keeps.
TEST_F(Lv2StateTest, FoldersThatNoLivingInstrumentKeepsAreRemoved) {
  auto memo = load("Testbed: Memo");
  // Memo gets its folder when it first saves, so without this call there would be no living
  // instrument's folder to spare.
  memo->documentState();  // its folder is made
  const fs::path base = runtime_ / "tonewhirl-state";
  const fs::path dead = base / "instrument-dead01";
  // Filled with a nested file, so the removal has to take a whole tree and not just an empty
  // folder.
  fs::create_directories(dead / "memo");
  std::ofstream(dead / "memo" / "loudness.txt") << "0.5";
  removeUnownedStateFolders();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1) << "Memo's own stays";
  // Saving again shows that Memo can still use its folder, beyond the folder merely being there.
  EXPECT_TRUE(memo->documentState()->contains(keys::files));
}

// Kars keeps no files: it plays where no folder can be made. Memo asks
// for one only as it saves, and that save says why it can't.
TEST_F(Lv2StateTest, OnlyAnInstrumentThatKeepsFilesNeedsAFolder) {
  // A plain file where the base folder belongs makes creating a folder inside it fail with "Not a
  // directory", which works whatever rights the test runs with.
  std::ofstream(runtime_ / "tonewhirl-state") << "in the way";
  auto kars = load("falkTX: Kars");
  EXPECT_TRUE(kars->documentState());
  auto memo = load("Testbed: Memo");
  try {
    memo->documentState();
    // Reached only when the save returned normally. Without it a save that silently left out the
    // file would pass.
    ADD_FAILURE() << "a sound without its file was saved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "There's no room for the instrument's files in " + runtime_ / "tonewhirl-state" + ": Not a directory");
  }
}

// Each case is a valid state with one part spoiled, so a refusal can be put down to that part. The
// same Memo goes through them in turn and must save exactly its first state after each.
TEST_F(Lv2StateTest, SoundsThatWouldReachOutsideTheFolderAreRefusedUntouched) {
  auto memo = load("Testbed: Memo");
  const StateDictionary before = memo->documentState().value();
  // Replaces the whole files dictionary, while the memo property still names memo/loudness.txt.
  const auto withFiles = [&](StateDictionary files) {
    StateDictionary state = before;
    state[keys::files] = std::move(files);
    return state;
  };
  // Leaves the files valid and spoils the path property instead, since a path can lead outside
  // through either of them.
  const auto withMemoPath = [&](const char* path) {
    StateDictionary state = before;
    std::get<StateDictionary>(state[keys::properties].value)[kMemoKey] = property("Path", path);
    return state;
  };
  // An instrument's folder lies directly under this base, so one step up from it, as in
  // ../escape.txt, would land at escape.txt here.
  const fs::path base = runtime_ / "tonewhirl-state";
  struct Case {
    const char* name;
    StateDictionary state;
  };
  const Case cases[] = {
      {"a name going up", withFiles({{"../escape.txt", bytesOf("x")}})},
      {"a name going up from inside", withFiles({{"memo/../../escape.txt", bytesOf("x")}})},
      {"an absolute name", withFiles({{(base / "escape.txt").string(), bytesOf("x")}})},
      {"an empty piece", withFiles({{"memo//loudness.txt", bytesOf("x")}})},
      {"a dot", withFiles({{"./loudness.txt", bytesOf("x")}})},
      {"an empty name", withFiles({{"", bytesOf("x")}})},
      {"an overlong name", withFiles({{std::string(300, 'a'), bytesOf("x")}})},
      {"a file that is no data", withFiles({{"memo/loudness.txt", "0.5"}})},
      {"a link", withFiles({{"memo/loudness.txt", StateDictionary{{"link", "/etc/passwd"}}}})},
      {"a path property going up", withMemoPath("../escape.txt")},
      {"ports that are no dictionary",
       [&] {
         StateDictionary state = before;
         state[keys::ports] = "level";
         return state;
       }()},
      {"a port value that is text",
       [&] {
         StateDictionary state = before;
         state[keys::ports] = StateDictionary{{"level", "loud"}};
         return state;
       }()},
      {"a port value that is no number",
       [&] {
         StateDictionary state = before;
         // Not a number has the right type, a double, so checking the type alone would let it
         // through.
         state[keys::ports] = StateDictionary{{"level", std::nan("")}};
         return state;
       }()},
      {"a property that is no dictionary",
       [&] {
         StateDictionary state = before;
         std::get<StateDictionary>(state[keys::properties].value)[kMemoKey] = "memo/loudness.txt";
         return state;
       }()},
      {"an integer too large for its type",
       [&] {
         StateDictionary state = before;
         // 1 << 40 is 1099511627776, far beyond the 2147483647 that a 32-bit atom Int can hold.
         // The property itself is unknown to Memo, yet the state is still refused.
         std::get<StateDictionary>(state[keys::properties].value)["urn:x"] = property("Int", std::int64_t{1} << 40);
         return state;
       }()},
      {"a plug-in that is no text",
       [&] {
         StateDictionary state = before;
         state[keys::plugin] = std::int64_t{7};
         return state;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { memo->setDocumentState(c.state); }), "That sound couldn't be read.") << c.name;
    // Equality with the earlier state rules out a refusal that came after some parts had been
    // applied.
    EXPECT_EQ(memo->documentState(), before) << c.name;
    EXPECT_FALSE(fs::exists(base / "escape.txt")) << c.name;
    // Looks one level higher as well, where a name going up from the base folder would end.
    EXPECT_FALSE(fs::exists(runtime_ / "escape.txt")) << c.name;
  }
  // The sound is checked after the last refusal too, as the state could be intact while the
  // playing instance had changed.
  EXPECT_FLOAT_EQ(memoClick(*memo), 0.25f);
}

// The refusal names the instrument to start when the saved URI is installed, and falls back to
// general words when it isn't.
TEST_F(Lv2StateTest, ASoundFromAnotherInstrumentIsRefused) {
  const StateDictionary whirl = load("Tonewhirl: Whirl")->documentState().value();
  auto kars = load("falkTX: Kars");
  const StateDictionary before = kars->documentState().value();
  EXPECT_EQ(failureOf([&] { kars->setDocumentState(whirl); }),
            "That sound was saved from Tonewhirl: Whirl, not falkTX: Kars; start that instrument to load it.");
  StateDictionary unknown = whirl;
  // Only the plug-in's URI is swapped; the rest of the state remains Whirl's.
  unknown[keys::plugin] = "urn:nowhere";
  EXPECT_EQ(failureOf([&] { kars->setDocumentState(unknown); }),
            "That sound was saved from an instrument that isn't installed, not falkTX: Kars; start that instrument "
            "to load it.");
  EXPECT_EQ(kars->documentState(), before);
}

// Unlike malformed parts, well-formed parts that are merely unknown don't stop a restore: the
// known volume beside them must still arrive.
TEST_F(Lv2StateTest, PartsThisInstrumentDoesNotHaveArePassedOver) {
  auto kars = load("falkTX: Kars");
  StateDictionary state = kars->documentState().value();
  std::get<StateDictionary>(state[keys::ports].value)["no_such_port"] = 1.0;
  std::get<StateDictionary>(state[keys::ports].value)["volume"] = 50.0;
  state["something newer"] = "ignored";
  kars->setDocumentState(state);
  EXPECT_EQ(*kars->documentState()->at(keys::ports).as<StateDictionary>()->at("volume").as<double>(), 50.0);
}

// One thread renders without pause while the test's thread restores the same state 20 times. The
// check is made on the log, which must not contain the words "beside run()".
TEST_F(Lv2StateTest, ARestoreNeverRunsBesideRunUnlessTheInstrumentAllowsIt) {
  // Declared before the instrument, so it is still there to receive lines while Memo is being
  // destroyed.
  testing::LogCapture log;
  auto memo = load("Testbed: Memo");
  const StateDictionary state = memo->documentState().value();
  std::atomic<bool> rendering{true};
  std::thread render([&] {
    std::vector<float> left(64), right(64);
    const std::uint8_t note[3] = {0x90, 60, 100};
    // Sends a note ahead of each block, so the instrument has something to play while restores
    // come in.
    const auto token = memo->addRenderObserver([&](InstrumentUnit::RenderStage stage, std::uint64_t, std::uint32_t) {
      if (stage == InstrumentUnit::RenderStage::preRender) memo->sendMidi_rt(0, note, 3);
    });
    while (rendering) memo->render_rt(0, 64, left.data(), right.data());
    // The observer refers to locals of this thread, so it has to be removed before the thread
    // ends.
    memo->removeRenderObserver(token);
  });
  for (int i = 0; i < 20; ++i) memo->setDocumentState(state);
  rendering = false;
  // Joining before reading the lines ensures that the render thread adds no more of them.
  render.join();
  for (const auto& line : log.lines) EXPECT_EQ(line.text.find("beside run()"), std::string::npos) << line.text;
}

// One sampler per test, and so per process: rncbc's instruments share one Qt
// application, which the first takes along when it goes.
class SamplerStateTest : public Lv2StateTest, public ::testing::WithParamInterface<const char*> {};

// The sampler must be silent with no sample and sound once its state names one, which shows that
// the property reached it and the file was loaded. Saving again must still name the same file.
TEST_P(SamplerStateTest, ItSoundsOnceAStateNamesItsSample) {
  const std::string sample = runtime_ / "sine.wav";
  writeSine(sample);
  // drumkv1 takes its setup as a chunk of XML. Element 36 is the key the note below plays.
  const std::string drumkit = "<!DOCTYPE drumkv1>\n<state>\n <elements>\n  <element index=\"36\">\n   <sample>" +
                              sample + "</sample>\n  </element>\n </elements>\n</state>\n";
  struct Case {
    const char* name;
    const char* key;
    StateDictionary property;
    std::uint8_t note;
  };
  // samplv1 takes a Path property; the other parameter value selects drumkv1 with its Chunk.
  const Case c = std::string(GetParam()) == "samplv1"
                     ? Case{"rncbc aka. Rui Nuno Capela: samplv1",
                            "http://samplv1.sourceforge.net/lv2#P101_SAMPLE_FILE", property("Path", sample), 60}
                     : Case{"rncbc aka. Rui Nuno Capela: drumkv1", "http://drumkv1.sourceforge.net/lv2#state",
                            property("Chunk", bytesOf(drumkit)), 36};
  auto sampler = load(c.name);
  EXPECT_EQ(peak(renderNotes(*sampler, 256, 20, {{0, {0x90, c.note, 110}}})), 0.0f) << c.name << " is silent";
  StateDictionary state = sampler->documentState().value();
  std::get<StateDictionary>(state[keys::properties].value)[c.key] = c.property;
  sampler->setDocumentState(state);
  // The note waits until frame 256, the second block, so one block passes after the restore before
  // the sampler has to sound.
  EXPECT_GT(peak(renderNotes(*sampler, 256, 20, {{256, {0x90, c.note, 110}}})), 0.05f) << c.name;
  // Copied out of the temporary state, so the reference taken from it below stays valid.
  const StateDictionary saved = *sampler->documentState()->at(keys::properties).as<StateDictionary>();
  const StateValue& value = saved.at(c.key).as<StateDictionary>()->at("value");
  // The value comes back as text for a path or as bytes for a chunk; as() gives null for the type
  // it isn't, and both are turned into text to search.
  const std::string text = value.as<std::string>()
                               ? *value.as<std::string>()
                               : std::string(value.as<StateData>()->begin(), value.as<StateData>()->end());
  EXPECT_NE(text.find(sample), std::string::npos) << c.name << " names the same file";
}

INSTANTIATE_TEST_SUITE_P(Samplers, SamplerStateTest, ::testing::Values("samplv1", "drumkv1"));

}  // namespace
}  // namespace tonewhirl
