// SPDX-License-Identifier: ISC
// What every Tonewhirl instrument shares: the C entry points around a C++
// class, feature lookup, and splitting a block at its MIDI event frames.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

namespace tonewhirl::plugin {

inline const void* findFeature(const LV2_Feature* const* features, const char* uri) {
  for (; features && *features; ++features) {
    if (std::strcmp((*features)->URI, uri) == 0) return (*features)->data;
  }
  return nullptr;
}

inline const LV2_URID_Map* findUridMap(const LV2_Feature* const* features) {
  return static_cast<const LV2_URID_Map*>(findFeature(features, LV2_URID__map));
}

// Plugin provides: static uri, static create(rate, features) -> Plugin* (or
// nullptr), connect(port, data), run(frames); optionally activate() and
// static extensionData(uri).
template <class Plugin>
struct Entry {
  static LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    return Plugin::create(rate, features);
  }
  static void connect(LV2_Handle self, std::uint32_t port, void* data) {
    static_cast<Plugin*>(self)->connect(port, data);
  }
  static void activate(LV2_Handle self) {
    if constexpr (requires { std::declval<Plugin&>().activate(); }) static_cast<Plugin*>(self)->activate();
  }
  static void run(LV2_Handle self, std::uint32_t frames) { static_cast<Plugin*>(self)->run(frames); }
  static void cleanup(LV2_Handle self) { delete static_cast<Plugin*>(self); }
  static const void* extensionData(const char* uri) {
    if constexpr (requires { Plugin::extensionData(uri); }) {
      return Plugin::extensionData(uri);
    } else {
      return nullptr;
    }
  }
  static const LV2_Descriptor* descriptor() {
    static const LV2_Descriptor d{Plugin::uri, instantiate, connect, activate, run, nullptr, cleanup, extensionData};
    return &d;
  }
};

// Reports failure as nullptr, since no exception may leave instantiate().
template <class Plugin, class... Args>
Plugin* make(Args&&... args) {
  try {
    return new Plugin(std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Calls render(from, to) for the stretches between events and handle(event)
// at each event's frame, so every event takes effect on its exact frame.
// Frames past the block end are pulled onto its last frame rather than lost.
template <class Render, class Handle>
void splitAtEvents(const LV2_Atom_Sequence* events, std::uint32_t frames, Render&& render, Handle&& handle) {
  std::uint32_t done = 0;
  if (events && frames > 0) {
    LV2_ATOM_SEQUENCE_FOREACH(events, event) {
      const auto wanted = event->time.frames < 0 ? 0 : static_cast<std::uint64_t>(event->time.frames);
      const auto at = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, done, frames - 1));
      if (at > done) render(done, at);
      done = at;
      handle(event->body);
    }
  }
  if (done < frames) render(done, frames);
}

struct MidiMessage {
  LV2_Midi_Message_Type type = LV2_MIDI_MSG_INVALID;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
};

// The channel message in a MIDI event atom; INVALID for anything else.
inline MidiMessage readMidi(const LV2_Atom& atom, LV2_URID midiEvent) {
  if (atom.type != midiEvent || atom.size == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(LV2_ATOM_BODY_CONST(&atom));
  MidiMessage message{lv2_midi_message_type(bytes), 0, 0};
  if (atom.size > 1) message.data1 = bytes[1];
  if (atom.size > 2) message.data2 = bytes[2];
  if (message.type == LV2_MIDI_MSG_NOTE_ON && message.data2 == 0) message.type = LV2_MIDI_MSG_NOTE_OFF;
  return message;
}

}  // namespace tonewhirl::plugin
