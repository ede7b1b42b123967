// SPDX-License-Identifier: ISC
#include "bench/isolation/instrument_runner.hpp"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/resize-port/resize-port.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tonewhirl::isolation {
namespace {

// Properties a plug-in may list as required that ask nothing of the host.
constexpr const char* kHarmless[] = {LV2_CORE__isLive, LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken};

// lilv_new_uri hands over a node the caller must free, hence the owning pointer.
NodePtr uriNode(LilvWorld* world, const char* uri) { return NodePtr(lilv_new_uri(world, uri)); }

}  // namespace

// LV2 wants plain C function pointers, so the lambdas capture nothing and find the table through
// the handle. The handle is this object's address, so the table must not move while a plug-in
// holds the features.
UridTable::UridTable() {
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridTable*>(h)->map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) -> const char* {
    auto* self = static_cast<UridTable*>(h);
    // Ids start at 1, since LV2 keeps 0 for "no URID". Id 1 is uris_[0]; 0 and ids not yet given
    // out yield null.
    return id >= 1 && id <= self->uris_.size() ? self->uris_[id - 1].c_str() : nullptr;
  };
}

LV2_URID UridTable::map(const char* uri) {
  // The new id is worked out before the string is stored: with two URIs known, a third gets 3 and
  // lands in uris_[2]. A URI seen before keeps its id and adds nothing, which keeps ids and
  // positions in step.
  const auto [it, added] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
  if (added) uris_.emplace_back(uri);
  return it->second;
}

// Sets up in the order LV2 needs: options and features, discovery, a check of required features,
// instantiation, ports, activation. The block length is capped at kMaxCycleFrames because the
// audio buffers hold no more. A failure at any step is thrown, so a constructed runner is ready to
// render.
InstrumentRunner::InstrumentRunner(const std::string& lv2Path, const std::string& uri, double sampleRate,
                                   std::uint32_t maxBlock)
    : sampleRate_(sampleRate),
      maxBlock_(static_cast<std::int32_t>(std::min(maxBlock, kMaxCycleFrames))),

      rateOption_(static_cast<float>(sampleRate)),
      sequenceType_(urids_.map(LV2_ATOM__Sequence)),
      chunkType_(urids_.map(LV2_ATOM__Chunk)),
      midiEventType_(urids_.map(LV2_MIDI__MidiEvent)),
      world_(lilv_world_new()),
      silence_(new float[kMaxCycleFrames]()) {
  const LV2_URID atomInt = urids_.map(LV2_ATOM__Int);
  // One size serves all options because float and int32 both take four bytes. The value is passed
  // as a pointer, so it must point to a member that outlives this constructor.
  const auto option = [&](const char* key, LV2_URID type, const void* value) {
    return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, urids_.map(key), sizeof(std::int32_t), type, value};
  };
  // The zeroed last entry ends the array for the plug-in.
  options_ = {
      option(LV2_PARAMETERS__sampleRate, urids_.map(LV2_ATOM__Float), &rateOption_),
      option(LV2_BUF_SIZE__minBlockLength, atomInt, &minBlock_),
      option(LV2_BUF_SIZE__maxBlockLength, atomInt, &maxBlock_),
      option(LV2_BUF_SIZE__nominalBlockLength, atomInt, &nominalBlock_),
      option(LV2_BUF_SIZE__sequenceSize, atomInt, &sequenceBytes_),
      LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
  };
  // Takes the address of options_'s elements, so options_ must be filled by now and not grow
  // later.
  features_ = {
      {LV2_URID__map, urids_.mapFeature()},
      {LV2_URID__unmap, urids_.unmapFeature()},
      {LV2_OPTIONS__options, options_.data()},
      {LV2_BUF_SIZE__boundedBlockLength, nullptr},
  };
  // These point into features_, which must therefore stay as it is from here on. LV2 expects the
  // list to end with a null pointer.
  for (const LV2_Feature& f : features_) featureList_.push_back(&f);
  featureList_.push_back(nullptr);

  LilvWorld* world = world_.get();
  const NodePtr path(lilv_new_string(world, lv2Path.c_str()));
  // Must come before lilv_world_load_all, which searches the path set here.
  lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path.get());
  lilv_world_load_all(world);
  const NodePtr wanted = uriNode(world, uri.c_str());
  // The plug-in belongs to the world and isn't freed separately.
  plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), wanted.get());
  if (!plugin_) throw std::runtime_error(uri + " isn't on " + lv2Path);

  LilvNodes* required = lilv_plugin_get_required_features(plugin_);
  std::string missing;
  LILV_FOREACH(nodes, i, required) {
    const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
    const auto known = [feature](const char* u) { return std::strcmp(u, feature) == 0; };
    const bool given =
        std::any_of(features_.begin(), features_.end(), [&](const LV2_Feature& f) { return known(f.URI); });
    // A required feature passes if it is in features_ or in kHarmless. When several are missing,
    // the error names the last one found.
    if (!given && std::none_of(std::begin(kHarmless), std::end(kHarmless), known)) missing = feature;
  }
  // Freed ahead of the throw below, as nothing else owns the list.
  lilv_nodes_free(required);
  if (!missing.empty()) throw std::runtime_error(uri + " needs " + missing);

  instance_.reset(lilv_plugin_instantiate(plugin_, sampleRate_, featureList_.data()));
  if (!instance_) throw std::runtime_error(uri + " refused to start");
  // Ports are connected before activation. The first two audio outputs are the exception:
  // runSegment connects them before each run.
  connectPorts();
  lilv_instance_activate(instance_.get());
  // Set only after activation, so a throw from connectPorts leaves it without an instance.
  activation_.instance = instance_.get();
}

