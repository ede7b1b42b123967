// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_instrument.hpp"

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/lv2/instrument_thread.hpp"
#include "platform/lv2/lv2_state.hpp"
#include "realtime/insertion_sort.hpp"

namespace tonewhirl {
namespace {

// Properties a plug-in may list as required that ask nothing of the host.
constexpr const char* kHarmlessRequirements[] = {LV2_CORE__isLive, LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken};

// The nodes connectPorts compares each port with, made once before its loop instead of once per
// port.
struct Uris {
  explicit Uris(LilvWorld* w)
      : audio(makeUri(w, LV2_CORE__AudioPort)),
        control(makeUri(w, LV2_CORE__ControlPort)),
        cv(makeUri(w, LV2_CORE__CVPort)),
        atom(makeUri(w, LV2_ATOM__AtomPort)),
        input(makeUri(w, LV2_CORE__InputPort)),
        output(makeUri(w, LV2_CORE__OutputPort)),
        midiEvent(makeUri(w, LV2_MIDI__MidiEvent)),
        minimumSize(makeUri(w, LV2_RESIZE_PORT__minimumSize)) {}
  LilvNodePtr audio, control, cv, atom, input, output, midiEvent, minimumSize;
};

// The plug-in returned belongs to the world, so the caller doesn't free it. Null from lilv means
// the catalogue entry names a plug-in this world doesn't hold.
const LilvPlugin* findPlugin(LilvWorld* world, const CatalogueEntry& entry) {
  LilvNodePtr uri = makeUri(world, entry.identity.c_str());
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
  if (!plugin) throw std::runtime_error("It is no longer installed.");
  return plugin;
}

bool harmless(const char* uri) {
  return std::any_of(std::begin(kHarmlessRequirements), std::end(kHarmlessRequirements),
                     [uri](const char* h) { return std::strcmp(h, uri) == 0; });
}

void checkRequiredFeatures(const LilvPlugin* plugin, const Lv2Features& features) {
  LilvNodes* required = lilv_plugin_get_required_features(plugin);
  std::string missing;
  LILV_FOREACH(nodes, i, required) {
    const char* uri = lilv_node_as_uri(lilv_nodes_get(required, i));
    // The text is copied because the node that owns it is freed before the throw. With several
    // unmet features, the message names the last one.
    if (!features.provides(uri) && !harmless(uri)) missing = uri;
  }
  lilv_nodes_free(required);
  if (!missing.empty()) {
    throw std::runtime_error("It needs the host feature " + missing + ", which this sound host doesn't offer.");
  }
}

// Whether the plug-in asks for the feature, as a requirement or an option.
bool asksFor(LilvWorld* world, const LilvPlugin* plugin, const char* feature) {
  LilvNodePtr uri = makeUri(world, feature);
  return lilv_plugin_has_feature(plugin, uri.get());
}

// lilv only says that loading failed; the dynamic loader says why.
void checkLibraryOpens(const LilvPlugin* plugin) {
  const LilvNode* libraryUri = lilv_plugin_get_library_uri(plugin);
  char* path = libraryUri ? lilv_file_uri_parse(lilv_node_as_uri(libraryUri), nullptr) : nullptr;
  if (!path) throw std::runtime_error("Its library can't be found.");
  // RTLD_NOW resolves every symbol here, so a missing one is reported with its name instead of
  // surfacing later. The handle serves only this test and is closed again.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  lilv_free(path);
  if (!library) throw std::runtime_error(std::string("Its library couldn't be opened: ") + dlerror());
  dlclose(library);
}

// Some instruments need larger atom buffers than the usual size (LSP's
// samplers ask for 400 KB) and would write past a smaller one.
std::uint32_t atomBufferBytes(const LilvPlugin* plugin, const LilvPort* port, const LilvNode* minimumSize,
                              std::uint32_t usual) {
  LilvNodes* sizes = lilv_port_get_value(plugin, port, minimumSize);
  std::uint32_t bytes = usual;
  if (sizes && lilv_node_is_int(lilv_nodes_get_first(sizes))) {
    const int asked = lilv_node_as_int(lilv_nodes_get_first(sizes));
    // Rounds up to whole 64-bit words, because connectPorts allocates bytes / 8 of them: 400001
    // becomes 400008, which is 50001 words. A request below the usual size changes nothing.
    if (asked > 0) bytes = std::max(bytes, (static_cast<std::uint32_t>(asked) + 7u) / 8u * 8u);
  }
  lilv_nodes_free(sizes);
  return bytes;
}

// Whether the plug-in lists coarse block lengths, as a requirement or an option. If so, render_rt
// runs the block whole, with each MIDI event at its own frame offset, instead of splitting the run
// at the events.
bool prefersCoarseBlocks(LilvWorld* world, const LilvPlugin* plugin) {
  LilvNodePtr coarse = makeUri(world, LV2_BUF_SIZE__coarseBlockLength);
  return lilv_plugin_has_feature(plugin, coarse.get());
}

}  // namespace

std::unique_ptr<Lv2Instrument> Lv2Instrument::create(const CatalogueEntry& entry, std::shared_ptr<Lv2World> world,
                                                     std::shared_ptr<UridMap> urids, const RenderLimits& limits) {
  // The constructor is private, so std::make_unique can't reach it.
  return std::unique_ptr<Lv2Instrument>(new Lv2Instrument(entry, std::move(world), std::move(urids), limits));
}

Lv2Instrument::Lv2Instrument(const CatalogueEntry& entry, std::shared_ptr<Lv2World> world,
                             std::shared_ptr<UridMap> urids, const RenderLimits& limits)
    : limits_(limits),
      uri_(entry.identity),
      name_(entry.name),
      urids_(std::move(urids)),
      sequenceType_(urids_->map(LV2_ATOM__Sequence)),
      chunkType_(urids_->map(LV2_ATOM__Chunk)),
      midiEventType_(urids_->map(LV2_MIDI__MidiEvent)),
      world_(std::move(world)),
      features_(std::make_unique<Lv2Features>(*urids_, limits, entry.name)),
      silence_(new float[limits.maxBlock]()) {
  // When a constructor throws, the destructor doesn't run, so an instance made before the failure
  // is freed here. This already is the instruments' thread, so nothing has to be posted.
  try {
    setUp(entry);
  } catch (...) {
    freeInstance();
    throw;
  }
}

// Everything read from the world is read here, on the instruments' thread.
void Lv2Instrument::setUp(const CatalogueEntry& entry) {
  LilvWorld* world = world_->lilv();
  const LilvPlugin* plugin = findPlugin(world, entry);
  checkRequiredFeatures(plugin, *features_);
  // Only an instrument that keeps files of its own needs its folder, and
  // then from the start.
  if (asksFor(world, plugin, LV2_STATE__makePath) || asksFor(world, plugin, LV2_STATE__mapPath)) {
    features_->folder().ensure();
  }
  checkLibraryOpens(plugin);
  splitsBlocks_ = !prefersCoarseBlocks(world, plugin);
  LilvNodePtr safeRestore = makeUri(world, LV2_STATE__threadSafeRestore);
  threadSafeRestore_ = lilv_plugin_has_feature(plugin, safeRestore.get());
  // Instantiation comes before the ports, which are connected to the instance, and activation
  // comes after them. activated_ is set last, so a failure on the way frees the instance without
  // deactivating it.
  instantiate(plugin);
  connectPorts(world, plugin);
  editorChoice_ = chooseEditor(world, plugin);
  lilv_instance_activate(instance_);
  activated_ = true;
}

Lv2Instrument::~Lv2Instrument() {
  // Waiting keeps this object's members alive until the other thread has finished with them.
  if (instance_) instrument_thread::runAndWait([this] { freeInstance(); });
}

// Takes the instance down in the reverse of the order in which setUp brought it up. Without an
// instance it does nothing.
void Lv2Instrument::freeInstance() {
  if (!instance_) return;
  if (activated_) lilv_instance_deactivate(instance_);
  features_.reset();  // joins the worker thread before the instance goes
  lilv_instance_free(instance_);
  instance_ = nullptr;
}

void Lv2Instrument::instantiate(const LilvPlugin* plugin) {
  // The instance keeps using the features in this list, which is why features_ lives until
  // freeInstance.
  instance_ = lilv_plugin_instantiate(plugin, limits_.sampleRate, features_->list());
  if (!instance_) {
    throw std::runtime_error("It refused to start at " + std::to_string(std::lround(limits_.sampleRate)) + " Hz.");
  }
  const auto* worker =
      static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
  features_->worker().start(worker, lilv_instance_get_handle(instance_));
  // Null when the plug-in has no state of its own. documentState and restore check for that and
  // then deal with the ports alone.
  stateInterface_ =
      static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
}

// Gives each port the memory it reads or writes and sorts the ports into the lists the render
// works from. The first two audio outputs are only noted here, since their buffers come with each
// render. A throw leaves the clean-up to the constructor.
void Lv2Instrument::connectPorts(LilvWorld* world, const LilvPlugin* plugin) {
  const Uris uris(world);
  const std::uint32_t count = lilv_plugin_get_num_ports(plugin);
  // Sized once, before the loop: the plug-in keeps the addresses of single elements, so this
  // vector must not be resized while the instance lives.
  controlValues_.assign(count, 0.0f);
  std::vector<float> defaults(count), minimums(count), maximums(count);
  lilv_plugin_get_port_ranges_float(plugin, minimums.data(), maximums.data(), defaults.data());

  for (std::uint32_t i = 0; i < count; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
    const bool isInput = lilv_port_is_a(plugin, port, uris.input.get());
    const char* symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    portIndices_[symbol] = i;
    if (lilv_port_is_a(plugin, port, uris.control.get())) {
      // lilv gives NaN for a value the plug-in doesn't state. With no default and a minimum of 20
      // the port starts at 20, and with neither it starts at 0.
      const float fallback = std::isnan(minimums[i]) ? 0.0f : minimums[i];
      controlValues_[i] = std::isnan(defaults[i]) ? fallback : defaults[i];
      lilv_instance_connect_port(instance_, i, &controlValues_[i]);
      if (isInput) {
        controls_.add({i, symbol, minimums[i], maximums[i]}, controlValues_[i]);
      } else {
        controlOutputs_.push_back(i);
      }
    } else if (lilv_port_is_a(plugin, port, uris.audio.get()) && !isInput) {
      audioOutputs_.push_back(i);
    } else if (lilv_port_is_a(plugin, port, uris.audio.get()) || lilv_port_is_a(plugin, port, uris.cv.get())) {
      if (isInput) {
        // All the audio and CV inputs share this one block of zeros.
        lilv_instance_connect_port(instance_, i, silence_.get());
      } else {
        scratch_.emplace_back(new float[limits_.maxBlock]());
        lilv_instance_connect_port(instance_, i, scratch_.back().get());
      }
    } else if (lilv_port_is_a(plugin, port, uris.atom.get())) {
      const std::uint32_t bytes = atomBufferBytes(plugin, port, uris.minimumSize.get(), limits_.sequenceBytes);
      // Moving the buffer into its list below moves only the pointer to the storage. The address
      // connected here and the one kept in midiInput_ therefore stay valid.
      AtomBuffer buffer{std::unique_ptr<std::uint64_t[]>(new std::uint64_t[bytes / 8]()), bytes, i};
      lilv_instance_connect_port(instance_, i, buffer.storage.get());
      // The first atom input that takes MIDI events becomes the MIDI port. Any later one still
      // gets a buffer, and only an open editor's events are written to it.
      if (isInput && midiPort_ == kNoPort && lilv_port_supports_event(plugin, port, uris.midiEvent.get())) {
        midiPort_ = i;
        midiInput_ = buffer.sequence();
        midiInputCapacity_ = buffer.bodyCapacity();
      }
      (isInput ? atomInputs_ : atomOutputs_).push_back(std::move(buffer));
    } else if (!lilv_port_has_property(plugin, port, makeUri(world, LV2_CORE__connectionOptional).get())) {
      throw std::runtime_error("It has a kind of port this sound host can't connect.");
    }
  }
  // Outputs beyond the stereo pair play into scratch.
  for (std::size_t k = 2; k < audioOutputs_.size(); ++k) {
    scratch_.emplace_back(new float[limits_.maxBlock]());
    lilv_instance_connect_port(instance_, audioOutputs_[k], scratch_.back().get());
  }
  if (audioOutputs_.empty()) throw std::runtime_error("It has no audio output.");
  controls_.finish();
  // NaN is unequal to every number, so the first comparison in sendControlOutputs_rt finds each
  // output changed and sends it.
  sentOutputs_.assign(controlOutputs_.size(), NAN);
}

// Puts the observer into the first empty slot and returns a token for removing it. The render
// thread may be reading the slots meanwhile, so they are atomic and hold plain pointers, while
// ownedObservers_ keeps the closures alive.
std::int64_t Lv2Instrument::addRenderObserver(RenderObserver observer) {
  auto owned = std::make_unique<RenderObserver>(std::move(observer));
  for (std::size_t k = 0; k < kMaxObservers; ++k) {
    if (observers_[k].load() == nullptr) {
      observers_[k].store(owned.get());
      // Raised only after the slot is filled, and never lowered. If slots 0 and 1 are taken and 0
      // is emptied, the next observer goes into 0 and the count stays 2.
      if (k >= observerSlotsUsed_.load()) observerSlotsUsed_.store(k + 1);
      ownedObservers_.emplace_back(++lastToken_, std::move(owned));
      return lastToken_;
    }
  }
  throw std::logic_error("too many render observers");
}

void Lv2Instrument::removeRenderObserver(std::int64_t token) {
  for (const auto& [t, observer] : ownedObservers_) {
    if (t != token) continue;
    for (auto& slot : observers_) {
      // Set afresh for each slot, because a failed exchange overwrites expected with what the slot
      // held. A slot with another observer is left as it is.
      RenderObserver* expected = observer.get();
      slot.compare_exchange_strong(expected, nullptr);
    }
  }
  // The closure itself stays until the instrument goes: a render running now
  // may still be calling it.
}

void Lv2Instrument::notifyObservers_rt(RenderStage stage, std::uint64_t hostTime, std::uint32_t frames) {
  // The acquire loads pair with the stores in addRenderObserver, so a pointer seen here leads to a
  // fully built closure. Emptied slots read as null and are passed over.
  const std::size_t used = observerSlotsUsed_.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < used; ++k) {
    if (RenderObserver* observer = observers_[k].load(std::memory_order_acquire)) (*observer)(stage, hostTime, frames);
  }
}

