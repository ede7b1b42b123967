// SPDX-License-Identifier: ISC
// soundhostctl live's MIDI input: a JACK client with one MIDI input port.
// Each event is stamped with the host time of its frame, carried over from
// JACK's clock as the service's output does, plus a fixed offset, so that
// every event sounds the same time after it came in.
//
// Threads: construction, connectFrom, take and destruction on one thread;
// JACK's process thread fills the ring, wait-free.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/jack_clock.hpp"
#include "protocol/records.hpp"
#include "realtime/byte_ring.hpp"

namespace tonewhirl {

class LiveMidiInput {
 public:
  // Opens the client and its port; throws std::runtime_error with a sentence
  // for the user when no JACK server answers.
  LiveMidiInput();
  ~LiveMidiInput();
  LiveMidiInput(const LiveMidiInput&) = delete;
  LiveMidiInput& operator=(const LiveMidiInput&) = delete;

  // Starts stamping: each event's host time plus offsetNs.
  void start(std::uint64_t offsetNs);
  // Connects a MIDI output port of another client to ours; throws
  // std::runtime_error with a sentence for the user when it can't.
  void connectFrom(const std::string& port);
  // Our port's full name, for a user to connect to.
  std::string portName() const;
  double sampleRate() const;
  std::uint32_t bufferFrames() const;
  // The next event that came in, oldest first.
  std::optional<SoundHostEvent> take();
  // Events dropped since the last call, more than the ring held. Only
  // channel messages are taken: the others play no note.
  std::uint64_t takeDropped() { return dropped_.exchange(0); }

 private:
  // A channel message as it crosses from the process thread.
  struct Stamped {
    std::uint64_t hostTime;
    std::uint8_t size;
    std::array<std::uint8_t, 3> bytes;
  };

  static int process(jack_nframes_t frames, void* self);

  std::unique_ptr<jack_client_t, int (*)(jack_client_t*)> client_;
  jack_port_t* port_ = nullptr;
  JackClock clock_;  // process thread
  ByteRing ring_;
  std::atomic<std::uint64_t> offsetNs_{0};
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tonewhirl