// Gives each port a buffer according to its kind and notes the ports that rendering needs again:
// control inputs, audio outputs and the MIDI input.
void InstrumentRunner::connectPorts() {
  LilvWorld* world = world_.get();
  const NodePtr audio = uriNode(world, LV2_CORE__AudioPort), control = uriNode(world, LV2_CORE__ControlPort),
                cv = uriNode(world, LV2_CORE__CVPort), atom = uriNode(world, LV2_ATOM__AtomPort),
                input = uriNode(world, LV2_CORE__InputPort), midi = uriNode(world, LV2_MIDI__MidiEvent),
                minimumSize = uriNode(world, LV2_RESIZE_PORT__minimumSize),
                optional = uriNode(world, LV2_CORE__connectionOptional);
  const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
  std::vector<float> minimums(count), maximums(count), defaults(count);
  // Lilv reports a range value the plug-in doesn't state as NaN, which the control branch below
  // relies on.
  lilv_plugin_get_port_ranges_float(plugin_, minimums.data(), maximums.data(), defaults.data());
  // Sized once before the loop, because ports keep the addresses of its elements.
  controlValues_.assign(count, 0.0f);
  LilvInstance* instance = instance_.get();

  for (std::uint32_t i = 0; i < count; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
    const bool isInput = lilv_port_is_a(plugin_, port, input.get());
    if (lilv_port_is_a(plugin_, port, control.get())) {
      // A control starts at its default, else its minimum, else 0: with no default and a minimum
      // of 20 it starts at 20.
      const float fallback = std::isnan(minimums[i]) ? 0.0f : minimums[i];
      controlValues_[i] = std::isnan(defaults[i]) ? fallback : defaults[i];
      lilv_instance_connect_port(instance, i, &controlValues_[i]);
      // Kept in port order, which is the order render() expects in block.controls.
      if (isInput) controlInputs_.push_back(i);
    } else if (lilv_port_is_a(plugin_, port, audio.get()) && !isInput) {
      audioOutputs_.push_back(i);
      // Only two channels fit the block. From the third output on, audio goes to a scratch buffer
      // that nobody reads.
      if (audioOutputs_.size() > 2) {
        scratch_.emplace_back(new float[kMaxCycleFrames]());
        lilv_instance_connect_port(instance, i, scratch_.back().get());
      }
    } else if (lilv_port_is_a(plugin_, port, audio.get()) || lilv_port_is_a(plugin_, port, cv.get())) {
      if (isInput) {
        // All audio and CV inputs share one zeroed buffer.
        lilv_instance_connect_port(instance, i, silence_.get());
      } else {
        scratch_.emplace_back(new float[kMaxCycleFrames]());
        lilv_instance_connect_port(instance, i, scratch_.back().get());
      }
    } else if (lilv_port_is_a(plugin_, port, atom.get())) {
      auto bytes = static_cast<std::uint32_t>(sequenceBytes_);
      if (LilvNodes* sizes = lilv_port_get_value(plugin_, port, minimumSize.get())) {
        const LilvNode* first = lilv_nodes_get_first(sizes);
        if (lilv_node_is_int(first) && lilv_node_as_int(first) > 0) {
          // Rounds the plug-in's minimum up to whole 8-byte words, so 4097 becomes 4104. It can
          // raise the size but never lower it.
          bytes = std::max(bytes, (static_cast<std::uint32_t>(lilv_node_as_int(first)) + 7u) / 8u * 8u);
        }
        lilv_nodes_free(sizes);
      }
      // Allocated as 64-bit words because atoms must be 8-byte aligned.
      AtomPort buffer{std::unique_ptr<std::uint64_t[]>(new std::uint64_t[bytes / 8]()), bytes, isInput};
      lilv_instance_connect_port(instance, i, buffer.storage.get());
      // The first atom input that takes MIDI gets the events; other atom inputs are given empty
      // sequences.
      if (isInput && !midiInput_ && lilv_port_supports_event(plugin_, port, midi.get())) {
        midiInput_ = buffer.sequence();
        // The append function compares this with atom.size, which leaves out the LV2_Atom header,
        // so the header is left out here too.
        midiCapacity_ = bytes - static_cast<std::uint32_t>(sizeof(LV2_Atom));
      }
      // The move passes on the same heap storage, so the connected port and midiInput_ stay valid.
      atoms_.push_back(std::move(buffer));
    } else if (!lilv_port_has_property(plugin_, port, optional.get())) {
      throw std::runtime_error("a kind of port this runner can't connect");
    }
  }
  // runSegment uses audioOutputs_[0] without asking.
  if (audioOutputs_.empty()) throw std::runtime_error("no audio output");
  // block.controls has room for kMaxControls values.
  if (controlInputs_.size() > kMaxControls) throw std::runtime_error("too many control inputs");
}

