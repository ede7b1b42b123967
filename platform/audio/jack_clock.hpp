// SPDX-License-Identifier: ISC
// Carries JACK's clock over to the host clock (CLOCK_MONOTONIC), whichever
// clock the server keeps: jackd2 CLOCK_MONOTONIC_RAW, PipeWire
// CLOCK_MONOTONIC. The two are read side by side, once a cycle. Shared by the
// output and soundhostctl's MIDI input, so that both stamp a frame with the
// same time.
//
// Threads: one JACK process thread per instance.
#pragma once

#include <jack/jack.h>

#include <cstdint>

namespace tonewhirl {

class JackClock {
 public:
  // The host time (ns) at which the current cycle's first frame was taken,
  // read in the cycle itself; the time now when the server gives none.
  std::uint64_t cycleHostTime_rt(jack_client_t* client);

 private:
  // Host time minus JACK time, in nanoseconds. A reading whose clock reads
  // lay far apart (a preemption between them) keeps the offset found
  // before: the two clocks drift apart by far less than that in a cycle.
  std::int64_t offsetNs_rt();

  // Three clock reads without a preemption take well under this.
  static constexpr std::uint64_t kCleanWindowNs = 2000;

  bool known_ = false;
  std::int64_t offsetNs_ = 0;
  std::uint64_t cleanestWindowNs_ = UINT64_MAX;
};

}  // namespace tonewhirl
