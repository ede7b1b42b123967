#include "rack/instrument_catalogue.hpp"

#include <algorithm>
#include <mutex>
#include <semaphore>

#include "platform/text/unicode_text.hpp"
#include "rack/rack_error.hpp"

namespace tonewhirl {
namespace {

// One-shot slot shared with the completion, which may arrive after the
// waiting side has given up; whatever it brings then dies with the slot.
struct InstantiationOutcome {
  std::mutex lock;
  std::unique_ptr<InstrumentUnit> unit;
  std::exception_ptr error;
  std::counting_semaphore<> signal{0};
};

}  // namespace

std::vector<CatalogueEntry> InstrumentCatalogue(AudioHost& host) {
  std::vector<CatalogueEntry> entries = host.findInstruments();
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
    return localizedCaseInsensitiveLess(a.name, b.name);
  });
  return entries;
}

std::unique_ptr<InstrumentUnit> instantiateInstrument(AudioHost& host, const CatalogueEntry& entry,
                                                      std::chrono::milliseconds deadline) {
  auto outcome = std::make_shared<InstantiationOutcome>();
  const std::string name = entry.name;
  host.instantiate(entry, [outcome, name](std::unique_ptr<InstrumentUnit> unit, std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> guard(outcome->lock);
      if (unit) {
        outcome->unit = std::move(unit);
        outcome->error = nullptr;
      } else {
        outcome->unit.reset();
        outcome->error = error ? error : std::make_exception_ptr(RackError(name + " didn't load"));
      }
    }
    outcome->signal.release();
  });

  const bool signalled = outcome->signal.try_acquire_until(std::chrono::steady_clock::now() + deadline);
  std::lock_guard<std::mutex> guard(outcome->lock);
  if (signalled && outcome->unit) return std::move(outcome->unit);
  if (signalled && outcome->error) std::rethrow_exception(outcome->error);
  throw RackError(name + " took more than a minute to load");
}

}  // namespace tonewhirl
