// SPDX-License-Identifier: ISC
// The rack as the requests see it: the one instrument, its engine, its
// sound and its editor. InstrumentRack holds them in this process;
// SupervisedRack in a process of the instrument's own.
//
// Threads: instantiate() on any thread; enqueueMidi(), panic() and
// publishedStatus() on the message thread; everything else on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "rack/audio_hosting.hpp"
#include "rack/instantiation.hpp"

namespace tonewhirl {

class Rack {
 public:
  virtual ~Rack() = default;

  // Publishes what it shows first.
  virtual SoundHostStatus status() = 0;
  // The status as the main thread last published it, with the counters,
  // the timing and the peak as they are now.
  virtual SoundHostStatus publishedStatus() = 0;
  virtual const std::string& instance() const = 0;

  // Starts making the instrument for a later load(); onDone as
  // Instantiation's.
  virtual std::unique_ptr<Instantiation> instantiate(const CatalogueEntry& entry, std::function<void()> onDone) = 0;
  // made: what this rack's instantiate() made.
  virtual void load(std::unique_ptr<MadeInstrument> made, const std::string& name, const SoundHostConfig& config) = 0;
  virtual void applyConfig(const SoundHostConfig& config) = 0;
  virtual void unload() = 0;

  virtual void enqueueMidi(const std::vector<SoundHostEvent>& events) = 0;
  virtual void panic() = 0;

  // Throw RackError, with a text for the user, when it can't be done.
  virtual std::vector<std::uint8_t> captureState() = 0;
  virtual void restoreState(const std::vector<std::uint8_t>& bytes) = 0;
  virtual void showEditor() = 0;
};

// A fresh instance identifier: this process and the time of the call.
std::string makeRackInstance();

}  // namespace tonewhirl
