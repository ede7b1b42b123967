// SPDX-License-Identifier: ISC
// Stand-ins for the audio host, so rack and dispatcher logic runs without
// instruments or sound.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/loop/main_queue.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl::testing {

// These fakes implement the rack's audio, window and main-loop interfaces in memory: a test sets
// public fields to choose the behaviour, lets the rack run, then reads what was recorded. FakeHost
// builds the engines and, by default, the units. Engines write to a journal that FakeHost owns, so
// the order of a teardown can be read after the engine has gone; FakeWindows keeps such a journal
// for its windows. InlineMainQueue decides when posted work runs, and LogCapture collects log
// lines. Raw pointers such as lastEngine and last own nothing and are good only while the object's
// owner keeps it.
struct FakeEditor final : EditorView {
  bool ownsWindow() const override { return false; }
  Size open(std::uintptr_t, const std::string&, SizeRequest) override { return {400, 300}; }
  void idle() override {}
};

// Windows that remember what was done to them, in the order done.
struct FakeWindows final : WindowSystem {
  // Refers back to its FakeWindows even in the destructor, so the FakeWindows must outlive its
  // windows.
  struct Window final : EditorWindow {
    Window(FakeWindows& system, EditorView& editor) : system(system), editor(editor) {}
    ~Window() override { system.note("destroyed"); }
    void setTitle(const std::string& text) override { title = text, system.note("setTitle"); }
    void center() override { system.note("center"); }
    void bringToFront() override { system.note("bringToFront"); }
    void orderOut() override { system.note("orderOut"); }
    bool ended() const override { return system.editorsEnd; }
    FakeWindows& system;
    EditorView& editor;
    std::string title;
  };

  std::unique_ptr<EditorWindow> createWindow(EditorView& editor) override {
    // Thrown before the note, so a failed attempt leaves no "createWindow" in the journal.
    if (noDisplay) throw std::runtime_error("No display is available to show the editor on.");
    note("createWindow");
    auto window = std::make_unique<Window>(*this, editor);
    // Not reset when the window is destroyed, so read it only while that window is open.
    last = window.get();
    return window;
  }
  void note(const std::string& what) { journal.push_back(what); }
  // Counts exact matches since the journal was last cleared.
  long count(const std::string& what) const { return std::count(journal.begin(), journal.end(), what); }

  bool noDisplay = false;
  bool editorsEnd = false;  // as when the user closed an editor that owns its window
  Window* last = nullptr;
  std::vector<std::string> journal;
};

// An instrument that makes no sound and records what it is given. The states it reports (document,
// full) are set by the test and kept apart from those written to it (restored), so restoring a
// state doesn't change what it reports next.
struct FakeUnit final : InstrumentUnit {
  explicit FakeUnit(bool midi = true) : midi(midi) {}
  bool takesMidi() const override { return midi; }
  void sendMidi_rt(std::uint32_t frame, const std::uint8_t* bytes, std::uint8_t length) override {
    sent.push_back({frame, std::vector<std::uint8_t>(bytes, bytes + length)});
  }
  std::int64_t addRenderObserver(RenderObserver observer) override {
    // Tokens start at 1 and aren't used again after a removal. The map is ordered by token, so
    // observers run in the order they were added.
    observers[++lastToken] = std::move(observer);
    return lastToken;
  }
  void removeRenderObserver(std::int64_t token) override { observers.erase(token); }
  std::optional<StateDictionary> documentState() override { return document; }
  std::optional<StateDictionary> fullState() override { return full; }
  void setDocumentState(const StateDictionary& state) override { restored.push_back({"document", state}); }
  void setFullState(const StateDictionary& state) override { restored.push_back({"full", state}); }
  // Answers at once, with an editor when it has one.
  void requestEditor(EditorCompletion completion) override {
    ++editorRequests;
    // Runs before requestEditor returns; a null editor means the instrument has none.
    completion(hasEditor ? std::make_unique<FakeEditor>() : nullptr);
  }
  // Renders at any rate unless given one.
  std::unique_ptr<InstrumentUnit> remadeFor(double sampleRate) override {
    // Null means that this unit can go on as it is. A unit with rate 44100 returns null for 44100
    // and a new unit for 48000.
    if (!rate || *rate == sampleRate) return nullptr;
    // Comes after the rate test, so the failure shows only when a new unit is really needed.
    if (remakeFails) throw std::runtime_error("It refused to start.");
    // The new unit takes over the MIDI setting and the states, but starts with empty records, no
    // observers and hasEditor at its default.
    auto remade = std::make_unique<FakeUnit>(midi);
    remade->rate = sampleRate;
    remade->document = document;
    remade->full = full;
    return remade;
  }
  void render_rt(std::uint64_t hostTime, std::uint32_t frames, float*, float*) override {
    // All observers see preRender before any sees postRender. The sample buffers aren't touched,
    // so tests may pass null. An observer must not remove itself during the call, as that would
    // erase the map entry the loop stands on.
    for (auto& [token, o] : observers) o(RenderStage::preRender, hostTime, frames);
    for (auto& [token, o] : observers) o(RenderStage::postRender, hostTime, frames);
  }