// Queues an event for the render in progress. render_rt empties the queue just before it calls the
// pre-render observers, so an event handed over at any other time is gone before it could sound. A
// full queue drops the event, since the render thread must not allocate.
void Lv2Instrument::sendMidi_rt(std::uint32_t frameOffset, const std::uint8_t* bytes, std::uint8_t length) {
  if (pendingCount_ == kMaxPendingMidi) return;
  PendingMidi& p = pending_[pendingCount_++];
  p.frame = frameOffset;
  p.length = std::min<std::uint8_t>(length, 3);
  std::memcpy(p.bytes, bytes, p.length);
}

// Runs before every segment, not once per render: the inputs would otherwise still hold the last
// segment's events and repeat them. An output is offered as a chunk whose size is the room
// available, and the plug-in overwrites that header with its own sequence.
void Lv2Instrument::prepareAtomPorts_rt() {
  for (AtomBuffer& in : atomInputs_) {
    LV2_Atom_Sequence* seq = in.sequence();
    seq->atom.type = sequenceType_;
    seq->body.unit = 0;
    seq->body.pad = 0;
    lv2_atom_sequence_clear(seq);
  }
  for (AtomBuffer& out : atomOutputs_) {
    out.sequence()->atom.type = chunkType_;
    out.sequence()->atom.size = out.bodyCapacity();
  }
}

