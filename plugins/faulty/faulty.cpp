// SPDX-License-Identifier: ISC
// Faulty: an instrument that goes wrong on purpose, so that a host's
// defences can be tested. Silent; note-on 1 makes run() crash (a write
// through a null pointer), note-on 2 makes run() spin and never return.
// With TONEWHIRL_FAULTY_HANG=instantiate in its environment, instantiating
// it never returns.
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

 private:
  // A real invalid write, which the undefined-behaviour sanitizer must not
  // stop before it reaches the service's own crash handler.
  __attribute__((no_sanitize("undefined"))) void crash() { *nowhere_ = 1; }

  void goWrong(const LV2_Atom& atom) {
    const MidiMessage message = readMidi(atom, midiEvent_);
    if (message.type != LV2_MIDI_MSG_NOTE_ON) return;
    if (message.data1 == kCrashNote) crash();
    while (message.data1 == kSpinNote && spinning_.load(std::memory_order_relaxed)) {
    }
  }

  LV2_URID midiEvent_;
  MidiStereoPorts ports_;
  int* volatile nowhere_ = nullptr;
  std::atomic<bool> spinning_{true};
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Faulty>::descriptor() : nullptr;
}
