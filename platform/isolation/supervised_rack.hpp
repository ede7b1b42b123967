// SPDX-License-Identifier: ISC
// The rack that keeps its instrument in a process of the instrument's own
// (the helper program), so that whatever the instrument does costs only
// its sound. It holds what a fresh process needs to play the same
// instrument again: the instrument, its configuration and its last known
// sound; a process that ends unasked, or stops responding, is replaced by
// a fresh one at once.
//
// Threads: as Rack says; the process's reports reach the main thread
// through the main queue, and the render watch runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/service_audio_host.hpp"
#include "platform/isolation/instrument_process.hpp"
#include "platform/isolation/midi_ring_writer.hpp"
#include "platform/isolation/process_spawner.hpp"
#include "platform/loop/looking_thread.hpp"
#include "platform/loop/main_queue.hpp"
#include "rack/midi_entry.hpp"
#include "rack/rack.hpp"
#include "rack/status_board.hpp"

namespace tonewhirl {

class SupervisedRack final : public Rack {
 public:
  // A render running this long is stuck: cycles last milliseconds.
  static constexpr std::chrono::seconds kRenderStallLimit{2};
  // Crashes this soon after the start before them count as in a row.
  static constexpr std::chrono::seconds kCrashLoopWindow{10};
  static constexpr int kCrashesBeforeUnload = 3;

  struct Options {
    std::string helperProgram;  // the instrument host's path
    std::string serviceId;
    AudioOutputChoice audio = AudioOutputChoice::automatic;
    std::weak_ptr<MixRecorder> recorder;  // the service's recording, while it lasts
    std::string catalogueCache;           // where the installed instruments' names are kept
  };

  SupervisedRack(Options options, MainQueue& mainQueue);
  ~SupervisedRack() override;

  SoundHostStatus status() override;
  SoundHostStatus publishedStatus() override;
  const std::string& instance() const override { return instance_; }
  std::unique_ptr<Instantiation> instantiate(const CatalogueEntry& entry, std::function<void()> onDone) override;
  void load(std::unique_ptr<MadeInstrument> made, const std::string& name, const SoundHostConfig& config) override;
  void applyConfig(const SoundHostConfig& config) override;
  void unload() override;
  void enqueueMidi(const std::vector<SoundHostEvent>& events) override;
  void panic() override;
  std::vector<std::uint8_t> captureState() override;
  void restoreState(const std::vector<std::uint8_t>& bytes) override;
  void showEditor() override;

 private:
  // What a fresh process needs to play the same instrument.
  struct Loaded {
    CatalogueEntry entry;
    SoundHostConfig config;
    std::optional<std::vector<std::uint8_t>> sound;  // the last loaded or captured
  };

  std::unique_ptr<InstrumentProcess> launchProcess();
  // A process to make entry in, reporting to handlers: the one started
  // ahead, else a fresh one.
  std::unique_ptr<InstrumentProcess> startProcess(const CatalogueEntry& entry, InstrumentProcess::Handlers handlers);
  // Which process a report that reaches the main thread late came from.
  using ProcessTag = std::shared_ptr<std::atomic<const InstrumentProcess*>>;
  std::function<void(const SoundHostStatus&)> statusReports(const ProcessTag& tag);
  void install(std::unique_ptr<InstrumentProcess> process);
  std::unique_ptr<InstrumentProcess> uninstall();
  void endProcess();
  SoundHostReply callInstrument(const SoundHostRequest& request, std::chrono::milliseconds timeout);
  void processEnded(const InstrumentProcess* which, ProcessEnd end);
  void startAgain(const std::string& name);
  void playLoaded();
  void publishStatus();
  std::optional<std::chrono::nanoseconds> lookAtTheRender();
  const std::string& name() const { return loaded_->entry.name; }

  Options options_;
  MainQueue& mainQueue_;
  ProcessSpawner spawner_;
  const std::string instance_;
  MidiEntry midiEntry_;
  std::shared_ptr<SupervisedRack*> self_;  // for reports that come late

  // Main thread.
  std::unique_ptr<InstrumentProcess> process_;
  // Started ahead while nothing is loaded, so that a first start needn't
  // wait for a process to come up.
  std::unique_ptr<InstrumentProcess> spare_;
  std::optional<Loaded> loaded_;
  SoundHostStatus instrumentStatus_;    // as the process last told it
  std::optional<std::string> problem_;  // the rack's own, over the process's
  std::chrono::steady_clock::time_point lastStart_;
  int crashesInARow_ = 0;
  StatusBoard published_;

  // The process the message thread and the watch see; swapped on the main
  // thread. Never held while waiting for the process.
  std::mutex liveLock_;
  InstrumentProcess* live_ = nullptr;
  std::optional<MidiRingWriter> ring_;
  std::unique_ptr<ByteRing> recorded_;  // main thread: the live process's mix
  std::int64_t playedBefore_ = 0;       // by processes gone
  std::int64_t droppedBefore_ = 0;      // by processes gone
  std::atomic<std::int64_t> taken_{0};
  std::shared_ptr<CountTeller> ringRefusals_ = std::make_shared<CountTeller>(tellMidiRefusals);

  std::optional<LookingThread> renderWatch_;  // last: it reads the rest
};

}  // namespace tonewhirl
