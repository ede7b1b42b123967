// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_host.hpp"

#include <glib.h>

#include "platform/lv2/instrument_thread.hpp"
#include "platform/lv2/lv2_instrument.hpp"

namespace tonewhirl {
namespace {

// Some instruments bring up a Qt GUI platform while they are created and end
// the whole process when no display answers. Without a display, Qt's
// offscreen platform keeps them alive. Runs before any instantiation thread.
void keepQtInstrumentsAliveWithoutDisplay() {
  if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) g_setenv("QT_QPA_PLATFORM", "offscreen", FALSE);
}

}  // namespace

Lv2InstrumentSource::Lv2InstrumentSource(RenderLimits limits, std::string catalogueCache)
    : limits_(limits), registry_(std::move(catalogueCache)), urids_(std::make_shared<UridMap>()) {
  keepQtInstrumentsAliveWithoutDisplay();
}

std::vector<CatalogueEntry> Lv2InstrumentSource::findInstruments() { return registry_.world()->instruments; }

void Lv2InstrumentSource::readAhead() {
  instrument_thread::post([world = registry_.lastWorld()] { world->lilv(); });
}

void Lv2InstrumentSource::instantiate(const CatalogueEntry& entry, const RenderLimits& limits,
                                      AudioHost::InstantiationCompletion completion) {
  instrument_thread::post(
      [entry, completion = std::move(completion), world = registry_.lastWorld(), urids = urids_, limits] {
        std::unique_ptr<InstrumentUnit> unit;
        std::exception_ptr error;
        try {
          unit = Lv2Instrument::create(entry, world, urids, limits);
        } catch (...) {
          error = std::current_exception();
        }
        completion(std::move(unit), error);
      });
}

}  // namespace tonewhirl
