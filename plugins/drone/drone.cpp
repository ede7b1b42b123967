// SPDX-License-Identifier: ISC
// Drone: a quiet endless sine on a single output and no MIDI input, for
// hosts to exercise instruments that play without notes and in mono.
#include <cmath>
#include <numbers>

#include "lv2_plugin.hpp"

namespace tonewhirl::plugin {
namespace {

class Drone {
 public:
  static constexpr const char* uri = "https://tonewhirl.com/plugins/drone";
  static constexpr double kFrequency = 220.0;
  static constexpr double kLevel = 0.1;

  static Drone* create(double rate, const LV2_Feature* const*) { return rate > 0 ? make<Drone>(rate) : nullptr; }

  explicit Drone(double rate) : step_(2.0 * std::numbers::pi * kFrequency / rate) {}

  void connect(std::uint32_t port, void* data) {
    if (port == 0) out_ = static_cast<float*>(data);
  }

  void activate() { phase_ = 0.0; }

  void run(std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      out_[i] = static_cast<float>(kLevel * std::sin(phase_));
      // Wrapping keeps the phase precise however long the drone plays.
      phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
    }
  }

 private:
  double step_;
  double phase_ = 0.0;
  float* out_ = nullptr;
};

}  // namespace
}  // namespace tonewhirl::plugin

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? tonewhirl::plugin::Entry<tonewhirl::plugin::Drone>::descriptor() : nullptr;
}