// Events pending_[from, to) into the MIDI input, at their frames relative to
// segmentStart (late ones at 0).
void Lv2Instrument::writeMidiInput_rt(std::size_t from, std::size_t to, std::uint32_t segmentStart) {
  if (!midiInput_) return;
  for (std::size_t k = from; k < to; ++k) {
    struct {
      LV2_Atom_Event header;
      std::uint8_t bytes[8];
    } event{};
    // With a segment starting at 64, an event at frame 100 goes in at 36. The comparison also
    // keeps the unsigned subtraction from wrapping.
    event.header.time.frames = pending_[k].frame > segmentStart ? pending_[k].frame - segmentStart : 0;
    event.header.body.type = midiEventType_;
    event.header.body.size = pending_[k].length;
    std::memcpy(event.bytes, pending_[k].bytes, pending_[k].length);
    lv2_atom_sequence_append_event(midiInput_, midiInputCapacity_, &event.header);
  }
}

// Events from an open editor go in at the first frame of a render.
void Lv2Instrument::writeEditorEvents_rt() {
  editorPorts_.takeEvents_rt([this](std::uint32_t port, const LV2_Atom& atom) {
    for (AtomBuffer& in : atomInputs_) {
      if (in.port != port) continue;
      LV2_Atom_Sequence* seq = in.sequence();
      // The event header takes 16 bytes and the body is padded to a multiple of 8, so a body of 5
      // bytes needs 24.
      const std::uint32_t needed = sizeof(LV2_Atom_Event) + lv2_atom_pad_size(atom.size);
      // Without enough room this event is dropped. The return leaves only the lambda, so the
      // events after it still get their turn.
      if (in.bodyCapacity() - seq->atom.size < needed) return;
      LV2_Atom_Event* appended = lv2_atom_sequence_end(&seq->body, seq->atom.size);
      appended->time.frames = 0;
      // Copies the body without its padding. The size below grows by the padded amount, so the
      // next event starts on a 64-bit boundary.
      std::memcpy(&appended->body, &atom, sizeof(LV2_Atom) + atom.size);
      seq->atom.size += needed;
      return;
    }
  });
}

