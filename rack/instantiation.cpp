// SPDX-License-Identifier: ISC
#include "rack/instantiation.hpp"

#include <mutex>
#include <semaphore>

#include "rack/rack_error.hpp"

namespace tonewhirl {

// Hands one made instrument from the thread that makes it to the one that waits for it. The
// completion fills the outcome under its lock, releases the semaphore and then calls onDone;
// take() waits on that semaphore and moves the result out. Both sides share ownership, so a late
// completion still has somewhere to write.
struct Instantiation::Outcome {
  mutable std::mutex lock;
  bool finished = false;  // guarded by lock
  std::unique_ptr<MadeInstrument> made;
  std::exception_ptr error;
  std::binary_semaphore signal{0};
};

Instantiation::Instantiation(std::string name, const Begin& begin, std::function<void()> onDone)
    : name_(std::move(name)), outcome_(std::make_shared<Outcome>()) {
  giveUp_ = begin([outcome = outcome_, name = name_, onDone = std::move(onDone)](std::unique_ptr<MadeInstrument> made,
                                                                                 const std::exception_ptr& error) {
    {
      std::lock_guard<std::mutex> guard(outcome->lock);
      outcome->finished = true;
      if (made) {
        outcome->made = std::move(made);
      } else {
        outcome->error = error ? error : std::make_exception_ptr(RackError(name + " didn't load"));
      }
    }
    // Released once the lock is dropped, so the woken waiter doesn't block on it again, and before
    // onDone, which may therefore take the result without waiting.
    outcome->signal.release();
    if (onDone) onDone();
  });
}

Instantiation::Instantiation(AudioHost& host, const CatalogueEntry& entry, std::function<void()> onDone)
    : Instantiation(
          entry.name,
          [&host, &entry](const Completion& done) {
            host.instantiate(entry, [done](std::unique_ptr<InstrumentUnit> unit, std::exception_ptr error) {
              done(unit ? std::make_unique<MadeUnit>(std::move(unit)) : nullptr, std::move(error));
            });
            return std::function<void()>();
          },
          std::move(onDone)) {}

Instantiation::~Instantiation() {
  if (giveUp_ && !finished()) giveUp_();
}

bool Instantiation::finished() const {
  std::lock_guard<std::mutex> guard(outcome_->lock);
  return outcome_->finished;
}

std::unique_ptr<MadeInstrument> Instantiation::take(Clock::time_point deadline) {
  // The return value isn't needed: the outcome itself is read under the lock, so a result that
  // comes in right at the deadline is still handed over.
  outcome_->signal.try_acquire_until(deadline);
  std::lock_guard<std::mutex> guard(outcome_->lock);
  if (outcome_->made) return std::move(outcome_->made);
  if (outcome_->error) std::rethrow_exception(outcome_->error);
  throw RackError(name_ + " took more than a minute to load");
}

std::unique_ptr<InstrumentUnit> Instantiation::takeUnit(Clock::time_point deadline) {
  std::unique_ptr<MadeInstrument> made = take(deadline);
  // The cast is unchecked. It holds for the host constructor, which wraps each unit in a MadeUnit.
  return std::move(static_cast<MadeUnit&>(*made).unit);
}

}  // namespace tonewhirl
