// SPDX-License-Identifier: ISC
// Messages for the protocol tests: payloads written in GVariant text form,
// as a peer would send them, and a status with every field set.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/glib/variant_handles.hpp"
#include "protocol/records.hpp"

namespace tonewhirl::testing {

inline VariantPtr parsed(const std::string& text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE_VARDICT, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    ADD_FAILURE() << "bad test text " << text << ": " << error->message;
    g_error_free(error);
    return VariantPtr(g_variant_ref_sink(g_variant_new_parsed("@a{sv} {}")));
  }
  return VariantPtr(g_variant_ref_sink(value));
}

inline std::vector<std::uint8_t> serialized(GVariant* value) {
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(value));
  return std::vector<std::uint8_t>(data, data + g_variant_get_size(value));
}

// A payload as a peer would send it, written in GVariant text form.
inline std::vector<std::uint8_t> payloadOf(const std::string& text) { return serialized(parsed(text).get()); }

inline SoundHostStatus fullStatus() {
  return SoundHostStatus{
      .instance = "4242.1700000000123",
      .loaded = true,
      .pluginName = "Acme: Orgue à tuyaux",
      .running = true,
      .deviceName = "",
      .sampleRate = 48000,
      .latencyMilliseconds = 11.5,
      .bufferFrames = 256,
      .peakDecibels = -3.25,
      .midiReceived = std::numeric_limits<std::int64_t>::max(),
      .midiPlayed = -1,
      .problem = "That output has gone; playing on the default one.",
  };
}

}  // namespace tonewhirl::testing
