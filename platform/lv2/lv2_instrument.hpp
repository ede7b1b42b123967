// SPDX-License-Identifier: ISC
// One instantiated LV2 instrument: its features, ports and buffers, and a
// render of any number of frames up to the block limit. Works without an
// audio device, so it can be rendered offline.
//
// Threads: create() on the instruments' thread, the only one that reads
// its lilv world; render_rt() and sendMidi_rt() on the render thread
// (sendMidi_rt from a pre-render observer); everything else on the main
// thread, which never touches the world.
//
// State: the instrument offers its one LV2 state as its document state and
// no full state apart; either form restores it. Restoring never runs
// beside run() unless the plug-in declares state:threadSafeRestore: renders
// that meet such a restore play silence, and the MIDI due then waits in
// the queue for the next one.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/state/state.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/lv2/control_ports.hpp"
#include "platform/lv2/editor_ports.hpp"
#include "platform/lv2/lilv_handles.hpp"
#include "platform/lv2/lv2_editor.hpp"
#include "platform/lv2/lv2_features.hpp"
#include "platform/lv2/lv2_registry.hpp"
#include "rack/audio_hosting.hpp"
#include "realtime/render_exclusion.hpp"

namespace tonewhirl {

class Lv2Instrument final : public InstrumentUnit {
 public:
  // Instrument thread only (see instrument_thread.hpp), which also frees it.
  // Throws std::runtime_error whose text tells a user what went wrong.
  static std::unique_ptr<Lv2Instrument> create(const CatalogueEntry& entry, std::shared_ptr<Lv2World> world,
                                               std::shared_ptr<UridMap> urids, const RenderLimits& limits);
  ~Lv2Instrument() override;

  bool takesMidi() const override { return midiPort_ != kNoPort; }
  void sendMidi_rt(std::uint32_t frameOffset, const std::uint8_t* bytes, std::uint8_t length) override;
  std::int64_t addRenderObserver(RenderObserver observer) override;
  void removeRenderObserver(std::int64_t token) override;

  std::optional<StateDictionary> documentState() override;
  std::optional<StateDictionary> fullState() override { return std::nullopt; }
  void setDocumentState(const StateDictionary& state) override { restore(state); }
  void setFullState(const StateDictionary& state) override { restore(state); }
  std::unique_ptr<InstrumentUnit> remadeFor(double sampleRate) override;
  void requestEditor(EditorCompletion completion) override;

  std::uint32_t outputChannels() const override { return audioOutputs_.size() == 1 ? 1 : 2; }
  // Renders frames (at most the block limit it was made with) into left and
  // right. A mono instrument feeds both, or left alone when right is null.
  // MIDI handed over by the pre-render observers sounds at its frame even
  // where the instrument itself only reads a block's start.
  void render_rt(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right) override;

 private:
  // The longest a save waits for the work of a restore to reach the instrument.
  static constexpr std::chrono::seconds kRestoreWorkLimit{1};

  static constexpr std::uint32_t kNoPort = UINT32_MAX;
  static constexpr std::size_t kMaxObservers = 8;
  static constexpr std::size_t kMaxPendingMidi = 1024;

  struct PendingMidi {
    std::uint32_t frame;
    std::uint8_t length;
    std::uint8_t bytes[3];
  };
  struct AtomBuffer {
    std::unique_ptr<std::uint64_t[]> storage;  // 64-bit words keep atoms aligned
    std::uint32_t bytes;
    std::uint32_t port;
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(storage.get()); }
    std::uint32_t bodyCapacity() const { return bytes - static_cast<std::uint32_t>(sizeof(LV2_Atom)); }
  };

  Lv2Instrument(const CatalogueEntry& entry, std::shared_ptr<Lv2World> world, std::shared_ptr<UridMap> urids,
                const RenderLimits& limits);
  void setUp(const CatalogueEntry& entry);
  void freeInstance();
  void instantiate(const LilvPlugin* plugin);
  void connectPorts(LilvWorld* world, const LilvPlugin* plugin);
  void prepareAtomPorts_rt();
  void writeMidiInput_rt(std::size_t from, std::size_t to, std::uint32_t segmentStart);
  void writeEditorEvents_rt();
  void sendAtomOutputs_rt();
  void sendControlOutputs_rt();
  void runSegment_rt(std::uint32_t start, std::uint32_t frames, float* left, float* right);
  void notifyObservers_rt(RenderStage stage, std::uint64_t hostTime, std::uint32_t frames);
  void restore(const StateDictionary& state);
  void awaitRestoreWork();
  void checkOrigin(const StateDictionary& state) const;

  RenderLimits limits_;
  std::string uri_, name_;
  std::shared_ptr<UridMap> urids_;
  LV2_URID sequenceType_, chunkType_, midiEventType_;
  std::shared_ptr<Lv2World> world_;  // the plug-in's data must outlive the instance
  std::optional<EditorChoice> editorChoice_;
  std::unique_ptr<Lv2Features> features_;
  LilvInstance* instance_ = nullptr;
  bool activated_ = false;
  bool splitsBlocks_ = true;
  const LV2_State_Interface* stateInterface_ = nullptr;
  bool threadSafeRestore_ = false;
  RenderExclusion exclusion_;

  std::vector<std::uint32_t> audioOutputs_;
  std::uint32_t midiPort_ = kNoPort;
  LV2_Atom_Sequence* midiInput_ = nullptr;  // the MIDI port's buffer
  std::uint32_t midiInputCapacity_ = 0;
  std::vector<float> controlValues_;               // one per port, used by control ports only; render thread
  ControlPorts controls_;                          // the control inputs among them
  std::vector<std::unique_ptr<float[]>> scratch_;  // audio/CV ports that are not our outputs
  std::vector<AtomBuffer> atomInputs_, atomOutputs_;
  std::map<std::string, std::uint32_t> portIndices_;  // by symbol, for editors
  std::vector<std::uint32_t> controlOutputs_;
  std::vector<float> sentOutputs_;  // render thread: control outputs as an editor last heard them
  EditorPorts editorPorts_;
  std::unique_ptr<float[]> silence_;

  std::array<PendingMidi, kMaxPendingMidi> pending_;
  std::size_t pendingCount_ = 0;

  std::array<std::atomic<RenderObserver*>, kMaxObservers> observers_{};
  // Slots ever taken, from the first: a render looks at no others.
  std::atomic<std::size_t> observerSlotsUsed_{0};
  std::vector<std::pair<std::int64_t, std::unique_ptr<RenderObserver>>> ownedObservers_;
  std::int64_t lastToken_ = 0;
};

}  // namespace tonewhirl
