// SPDX-License-Identifier: ISC
// Whirl: Tonewhirl's own polyphonic instrument. This file is the LV2 side:
// ports, patch messages and saved state; the sound is made in Synth.
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <array>
#include <atomic>
#include <cmath>

#include "lv2_plugin.hpp"
#include "synth.hpp"

// Connects the synth to an LV2 host. The host hands over port pointers through connect(), and each
// run() reads the control ports, configures the synth and renders in spans around the incoming
// events. Character and tuning have no port: they arrive in patch messages or restored state, both
// through setProperty(), and sit in atomics that controls() and save() read. A patch message
// reconfigures the synth at once, while restored values reach it at the next activate() or run().
#define WHIRL_URI "https://tonewhirl.com/plugins/whirl"

namespace tonewhirl::plugin {
namespace {

// NaN fails the comparison in bound(), so it becomes min and not initial. For attack, 9 becomes 2
// and -1 becomes 0.001.
struct Range {
  float min, initial, max;
  // Out-of-range or NaN values from a host must not reach the DSP.
  float bound(float value) const { return value >= min ? std::fmin(value, max) : min; }
};

// The controls must stay last and in the order of kControlRanges, since a port number minus
// kFirstControl indexes both the ranges and controls_: kRelease is 5, and 5 - 3 picks entry 2.
enum Port : std::uint32_t { kEvents, kLeft, kRight, kBrightness, kAttack, kRelease, kDetune, kVolume, kPortCount };
constexpr std::uint32_t kFirstControl = kBrightness;

// Same numbers as the ports in whirl.ttl.
constexpr std::array<Range, kPortCount - kFirstControl> kControlRanges{{
    {0.0f, 0.5f, 1.0f},      // brightness
    {0.001f, 0.005f, 2.0f},  // attack, s
    {0.01f, 0.4f, 5.0f},     // release, s
    {0.0f, 8.0f, 30.0f},     // detune, cents
    {-40.0f, 0.0f, 6.0f},    // volume, dB
}};
constexpr std::int32_t kInitialCharacter = 0;
constexpr Range kTuning{415.0f, 440.0f, 466.0f};

// Mapped once at construction, so telling events and properties apart during run() takes only
// integer comparisons.
struct Urids {
  explicit Urids(const LV2_URID_Map& map)
      : midiEvent(map.map(map.handle, LV2_MIDI__MidiEvent)),
        atomObject(map.map(map.handle, LV2_ATOM__Object)),
        atomUrid(map.map(map.handle, LV2_ATOM__URID)),
        atomInt(map.map(map.handle, LV2_ATOM__Int)),
        atomFloat(map.map(map.handle, LV2_ATOM__Float)),
        patchSet(map.map(map.handle, LV2_PATCH__Set)),
        patchProperty(map.map(map.handle, LV2_PATCH__property)),
        patchValue(map.map(map.handle, LV2_PATCH__value)),
        character(map.map(map.handle, WHIRL_URI "#character")),
        tuning(map.map(map.handle, WHIRL_URI "#tuning")) {}

  LV2_URID midiEvent, atomObject, atomUrid, atomInt, atomFloat;
  LV2_URID patchSet, patchProperty, patchValue;
  LV2_URID character, tuning;
};

class Whirl {
 public:
  static constexpr const char* uri = WHIRL_URI;

  static Whirl* create(double rate, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = findUridMap(features);
    // Events and properties are recognised by mapped URIDs, and the synth divides by the rate, so
    // there is no instance without a map and a positive rate.
    return map && rate > 0 ? make<Whirl>(rate, *map) : nullptr;
  }

  Whirl(double rate, const LV2_URID_Map& map) : urids_(map), synth_(rate) {}

  void connect(std::uint32_t port, void* data) {
    if (port == kEvents) {
      events_ = static_cast<const LV2_Atom_Sequence*>(data);
    } else if (port == kLeft) {
      left_ = static_cast<float*>(data);
    } else if (port == kRight) {
      right_ = static_cast<float*>(data);
    } else if (port < kPortCount) {
      controls_[port - kFirstControl] = static_cast<const float*>(data);
    }
  }

  void activate() {
    // configure() comes first because reset() snaps the volume to the target that configure()
    // sets. The other way round, the first block would glide from an older level.
    synth_.configure(controls());
    synth_.reset();
  }

