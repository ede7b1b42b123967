// SPDX-License-Identifier: ISC
#include "rack/instantiation.hpp"

#include <mutex>
#include <semaphore>

#include "rack/rack_error.hpp"

namespace tonewhirl {

struct Instantiation::Outcome {
  mutable std::mutex lock;
  bool finished = false;  // guarded by lock
  std::unique_ptr<InstrumentUnit> unit;
  std::exception_ptr error;
  std::binary_semaphore signal{0};
};

Instantiation::Instantiation(AudioHost& host, const CatalogueEntry& entry, std::function<void()> onDone)
    : name_(entry.name), outcome_(std::make_shared<Outcome>()) {
  host.instantiate(entry, [outcome = outcome_, name = name_, onDone = std::move(onDone)](
                              std::unique_ptr<InstrumentUnit> unit, const std::exception_ptr& error) {
    {
      std::lock_guard<std::mutex> guard(outcome->lock);
      outcome->finished = true;
      if (unit) {
        outcome->unit = std::move(unit);
      } else {
        outcome->error = error ? error : std::make_exception_ptr(RackError(name + " didn't load"));
      }
    }
    outcome->signal.release();
    if (onDone) onDone();
  });
}

bool Instantiation::finished() const {
  std::lock_guard<std::mutex> guard(outcome_->lock);
  return outcome_->finished;
}

std::unique_ptr<InstrumentUnit> Instantiation::take(Clock::time_point deadline) {
  outcome_->signal.try_acquire_until(deadline);
  std::lock_guard<std::mutex> guard(outcome_->lock);
  if (outcome_->unit) return std::move(outcome_->unit);
  if (outcome_->error) std::rethrow_exception(outcome_->error);
  throw RackError(name_ + " took more than a minute to load");
}

}  // namespace tonewhirl