// Runs the instrument once, for the given number of frames from start, with events from up to but
// not including to.
void InstrumentRunner::runSegment(CycleBlock& block, std::uint32_t from, std::uint32_t to, std::uint32_t start,
                                  std::uint32_t frames) {
  // Needed before every run: inputs still hold the last segment's events, and an output's size
  // field, which tells the plug-in how much room it has, was overwritten by what it wrote.
  for (AtomPort& port : atoms_) {
    LV2_Atom_Sequence* seq = port.sequence();
    if (port.input) {
      seq->atom.type = sequenceType_;
      seq->body.unit = 0;
      seq->body.pad = 0;
      lv2_atom_sequence_clear(seq);
    } else {
      seq->atom.type = chunkType_;
      seq->atom.size = port.bytes - static_cast<std::uint32_t>(sizeof(LV2_Atom));
    }
  }
  for (std::uint32_t k = from; midiInput_ && k < to; ++k) {
    const CycleEvent& e = block.events[k];
    // The MIDI bytes must follow the header directly, as the append function copies both as one
    // piece.
    struct {
      LV2_Atom_Event header;
      std::uint8_t bytes[8];
    } event{};
    event.header.time.frames = e.frame > start ? e.frame - start : 0;  // late ones at the segment's start
    event.header.body.type = midiEventType_;
    // Capped at the three bytes a CycleEvent holds.
    event.header.body.size = std::min<std::uint8_t>(e.length, 3);
    std::memcpy(event.bytes, e.bytes, event.header.body.size);
    lv2_atom_sequence_append_event(midiInput_, midiCapacity_, &event.header);
    block.delivered[k] = start + static_cast<std::uint32_t>(event.header.time.frames);
  }
  LilvInstance* instance = instance_.get();
  // Connected anew for each segment, so that consecutive segments land end to end in the caller's
  // block.
  lilv_instance_connect_port(instance, audioOutputs_[0], block.left + start);
  if (audioOutputs_.size() > 1) lilv_instance_connect_port(instance, audioOutputs_[1], block.right + start);
  lilv_instance_run(instance, frames);
}

void InstrumentRunner::render(CycleBlock& block) {
  const std::uint32_t frames = std::min(block.frames, static_cast<std::uint32_t>(maxBlock_));
  // Every command but render gives silence and leaves the instrument and its controls untouched.
  if (block.command != CycleCommand::render) {
    std::memset(block.left, 0, frames * sizeof(float));
    std::memset(block.right, 0, frames * sizeof(float));
    return;
  }
  // If the count doesn't match, no value is taken over and the controls keep their last ones.
  if (block.controlCount == controlInputs_.size()) {
    for (std::size_t k = 0; k < controlInputs_.size(); ++k) controlValues_[controlInputs_[k]] = block.controls[k];
  }
  // Events come in frame order; the run splits where the next one is due.
  const std::uint32_t count = std::min(block.eventCount, kMaxCycleEvents);
  // An event past the end counts as due at the last frame, so the split still picks it up in this
  // cycle. frames - 1 can't wrap here, since with 0 frames the loop never runs.
  const auto frameOf = [&](std::uint32_t k) { return std::min(block.events[k].frame, frames - 1); };
  std::uint32_t next = 0, start = 0;
  // With 256 frames and events at 0, 100, 100 and 200, this runs 0 to 100 with the first event,
  // 100 to 200 with the next two, and 200 to 256 with the last.
  while (start < frames) {
    std::uint32_t last = next;
    while (last < count && frameOf(last) <= start) ++last;
    // The event that stopped the scan is due after start, so every segment has at least one frame
    // and the loop ends.
    const std::uint32_t end = last < count ? frameOf(last) : frames;
    runSegment(block, next, last, start, end - start);
    next = last;
    start = end;
  }
  // A mono instrument is heard on both sides.
  if (audioOutputs_.size() == 1) std::memcpy(block.right, block.left, frames * sizeof(float));
}

}  // namespace tonewhirl::isolation
