// SPDX-License-Identifier: ISC
// One instrument being made on the host's instruments thread, waited for
// with a deadline, by blocking or by being told when it is done.
//
// Threads: any, one at a time; onDone runs on the thread that made the
// instrument.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "rack/audio_hosting.hpp"

namespace tonewhirl {

class Instantiation {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts making the instrument. onDone, when given, runs once it is
  // made or has failed; an instrument that hangs never calls it.
  Instantiation(AudioHost& host, const CatalogueEntry& entry, std::function<void()> onDone = {});

  bool finished() const;
  // Waits until it finished or deadline has passed. Throws the host's own
  // error unchanged, or RackError "<name> didn't load" / "<name> took more
  // than a minute to load".
  std::unique_ptr<InstrumentUnit> take(Clock::time_point deadline);

 private:
  struct Outcome;
  std::string name_;
  // Shared with the completion, which may come after the waiting side has
  // given up; whatever it brings then dies with the outcome.
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tonewhirl
