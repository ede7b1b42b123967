// SPDX-License-Identifier: ISC
// One LV2 instrument loaded with lilv, rendering cycles described by a
// CycleBlock. The child process and the in-process reference run this same
// code, so the two differ only by the hand-over.
//
// Features: urid:map and unmap, options (sample rate and block lengths) and
// boundedBlockLength. An instrument that needs more is refused.
//
// Threads: made, rendered and freed on one thread.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/isolation/cycle_block.hpp"

namespace tonewhirl::isolation {

class UridTable {
 public:
  UridTable();
  UridTable(const UridTable&) = delete;
  UridTable& operator=(const UridTable&) = delete;
  LV2_URID map(const char* uri);
  LV2_URID_Map* mapFeature() { return &map_; }
  LV2_URID_Unmap* unmapFeature() { return &unmap_; }

 private:
  std::unordered_map<std::string, LV2_URID> ids_;
  std::deque<std::string> uris_;  // index = URID - 1; a deque keeps c_str() stable
  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
};

struct LilvWorldFree {
  void operator()(LilvWorld* w) const { lilv_world_free(w); }
};
struct LilvNodeFree {
  void operator()(LilvNode* n) const { lilv_node_free(n); }
};
struct LilvInstanceFree {
  void operator()(LilvInstance* i) const { lilv_instance_free(i); }
};
using WorldPtr = std::unique_ptr<LilvWorld, LilvWorldFree>;
using NodePtr = std::unique_ptr<LilvNode, LilvNodeFree>;
using InstancePtr = std::unique_ptr<LilvInstance, LilvInstanceFree>;

class InstrumentRunner {
 public:
  // lv2Path in LV2_PATH form. Throws std::runtime_error.
  InstrumentRunner(const std::string& lv2Path, const std::string& uri, double sampleRate, std::uint32_t maxBlock);
  InstrumentRunner(const InstrumentRunner&) = delete;
  InstrumentRunner& operator=(const InstrumentRunner&) = delete;

  std::uint32_t controlCount() const { return static_cast<std::uint32_t>(controlInputs_.size()); }
  float controlDefault(std::uint32_t k) const { return controlValues_[controlInputs_[k]]; }

  // Render thread: block.command, frames, events and controls in; left,
  // right and delivered out. Splits run() at the events' frames.
  void render(CycleBlock& block);

 private:
  void connectPorts();
  void runSegment(CycleBlock& block, std::uint32_t from, std::uint32_t to, std::uint32_t start, std::uint32_t frames);

  double sampleRate_;
  std::int32_t minBlock_ = 1, maxBlock_, nominalBlock_ = 64, sequenceBytes_{32768};
  float rateOption_;
  UridTable urids_;
  LV2_URID sequenceType_, chunkType_, midiEventType_;
  std::vector<LV2_Options_Option> options_;
  std::vector<LV2_Feature> features_;
  std::vector<const LV2_Feature*> featureList_;
  WorldPtr world_;
  const LilvPlugin* plugin_ = nullptr;

  std::vector<float> controlValues_;  // one per port
  std::vector<std::uint32_t> controlInputs_, audioOutputs_;
  std::vector<std::unique_ptr<float[]>> scratch_;
  std::unique_ptr<float[]> silence_;
  struct AtomPort {
    std::unique_ptr<std::uint64_t[]> storage;  // 64-bit words keep atoms aligned
    std::uint32_t bytes;
    bool input;
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(storage.get()); }
  };
  std::vector<AtomPort> atoms_;
  LV2_Atom_Sequence* midiInput_ = nullptr;
  std::uint32_t midiCapacity_ = 0;
  InstancePtr instance_;  // after its buffers, features and world: it goes first
  // Deactivates before the instance is freed, and only if it was activated.
  struct Activation {
    LilvInstance* instance = nullptr;
    Activation() = default;
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;
    ~Activation() {
      if (instance) lilv_instance_deactivate(instance);
    }
  } activation_;
};

}  // namespace tonewhirl::isolation
