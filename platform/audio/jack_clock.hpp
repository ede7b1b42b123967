// JACK's clock carried over to the host clock (CLOCK_MONOTONIC), whichever
// clock the server keeps: jackd2 CLOCK_MONOTONIC_RAW, PipeWire
// CLOCK_MONOTONIC. Shared by the output and soundhostctl's MIDI input, so
// that both stamp a frame with the same time.
//
// Threads: a JACK process callback (real-time safe), for the cycle it runs.
#pragma once

#include <jack/jack.h>

#include <cstdint>

namespace tonewhirl {

// The host time (ns) at which the current cycle's first frame was taken,
// read in the cycle itself; the time now when the server gives none.
std::uint64_t jackCycleHostTime_rt(const jack_client_t* client);

}  // namespace tonewhirl