void Lv2Instrument::sendAtomOutputs_rt() {
  for (AtomBuffer& out : atomOutputs_) {
    const LV2_Atom_Sequence* seq = out.sequence();
    // A port still marked as a chunk was not written to in this run, and a size beyond the buffer
    // can't be walked. Both are passed over.
    if (seq->atom.type != sequenceType_ || seq->atom.size > out.bodyCapacity()) continue;
    LV2_ATOM_SEQUENCE_FOREACH(seq, event) { editorPorts_.sendAtom_rt(out.port, event->body); }
  }
}

// Sends an open editor the control outputs that changed since it was last told, or all of them
// when a resend was asked for. sentOutputs_ runs parallel to controlOutputs_, not to the port
// indices.
void Lv2Instrument::sendControlOutputs_rt() {
  const bool all = editorPorts_.resendAsked_rt();
  for (std::size_t k = 0; k < controlOutputs_.size(); ++k) {
    const float value = controlValues_[controlOutputs_[k]];
    if (!all && value == sentOutputs_[k]) continue;
    sentOutputs_[k] = value;
    editorPorts_.sendControl_rt(controlOutputs_[k], value);
  }
}

void Lv2Instrument::runSegment_rt(std::uint32_t start, std::uint32_t frames, float* left, float* right) {
  // The outputs are reconnected for every segment, so that the plug-in, which writes from frame 0
  // of its buffer, continues where the last segment ended.
  lilv_instance_connect_port(instance_, audioOutputs_[0], left + start);
  if (audioOutputs_.size() > 1) lilv_instance_connect_port(instance_, audioOutputs_[1], right + start);
  lilv_instance_run(instance_, frames);
  // LV2 has worker responses delivered in the audio thread after run(). The atom outputs are read
  // here too, before the next segment resets them.
  features_->worker().deliverResponses_rt();
  if (editorPorts_.listening_rt()) sendAtomOutputs_rt();
}

