// SPDX-License-Identifier: ISC
// The rack's editor window: asked for once, kept while closed, gone with
// the instrument, titled after the instrument.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::FakeWindows;
using testing::InlineMainQueue;

// The tests drive a real InstrumentRack over the fakes, holding async main-queue work until
// runHeld(), so what a call does at once can be told from what it leaves for the main loop. load()
// hands the rack a FakeUnit and keeps a raw pointer to it, good only while the rack holds that
// unit. Results are read from the unit's request count, the windows' journal and the rack's
// status. The rack sits behind a pointer so that a test can destroy it early, and is declared
// after the fakes it refers to so that they outlive it.
struct EditorTest : ::testing::Test {
  FakeHost host;
  GVariantStateArchiver archiver;
  InlineMainQueue mainQueue;
  FakeWindows windows;
  std::unique_ptr<InstrumentRack> rack = std::make_unique<InstrumentRack>(host, archiver, mainQueue, windows);
  FakeUnit* unit = nullptr;

  EditorTest() { mainQueue.holdAsync = true; }

  void load(const std::optional<std::string>& name = "Maker: Big Synth", bool hasEditor = true) {
    auto made = std::make_unique<FakeUnit>();
    made->hasEditor = hasEditor;
    unit = made.get();
    rack->loadUnit(std::move(made), name.value_or(""), {});
    // Also runs work left from before this load, so an answer meant for the previous instrument
    // arrives once the new one is in place.
    mainQueue.runHeld();
  }
};

// The title is the last piece between colons that isn't empty, trimmed of spaces, tabs and Unicode
// spaces: "Trailing::" gives "Trailing". A name of colons alone has no such piece and stays whole.
TEST_F(EditorTest, TheTitleIsTheInstrumentsLastNamePiece) {
  const struct {
    std::optional<std::string> pluginName;
    std::string title;
  } cases[] = {
      {"Maker: Big Synth ", "Big Synth"},
      {"A:B:C", "C"},
      {"Solo", "Solo"},
      {":::", ":::"},
      {"", ""},
      {"   ", ""},
      {"Maker:\tPad\t", "Pad"},
      {"Maker: Pad\n", "Pad\n"},  // line breaks stay
      {"Maker:\u00a0Pad\u2003", "Pad"},
      {"Trailing::", "Trailing"},
  };
  for (const auto& c : cases) {
    load(c.pluginName);
    EXPECT_EQ(rack->editorTitle(), c.title) << "for \"" << *c.pluginName << "\"";
  }
}

// Nothing is loaded here, unlike the empty name above, which gives an empty title.
TEST_F(EditorTest, AnAbsentNameTitlesTheWindowSound) { EXPECT_EQ(rack->editorTitle(), "Sound"); }

TEST_F(EditorTest, TheFirstRequestBuildsTheWindowLaterOnTheMainThread) {
  load();
  rack->showEditor();
  EXPECT_EQ(unit->editorRequests, 1);
  // FakeUnit answers inside requestEditor, so an empty journal shows that the rack itself puts the
  // answer off to the main queue.
  EXPECT_TRUE(windows.journal.empty()) << "no window before the editor has arrived on the main thread";
  mainQueue.runHeld();
  EXPECT_EQ(windows.journal, (std::vector<std::string>{"createWindow", "setTitle", "center", "bringToFront"}));
  EXPECT_EQ(windows.last->title, "Big Synth — Tonewhirl");
  EXPECT_FALSE(rack->status().problem);
}

TEST_F(EditorTest, LaterRequestsBringTheSameWindowToTheFront) {
  load();
  rack->showEditor();
  rack->showEditor();  // before the editor arrived: no second request
  mainQueue.runHeld();
  rack->showEditor();  // as after the user closed it
  mainQueue.runHeld();
  EXPECT_EQ(unit->editorRequests, 1);
  EXPECT_EQ(windows.count("createWindow"), 1);
  // One for building the window and one for the third call; the second call, made while the editor
  // was awaited, adds none.
  EXPECT_EQ(windows.count("bringToFront"), 2);
}