  struct Sent {
    std::uint32_t frame;
    std::vector<std::uint8_t> bytes;
  };
  struct Restored {
    std::string form;  // "document" or "full"
    StateDictionary state;
  };
  bool midi;
  bool hasEditor = true;
  int editorRequests = 0;
  std::optional<double> rate;
  bool remakeFails = false;
  std::optional<StateDictionary> document, full;
  std::vector<Restored> restored;
  std::vector<Sent> sent;
  std::map<std::int64_t, RenderObserver> observers;
  std::int64_t lastToken = 0;
};

// An output that plays nothing. Some fields are set by the test (sampleRate, latency, devices,
// refusal), others are filled in by the rack's calls (volume, connectedRate, channelMap). A
// device's number is its index in devices plus one.
struct FakeEngine final : AudioEngine {
  double sampleRate = 44100;
  double latency = 0.01;
  bool failStart = false;
  bool running = false;
  // Starts outside the range 0 to 1, so a volume that was never set can't pass for one that was.
  float volume = -1;
  std::optional<double> connectedRate;
  const InstrumentUnit* attached = nullptr;
  std::shared_ptr<PeakMeter> tapMeter;
  std::uint32_t tapFrames = 0;
  // Null until FakeHost::createEngine sets it; note() does nothing before then.
  std::vector<std::string>* journal = nullptr;  // shared with the host
  struct Device {
    std::optional<std::string> uid, name;
    std::uint32_t channels = 2;
  };
  std::vector<Device> devices;
  // When false the list itself is missing (nullopt), which differs from a list with no devices in
  // it.
  bool devicesListed = true;
  std::string refusal;  // setOutputDevice fails with this text when set
  int mapStatus = 0;
  std::optional<std::uint32_t> chosenDevice;
  std::optional<std::vector<std::int32_t>> channelMap;
  std::function<void()> configurationHandler;  // what a notice of this engine calls
  std::optional<std::string> watched;

  void note(const std::string& what) {
    if (journal) journal->push_back(what);
  }
  void attach(InstrumentUnit& unit) override { attached = &unit, note("attach"); }
  void detach(InstrumentUnit&) override { attached = nullptr, note("detach"); }
  bool isAttached(const InstrumentUnit& unit) const override { return attached == &unit; }
  void connectToMainMixer(InstrumentUnit&, std::optional<double> rate) override { connectedRate = rate; }
  bool canMakeStandardFormat(double) const override { return true; }
  void setMainMixerVolume(float v) override { volume = v; }
  double outputSampleRate() const override { return sampleRate; }
  std::optional<std::vector<std::uint32_t>> outputDeviceNumbers() override {
    if (!devicesListed) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < devices.size(); ++i) numbers.push_back(i + 1);
    return numbers;
  }
  // An unknown number throws std::out_of_range from at(). So does 0, since 0 - 1 wraps round to
  // the largest unsigned value.
  std::optional<std::string> outputDeviceUID(std::uint32_t device) const override { return devices.at(device - 1).uid; }
  std::optional<std::string> outputDeviceName(std::uint32_t device) const override {
    return devices.at(device - 1).name;
  }
  void setOutputDevice(std::uint32_t device) override {
    // Thrown before the choice is stored, so chosenDevice keeps its earlier value.
    if (!refusal.empty()) throw std::runtime_error(refusal);
    chosenDevice = device;
  }
  void watchForOutputDevice(const std::string& uid) override { watched = uid; }
  std::optional<std::uint32_t> outputChannelCount() const override {
    // With no device chosen, the output counts as having two channels.
    return chosenDevice ? std::optional(devices.at(*chosenDevice - 1).channels) : std::optional<std::uint32_t>(2);
  }
  int setOutputChannelMap(const std::vector<std::int32_t>& map) override {
    // Kept even when mapStatus reports a failure, so a test can see which map was tried.
    channelMap = map;
    return mapStatus;
  }
  double outputPresentationLatencySeconds() const override { return latency; }
  void installTap(InstrumentUnit&, std::uint32_t frames, std::shared_ptr<PeakMeter> meter) override {
    tapMeter = std::move(meter);
    tapFrames = frames;
  }
  void removeTap(InstrumentUnit&) override { tapMeter = nullptr, note("removeTap"); }
  void prepare() override {}
  void start() override {
    // Two texts for two readers: the rack puts the first into the status problem and the second
    // into the log. running stays false.
    if (failStart) throw EngineStartError("The device is busy.", "Device busy (code 42).");
    running = true;
  }
  void stop() override { running = false, note("stop"); }
  bool isRunning() const override { return running; }
  std::int64_t observeConfigurationChange(std::function<void()> handler) override {
    configurationHandler = std::move(handler);
    // One fixed token is enough, because only one handler is kept; a second registration would
    // replace the first.
    return 7;
  }
  void removeConfigurationObserver(std::int64_t) override { note("removeConfigurationObserver"); }
};

