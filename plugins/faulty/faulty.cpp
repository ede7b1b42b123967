// SPDX-License-Identifier: ISC
// Faulty: an instrument that goes wrong on purpose, so that a host's
// defences can be tested. Silent; note-on 1 makes run() crash (a write
// through a null pointer), note-on 2 makes run() spin and never return,
// note-on 3 makes its next state save crash and note-on 4 its next restore.
// With TONEWHIRL_FAULTY_HANG=instantiate in its environment, instantiating
// it never returns. Its editor (faulty_ui.cpp) crashes as it opens.
#include <lv2/state/state.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "lv2_plugin.hpp"
#include "midi_stereo_ports.hpp"

namespace tonewhirl::plugin {
namespace {

class Faulty {
 public:
  static constexpr const char* uri = "https://tonewhirl.com/plugins/faulty";
  static constexpr std::uint8_t kCrashNote = 1;
  static constexpr std::uint8_t kSpinNote = 2;
  static constexpr std::uint8_t kCrashInSaveNote = 3;
  static constexpr std::uint8_t kCrashInRestoreNote = 4;

  static Faulty* create(double, const LV2_Feature* const* features) {
    const char* hang = std::getenv("TONEWHIRL_FAULTY_HANG");
    while (hang && std::string_view(hang) == "instantiate") std::this_thread::sleep_for(std::chrono::hours(1));
    const LV2_URID_Map* map = findUridMap(features);
    return map ? make<Faulty>(map->map(map->handle, LV2_MIDI__MidiEvent)) : nullptr;
  }

  explicit Faulty(LV2_URID midiEvent) : midiEvent_(midiEvent) {}

  void connect(std::uint32_t port, void* data) { ports_.connect(port, data); }

  void run(std::uint32_t frames) {
    splitAtEvents(
        ports_.events, frames, [this](std::uint32_t from, std::uint32_t to) { ports_.silence(from, to); },
        [this](const LV2_Atom& atom) { goWrong(atom); });
  }

  static const void* extensionData(const char* uri) {
    static const LV2_State_Interface state{save, restore};
    return std::string_view(uri) == LV2_STATE__interface ? &state : nullptr;
  }

 private:
  // Nothing to keep: a state that says nothing, or a crash when armed.
  static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function, LV2_State_Handle, std::uint32_t,
                               const LV2_Feature* const*) {
    auto& self = *static_cast<Faulty*>(handle);
    if (self.crashInSave_.load()) self.crash();
    return LV2_STATE_SUCCESS;
  }
  static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function, LV2_State_Handle, std::uint32_t,
                                  const LV2_Feature* const*) {
    auto& self = *static_cast<Faulty*>(handle);
    if (self.crashInRestore_.load()) self.crash();
    return LV2_STATE_SUCCESS;
  }

  // A real invalid write, which the undefined-behaviour sanitizer must not
  // stop before it reaches the service's own crash handler.
  __attribute__((no_sanitize("undefined"))) void crash() { *nowhere_ = 1; }

  void goWrong(const LV2_Atom& atom) {
    const MidiMessage message = readMidi(atom, midiEvent_);
    if (message.type != LV2_MIDI_MSG_NOTE_ON) return;
    if (message.data1 == kCrashNote) crash();
    if (message.data1 == kCrashInSaveNote) crashInSave_.store(true);
    if (message.data1 == kCrashInRestoreNote) crashInRestore_.store(true);
    while (message.data1 == kSpinNote && spinning_.load(std::memory_order_relaxed)) {
    }
  }

  LV2_URID midiEvent_;
  MidiStereoPorts ports_;
  int* volatile nowhere_ = nullptr;
  std::atomic<bool> spinning_{true};
  std::atomic<bool> crashInSave_{false};
  std::atomic<bool> crashInRestore_{false};
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Faulty>::descriptor() : nullptr;
}