  void run(std::uint32_t frames) {
    synth_.configure(controls());
    splitAtEvents(
        events_, frames,
        [this](std::uint32_t from, std::uint32_t to) { synth_.render(left_ + from, right_ + from, to - from); },
        [this](const LV2_Atom& atom) { handle(atom); });
  }

  static const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{save, restore};
    return std::strcmp(uri, LV2_STATE__interface) == 0 ? &state : nullptr;
  }

 private:
  whirl::Controls controls() const {
    const auto read = [this](Port port) {
      const float* value = controls_[port - kFirstControl];
      const Range& range = kControlRanges[port - kFirstControl];
      // A control port with no buffer connected reads as its initial value.
      return value ? range.bound(*value) : range.initial;
    };
    return whirl::Controls{read(kBrightness), read(kAttack),     read(kRelease), read(kDetune),
                           read(kVolume),     character_.load(), tuning_.load()};
  }

  void handle(const LV2_Atom& atom) {
    synth_.handle(readMidi(atom, urids_.midiEvent));
    if (atom.type == urids_.atomObject) applyPatch(reinterpret_cast<const LV2_Atom_Object&>(atom));
  }

  // patch:Set of one of the properties, as a generic host's UI sends it.
  void applyPatch(const LV2_Atom_Object& object) {
    if (object.body.otype != urids_.patchSet) return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(&object, urids_.patchProperty, &property, urids_.patchValue, &value, 0);
    // A message that lacks either part, or names its property by something other than a URID,
    // changes nothing.
    if (!property || property->type != urids_.atomUrid || !value) return;
    setProperty(reinterpret_cast<const LV2_Atom_URID*>(property)->body, value->type, value->size,
                LV2_ATOM_BODY_CONST(value));
    // Without this the new value would wait for the configure() at the start of the next run().
    synth_.configure(controls());
  }

  void setProperty(LV2_URID key, LV2_URID type, std::size_t size, const void* body) {
    // Type and size must both match, so memcpy reads exactly the bytes the value has; anything
    // else leaves the property as it was. A character of 7 is stored as 2.
    if (key == urids_.character && type == urids_.atomInt && size == sizeof(std::int32_t)) {
      std::int32_t value;
      std::memcpy(&value, body, sizeof value);
      character_ = std::clamp(value, 0, whirl::Synth::kCharacters - 1);
    } else if (key == urids_.tuning && type == urids_.atomFloat && size == sizeof(float)) {
      float value;
      std::memcpy(&value, body, sizeof value);
      tuning_ = kTuning.bound(value);
    }
  }

  // May run while run() does, hence the atomics.
  static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, std::uint32_t,
                               const LV2_Feature* const*) {
    const auto& self = *static_cast<const Whirl*>(handle);
    const std::int32_t character = self.character_.load();
    const float tuning = self.tuning_.load();
    constexpr std::uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    const LV2_State_Status saved =
        store(state, self.urids_.character, &character, sizeof character, self.urids_.atomInt, flags);
    if (saved != LV2_STATE_SUCCESS) return saved;
    return store(state, self.urids_.tuning, &tuning, sizeof tuning, self.urids_.atomFloat, flags);
  }

  // Properties missing from the state go back to their initial values.
  static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                                  std::uint32_t, const LV2_Feature* const*) {
    auto& self = *static_cast<Whirl*>(handle);
    // Setting these first also covers a stored value whose type or size setProperty() turns down:
    // the property then keeps its initial value.
    self.character_ = kInitialCharacter;
    self.tuning_ = kTuning.initial;
    for (const LV2_URID key : {self.urids_.character, self.urids_.tuning}) {
      std::size_t size = 0;
      std::uint32_t type = 0;
      std::uint32_t flags = 0;
      if (const void* body = retrieve(state, key, &size, &type, &flags)) {
        self.setProperty(key, type, size, body);
      }
    }
    return LV2_STATE_SUCCESS;
  }

  Urids urids_;
  whirl::Synth synth_;
  const LV2_Atom_Sequence* events_ = nullptr;
  float* left_ = nullptr;
  float* right_ = nullptr;
  std::array<const float*, kControlRanges.size()> controls_{};
  std::atomic<std::int32_t> character_{kInitialCharacter};
  std::atomic<float> tuning_{kTuning.initial};
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  // Hosts count the index up from 0 until they get null, so this library offers a single plugin.
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Whirl>::descriptor() : nullptr;
}
