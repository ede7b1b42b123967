// SPDX-License-Identifier: ISC
// Click: a single full-scale sample on both outputs at the frame of each
// note-on, silence elsewhere, so a host's event timing can be measured.
#include "lv2_plugin.hpp"
#include "midi_stereo_ports.hpp"

namespace tonewhirl::plugin {
namespace {

class Click {
 public:
  static constexpr const char* uri = "https://tonewhirl.com/plugins/click";

  static Click* create(double, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = findUridMap(features);
    // MIDI events are recognised by a mapped number, so without the host's map instantiation
    // fails.
    return map ? make<Click>(map->map(map->handle, LV2_MIDI__MidiEvent)) : nullptr;
  }

  explicit Click(LV2_URID midiEvent) : midiEvent_(midiEvent) {}

  void connect(std::uint32_t port, void* data) { ports_.connect(port, data); }

  void run(std::uint32_t frames) {
    splitAtEvents(
        ports_.events, frames, [this](std::uint32_t from, std::uint32_t to) { render(from, to); },
        [this](const LV2_Atom& atom) { clickPending_ |= readMidi(atom, midiEvent_).type == LV2_MIDI_MSG_NOTE_ON; });
  }

 private:
  void render(std::uint32_t from, std::uint32_t to) {
    ports_.silence(from, to);
    if (clickPending_) ports_.left[from] = ports_.right[from] = 1.0f;
    clickPending_ = false;
  }

  LV2_URID midiEvent_;
  MidiStereoPorts ports_;
  bool clickPending_ = false;
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Click>::descriptor() : nullptr;
}
