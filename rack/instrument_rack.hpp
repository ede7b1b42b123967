// SPDX-License-Identifier: ISC
// The one object that owns the hosted instrument and its engine.
//
// Threads: enqueueMidi(), panic() and publishedStatus() on the message
// thread; everything else on the main thread. The render observer and the meter tap hold only the
// shared queue, timing and meter, never the rack.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/loop/main_queue.hpp"
#include "protocol/records.hpp"
#include "rack/audio_hosting.hpp"
#include "rack/midi_entry.hpp"
#include "rack/peak_meter.hpp"
#include "rack/rack.hpp"
#include "rack/render_timing.hpp"
#include "rack/state_archiver.hpp"
#include "rack/status_board.hpp"
#include "realtime/midi_schedule_queue.hpp"

namespace tonewhirl {

// Where the rack's render path keeps its figures: in the rack, or in
// memory that another process reads.
struct RackFigures {
  std::shared_ptr<RenderTiming> timing = std::make_shared<RenderTiming>();
  std::shared_ptr<PeakMeter> meter = std::make_shared<PeakMeter>();
  MIDIScheduleQueue::Counters* midiCounters = nullptr;
};

class InstrumentRack final : public Rack {
 public:
  static constexpr double kFallbackSampleRate = 48000;
  static constexpr std::uint32_t kMeterTapFrames = 4096;

  // Marks which form of the instrument's state a blob holds.
  static constexpr const char* kDocumentStateMarker = "__zoretAgentUsedDocumentState";

  // The exit status of a process that ends because an instrument stopped
  // responding.
  static constexpr int kStalledExitStatus = 3;

  // How long after an output configuration change the engine is rebuilt.
  static constexpr std::chrono::milliseconds kRebuildDelay{500};

  InstrumentRack(AudioHost& host, const StateArchiver& archiver, MainQueue& mainQueue, WindowSystem& windows,
                 RackFigures figures = {});
  InstrumentRack(const InstrumentRack&) = delete;
  InstrumentRack& operator=(const InstrumentRack&) = delete;

  // Consumes the meter's peak. Publishes what it shows.
  SoundHostStatus status() override;
  // Message thread: the status as the main thread last published it, with
  // the counters, the timing and the peak as they are now. Every operation
  // below that changes what the status shows publishes it before it
  // returns, so a status taken after a hand-off shows its effect.
  SoundHostStatus publishedStatus() override;

  std::unique_ptr<Instantiation> instantiate(const CatalogueEntry& entry, std::function<void()> onDone) override;
  void load(std::unique_ptr<MadeInstrument> made, const std::string& name, const SoundHostConfig& config) override;
  void applyConfig(const SoundHostConfig& config) override;
  void loadUnit(std::unique_ptr<InstrumentUnit> unit, const std::string& name, const SoundHostConfig& config);
  void unload() override;
  void rebuildAndStart();
  void tearDownEngine();
  void refreshTiming();

  // Output routing; returns the chosen device's name.
  std::optional<std::string> routeOutput(AudioEngine& engine, const std::optional<std::string>& deviceUID);
  void mapOutputChannels(AudioEngine& engine);
  void outputConfigurationChanged();
  void connectMidi(InstrumentUnit& unit, double sampleRate);
  void remakeUnitFor(double sampleRate);
  void renderStalled();

  // Main thread: told each status the rack publishes, after it is published.
  void onPublish(std::function<void(const SoundHostStatus&)> told) { onPublish_ = std::move(told); }

  // Message thread.
  void enqueueMidi(const std::vector<SoundHostEvent>& events) override;
  void enqueueMidi(std::span<const MIDIScheduleQueue::Event> batch);
  void panic() override;

  std::vector<std::uint8_t> captureState() override;
  void restoreState(const std::vector<std::uint8_t>& bytes) override;
  // The editor window: shown, or asked for; presentEditor receives it on
  // the main thread. unitGeneration tells which instrument it belongs to.
  void showEditor() override;
  static void presentEditor(const std::weak_ptr<InstrumentRack*>& rack, std::unique_ptr<EditorView> editor,
                            std::uint64_t unitGeneration);
  std::string editorTitle() const;

  const SoundHostConfig& config() const { return config_; }
  const std::string& instance() const override { return instance_; }
  MIDIScheduleQueue& queue() { return *queue_; }
  RenderTiming& timing() { return *timing_; }
  PeakMeter& meter() { return *meter_; }

 private:
  std::size_t archivedSize(const StateDictionary& state) const;
  void publishStatus();
  void present(std::unique_ptr<EditorView> editor);
  // Off the screen and gone, before the instrument it edits goes.
  void closeEditor();
  void replaceUnit(std::unique_ptr<InstrumentUnit> unit);
  void endIfRenderStalled();

  AudioHost& host_;
  const StateArchiver& archiver_;
  MainQueue& mainQueue_;
  WindowSystem& windows_;
  // Delayed work holds a weak reference to this, which ends with the rack.
  std::shared_ptr<InstrumentRack*> self_;
  std::shared_ptr<MIDIScheduleQueue> queue_;
  std::string instance_;
  SoundHostConfig config_;
  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<InstrumentUnit> unit_;
  // Counts the instruments held, so that an editor that arrives late for
  // one that has gone is dropped.
  std::uint64_t unitGeneration_ = 0;
  bool editorRequested_ = false;
  bool renderStalled_ = false;
  std::unique_ptr<EditorView> editor_;
  std::unique_ptr<EditorWindow> editorWindow_;
  std::optional<std::string> pluginName_;
  std::optional<std::string> problem_;
  std::optional<std::string> deviceName_;
  std::optional<std::int64_t> configObserver_;
  std::optional<std::int64_t> observerToken_;
  std::shared_ptr<RenderTiming> timing_;
  std::shared_ptr<PeakMeter> meter_;
  StatusBoard published_;
  std::function<void(const SoundHostStatus&)> onPublish_;
  MidiEntry midiEntry_;
};

// The number of the engine's output device whose UID is uid (canonically
// equivalent texts are equal, case matters), or nothing.
std::optional<std::uint32_t> findOutputDevice(AudioEngine& engine, const std::string& uid);
// The device's name, or nothing.
std::optional<std::string> audioObjectName(AudioEngine& engine, std::uint32_t device);

// Linear peak to the status's decibels; absent at or below 1e-5.
std::optional<double> peakDecibels(float peak);

// The 176 silencing events that panic queues, in order.
std::vector<MIDIScheduleQueue::Event> panicBatch();

// A client event as a queue event: its first three bytes at most.
MIDIScheduleQueue::Event scheduleEvent(const SoundHostEvent& event);

}  // namespace tonewhirl