TEST_F(EditorTest, AnEditorThatEndedWithItsOwnWindowIsAskedForAgain) {
  load();
  rack->showEditor();
  mainQueue.runHeld();
  // Windows read this flag when asked, so the one already open now reports that it has ended.
  windows.editorsEnd = true;
  rack->showEditor();
  mainQueue.runHeld();
  EXPECT_EQ(unit->editorRequests, 2);
  EXPECT_EQ(windows.count("createWindow"), 2);
  EXPECT_EQ(windows.count("destroyed"), 1);
}

TEST_F(EditorTest, UnloadTakesTheWindowAwayAndThenTheEditor) {
  load();
  rack->showEditor();
  mainQueue.runHeld();
  windows.journal.clear();
  rack->unload();
  EXPECT_EQ(windows.journal, (std::vector<std::string>{"orderOut", "destroyed"}));
  rack->showEditor();
  mainQueue.runHeld();
  EXPECT_EQ(windows.count("createWindow"), 0) << "nothing is loaded";
  EXPECT_FALSE(rack->status().problem);
}

TEST_F(EditorTest, RebuildsLeaveTheWindowOpen) {
  load();
  rack->showEditor();
  mainQueue.runHeld();
  windows.journal.clear();
  // The unit has no fixed rate, so remadeFor() returns null and the same instrument, with its
  // editor, stays.
  rack->rebuildAndStart();
  EXPECT_TRUE(windows.journal.empty());
}

TEST_F(EditorTest, AnInstrumentMadeAgainGetsItsEditorAgain) {
  auto made = std::make_unique<FakeUnit>();
  made->rate = 44100;
  rack->loadUnit(std::move(made), "Kars", {});
  rack->showEditor();
  mainQueue.runHeld();
  windows.journal.clear();

  // Set only after the first load, whose engine ran at the default 44100 and suited the unit. At
  // 48000 remadeFor() has to return a new unit.
  host.prepareEngine = [](testing::FakeEngine& engine) { engine.sampleRate = 48000; };
  rack->rebuildAndStart();
  mainQueue.runHeld();
  EXPECT_EQ(windows.journal,
            (std::vector<std::string>{"orderOut", "destroyed", "createWindow", "setTitle", "center", "bringToFront"}));
  const auto* remade = dynamic_cast<const FakeUnit*>(host.lastEngine->attached);
  ASSERT_TRUE(remade);
  EXPECT_EQ(remade->editorRequests, 1) << "asked of the new instrument";
}

TEST_F(EditorTest, AnEditorArrivingForAnInstrumentThatHasGoneIsDropped) {
  load("Kars");
  rack->showEditor();
  // The runHeld() inside load() delivers the answer for Kars when Nekobi is already loaded.
  load("Nekobi");
  EXPECT_EQ(windows.count("createWindow"), 0);
  rack->showEditor();
  mainQueue.runHeld();
  EXPECT_EQ(windows.count("createWindow"), 1);
  EXPECT_EQ(windows.last->title, "Nekobi — Tonewhirl");
}

TEST_F(EditorTest, AnEditorArrivingAfterTheRackIsGoneDoesNothing) {
  load();
  rack->showEditor();
  rack.reset();
  // The queue outlives the rack, so the held work runs now and must not touch the destroyed rack.
  mainQueue.runHeld();
  EXPECT_EQ(windows.count("createWindow"), 0);
}

TEST_F(EditorTest, WithoutAnEditorOrADisplayTheNextStatusSaysWhy) {
  const struct {
    bool hasEditor;
    bool noDisplay;
    std::string problem;
  } cases[] = {
      {false, false, "Kars has no editor."},
      {true, true, "No display is available to show the editor on."},
  };
  for (const auto& c : cases) {
    windows.noDisplay = c.noDisplay;
    load("Kars", c.hasEditor);
    rack->showEditor();
    EXPECT_FALSE(rack->status().problem) << "the request's own reply comes first";
    mainQueue.runHeld();
    // The first text is made by the rack from the instrument's name; the second is the message
    // createWindow throws, passed on unchanged.
    EXPECT_EQ(rack->status().problem, c.problem);
    EXPECT_EQ(windows.count("createWindow"), 0);
  }
}

}  // namespace
}  // namespace tonewhirl