void Lv2Instrument::render_rt(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right) {
  // The render thread never waits: while a restore holds renders out, the block is silent. The
  // observers aren't called either, so no MIDI is taken for a block that won't sound.
  if (!exclusion_.tryEnter_rt()) {
    std::memset(left, 0, frames * sizeof(float));
    if (right) std::memset(right, 0, frames * sizeof(float));
    return;
  }
  controls_.apply_rt(controlValues_.data());
  // Must come before the pre-render observers, which fill the queue through sendMidi_rt.
  pendingCount_ = 0;
  notifyObservers_rt(RenderStage::preRender, hostTime, frames);
  // Observers hand MIDI over in frame order already; equal frames keep
  // their order.
  insertionSort_rt(pending_.data(), pendingCount_,
                   [](const PendingMidi& a, const PendingMidi& b) { return a.frame < b.frame; });

  std::size_t next = 0;
  std::uint32_t start = 0;
  // With 256 frames and events at 0, 100 and 100, the first segment covers 0 to 100 with one event
  // and the second 100 to 256 with the other two. An event left waiting is due after start, so
  // each pass moves forward and the loop ends.
  while (start < frames) {
    std::uint32_t end = frames;
    std::size_t last = pendingCount_;
    if (splitsBlocks_) {
      // Everything due up to this segment's start goes in at its frame 0;
      // the segment ends where the next event is due.
      last = next;
      while (last < pendingCount_ && pending_[last].frame <= start) ++last;
      if (last < pendingCount_) end = std::min(frames, pending_[last].frame);
    }
    prepareAtomPorts_rt();
    // Must come before the MIDI: these events are at frame 0, and a sequence has to stay in time
    // order.
    if (start == 0) writeEditorEvents_rt();
    writeMidiInput_rt(next, last, start);
    runSegment_rt(start, end - start, left, right);
    next = last;
    start = end;
  }
  if (audioOutputs_.size() == 1 && right) std::memcpy(right, left, frames * sizeof(float));
  if (editorPorts_.listening_rt()) sendControlOutputs_rt();
  // The control outputs are read before leaving, as a restore may begin right after. The
  // post-render observers run outside the exclusion.
  exclusion_.leave_rt();
  notifyObservers_rt(RenderStage::postRender, hostTime, frames);
}

