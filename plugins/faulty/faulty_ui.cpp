// SPDX-License-Identifier: ISC
// Faulty's editor: it crashes as it opens (a write through a null pointer),
// as a third-party UI may, so that a host's defences can be tested.
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <cstdint>

namespace {

int* volatile nowhere = nullptr;

// A real invalid write, which the undefined-behaviour sanitizer must not
// stop before it ends the process.
__attribute__((no_sanitize("undefined"))) LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char*,
                                                                   LV2UI_Write_Function, LV2UI_Controller,
                                                                   LV2UI_Widget*, const LV2_Feature* const*) {
  *nowhere = 1;
  return nullptr;
}

void cleanup(LV2UI_Handle) {}

}  // namespace

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(std::uint32_t index) {
  static const LV2UI_Descriptor descriptor{"https://tonewhirl.com/plugins/faulty#ui", instantiate, cleanup, nullptr,
                                           nullptr};
  return index == 0 ? &descriptor : nullptr;
}
