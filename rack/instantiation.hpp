// SPDX-License-Identifier: ISC
// One instrument being made, waited for with a deadline, by blocking or by
// being told when it is done.
//
// Threads: any, one at a time; onDone runs on the thread that made the
// instrument.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "rack/audio_hosting.hpp"

namespace tonewhirl {

// An instrument made by a rack and not yet loaded; only the rack that made
// it knows what it holds.
class MadeInstrument {
 public:
  virtual ~MadeInstrument() = default;
};

// An instrument made in this process.
struct MadeUnit final : MadeInstrument {
  explicit MadeUnit(std::unique_ptr<InstrumentUnit> made) : unit(std::move(made)) {}
  std::unique_ptr<InstrumentUnit> unit;
};

class Instantiation {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs once, on any thread, with what was made, or an error, or neither.
  using Completion = std::function<void(std::unique_ptr<MadeInstrument> made, std::exception_ptr error)>;
  // Starts the making and returns what gives it up (or nothing), which
  // runs when nobody waits for it any more and it hasn't finished.
  using Begin = std::function<std::function<void()>(Completion done)>;

  // Starts making the instrument name. onDone, when given, runs once it is
  // made or has failed; an instrument that hangs never calls it.
  Instantiation(std::string name, const Begin& begin, std::function<void()> onDone = {});
  // An instrument made by the host, in this process.
  Instantiation(AudioHost& host, const CatalogueEntry& entry, std::function<void()> onDone = {});
  ~Instantiation();
  Instantiation(const Instantiation&) = delete;
  Instantiation& operator=(const Instantiation&) = delete;

  bool finished() const;
  // Waits until it finished or deadline has passed. Throws the maker's own
  // error unchanged, or RackError "<name> didn't load" / "<name> took more
  // than a minute to load".
  std::unique_ptr<MadeInstrument> take(Clock::time_point deadline);
  // The same for an instrument made by the host.
  std::unique_ptr<InstrumentUnit> takeUnit(Clock::time_point deadline);

 private:
  struct Outcome;
  std::string name_;
  // Shared with the completion, which may come after the waiting side has
  // given up; whatever it brings then dies with the outcome.
  std::shared_ptr<Outcome> outcome_;
  std::function<void()> giveUp_;
};

}  // namespace tonewhirl