// An LV2 instance keeps the rate it was made at; a new one takes over this
// one's sound, as a saved and loaded sound would.
std::unique_ptr<InstrumentUnit> Lv2Instrument::remadeFor(double sampleRate) {
  // Null tells the caller that this instrument already runs at that rate and can stay.
  if (sampleRate == limits_.sampleRate) return nullptr;
  RenderLimits limits = limits_;
  limits.sampleRate = sampleRate;
  const std::optional<StateDictionary> state = documentState();
  std::unique_ptr<Lv2Instrument> remade;
  // create reads the lilv world, so it has to run on the instruments' thread. Waiting for it lets
  // the lambda use these locals by reference.
  instrument_thread::runAndWait([&] { remade = create({name_, uri_}, world_, urids_, limits); });
  remade->restore(*state);
  return remade;
}

void Lv2Instrument::requestEditor(EditorCompletion completion) {
  if (!editorChoice_) {
    completion(nullptr);
    return;
  }
  // The binding holds pointers into this instrument, so the editor must not be used after it is
  // gone. Both outcomes call completion before this method returns.
  EditorBinding binding{uri_,
                        name_,
                        lilv_instance_get_handle(instance_),
                        lilv_instance_get_descriptor(instance_)->extension_data,
                        urids_.get(),
                        &controls_,
                        &editorPorts_,
                        portIndices_};
  completion(std::make_unique<Lv2Editor>(*editorChoice_, std::move(binding)));
}