struct FakeHost final : AudioHost {
  std::vector<CatalogueEntry> entries;
  int listings = 0;
  // Decides each instantiation; the default succeeds at once.
  std::function<void(const CatalogueEntry&, InstantiationCompletion)> instantiator =
      [](const CatalogueEntry&, const InstantiationCompletion& done) { done(std::make_unique<FakeUnit>(), nullptr); };
  std::vector<std::string> instantiated;
  // Settings for the engines it builds.
  bool failStart = false;
  bool noEngines = false;                          // createEngine throws, as nothing in the rack expects
  std::function<void(FakeEngine&)> prepareEngine;  // devices and such of each engine
  int enginesBuilt = 0;
  FakeEngine* lastEngine = nullptr;
  std::vector<std::string> journal;

  std::vector<CatalogueEntry> findInstruments() override {
    ++listings;
    return entries;
  }
  void instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) override {
    // Recorded before the instantiator runs, so attempts that fail are listed too.
    instantiated.push_back(entry.name);
    instantiator(entry, std::move(completion));
  }
  std::unique_ptr<AudioEngine> createEngine() override {
    if (noEngines) throw std::runtime_error("The sound system is gone.");
    auto engine = std::make_unique<FakeEngine>();
    engine->failStart = failStart;
    // Runs after failStart is copied, so it can override that setting, and before the journal is
    // connected, so nothing it does to the engine is noted.
    if (prepareEngine) prepareEngine(*engine);
    engine->journal = &journal;
    ++enginesBuilt;
    lastEngine = engine.get();
    return engine;
  }
};

// Runs main-thread work at once on the calling thread; delayed work, and
// async work when held, waits until the test runs it.
struct InlineMainQueue final : MainQueue {
  void async(std::function<void()> work) override {
    if (dropsAsForeign()) return;
    if (holdAsync) {
      held.push_back(std::move(work));
    } else {
      // Runs before async() returns, so the caller sees the effects at once.
      work();
    }
  }
  // Neither held nor dropped, whatever the flags say: the caller relies on the work being done on
  // return.
  void sync(const std::function<void()>& work) override { work(); }
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    if (dropsAsForeign()) return;
    delayed.emplace_back(delay, std::move(work));
  }
  // Runs the delayed work due so far, in order.
  void runDelayed() {
    // The list is taken out first, so work that posts more doesn't change the vector being looped
    // over; the new work waits for the next call. The delays are not looked at: everything runs in
    // the order posted.
    const auto due = std::move(delayed);
    delayed.clear();
    for (const auto& [delay, work] : due) work();
  }
  // Runs the async work held so far, in order.
  void runHeld() {
    // Taken out first as in runDelayed(), so async work posted by held work needs another
    // runHeld().
    const auto due = std::move(held);
    held.clear();
    for (const auto& work : due) work();
  }
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
  bool holdAsync = false;  // async work waits for runHeld()
  std::vector<std::function<void()>> held;
  // Work from other threads than the one that made the queue (a real
  // output's reports) is dropped: run or kept there, it would race that thread.
  bool dropForeignWork = false;
  std::thread::id owner = std::this_thread::get_id();

 private:
  bool dropsAsForeign() const { return dropForeignWork && std::this_thread::get_id() != owner; }
};

// Collects log lines for the life of the object.
struct LogCapture {
  struct Line {
    LogLevel level;
    std::string category;
    std::string text;
  };
  std::vector<Line> lines;
  LogCapture() {
    // The sink captures this, so the object must stay where it was made.
    setLogSink([this](LogLevel level, const std::string& category, const std::string& text) {
      lines.push_back({level, category, text});
    });
  }
  // Clears the sink instead of putting back an earlier one, so captures can't be nested.
  ~LogCapture() { setLogSink(nullptr); }
  // Leaves out level and category, so a test can compare the whole log with a list of strings.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
  }
};

}  // namespace tonewhirl::testing