std::optional<StateDictionary> Lv2Instrument::documentState() {
  awaitRestoreWork();
  StateDictionary ports;
  for (std::size_t k = 0; k < controls_.ports().size(); ++k) {
    // Takes the values asked for, not those in controlValues_, which belong to the render thread
    // and lag behind until the next render.
    ports[controls_.ports()[k].symbol] = static_cast<double>(controls_.requested(k));
  }
  StateDictionary state{{lv2_state_keys::plugin, uri_}, {lv2_state_keys::ports, std::move(ports)}};
  if (stateInterface_ && stateInterface_->save) {
    // save() may run beside run(); the instrument keeps itself safe there.
    state[lv2_state_keys::properties] = savedProperties(*stateInterface_, lilv_instance_get_handle(instance_), *urids_,
                                                        features_->folder(), features_->saveFeatures());
  }
  // It asked for a path in a folder that couldn't be made: its files are missing.
  if (const std::optional<std::string> failure = features_->folder().failure()) throw std::runtime_error(*failure);
  // Read after save(), during which the plug-in may still create files through the path features.
  // The entry is left out when there are none.
  if (StateDictionary files = features_->folder().readFiles(); !files.empty()) {
    state[lv2_state_keys::files] = std::move(files);
  }
  return state;
}

// A sound saved from another instrument would set ports and properties
// that mean something else here.
void Lv2Instrument::checkOrigin(const StateDictionary& state) const {
  const auto origin = state.find(lv2_state_keys::plugin);
  // A sound that doesn't name its instrument is accepted.
  if (origin == state.end()) return;
  const auto* uri = origin->second.as<std::string>();
  if (!uri) throw std::runtime_error("That sound couldn't be read.");
  if (*uri == uri_) return;
  const auto known = world_->names.find(*uri);
  const std::string other = known != world_->names.end() ? known->second : "an instrument that isn't installed";
  throw std::runtime_error("That sound was saved from " + other + ", not " + name_ +
                           "; start that instrument to load it.");
}

// What a restore scheduled reaches the instrument after its next run(): a
// sound saved before then would be the one before the restore. A render
// comes within a cycle while the engine plays; without one, after the
// bound, the sound is saved as it is.
void Lv2Instrument::awaitRestoreWork() {
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWorkLimit;
  // Looks again every millisecond and gives up after a second, so a caller may be blocked that
  // long when nothing renders.
  while (features_->worker().restoreResponsesWait() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Lv2Instrument::restore(const StateDictionary& state) {
  // The origin check and the reading come first, so a sound that fails either leaves the
  // instrument as it was.
  checkOrigin(state);
  Lv2StateChange change = readStateChange(state, controls_, *urids_);
  StateFolder& folder = features_->folder();
  // The files after a restore are the sound's, none when it has none: a
  // folder that holds the files of an earlier sound is replaced too.
  const std::optional<std::string> freshFolder =
      change.files || (change.properties && folder.exists())
          ? std::optional(folder.prepare(change.files.value_or(StateDictionary{})))
          : std::nullopt;
  if (change.properties) placePaths(*change.properties, freshFolder.value_or(folder.current()));

  // Held to the end of the method. The second argument is false for a plug-in that declares its
  // restore thread-safe, so its renders need not fall silent.
  const RenderExclusion::Hold renders(exclusion_, !threadSafeRestore_);
  features_->worker().exclusive([&] {
    // Switched before the plug-in restores, because placePaths has already put this folder into
    // the paths it is about to read.
    if (freshFolder) folder.switchTo(*freshFolder);
    if (change.properties && stateInterface_ && stateInterface_->restore) {
      restoreProperties(*stateInterface_, lilv_instance_get_handle(instance_), *change.properties,
                        features_->restoreFeatures());
    }
    // Set after the plug-in's own restore and also when it has none, so the sound's port values
    // are the last word. The next render picks them up through apply_rt.
    controls_.set(change.ports);
  });
}

}  // namespace tonewhirl
