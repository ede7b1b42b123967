// SPDX-License-Identifier: ISC
// Broken: an instrument whose instantiation always fails, so hosts can
// check that they survive and report it.
#include "lv2_plugin.hpp"

namespace {

LV2_Handle failToInstantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const*) { return nullptr; }

// Never called: no instance ever exists, but LV2 requires both entries.
void connectNothing(LV2_Handle, std::uint32_t, void*) {}
void runNothing(LV2_Handle, std::uint32_t) {}
void cleanupNothing(LV2_Handle) {}

const LV2_Descriptor kBroken{"https://tonewhirl.com/plugins/broken",
                             failToInstantiate,
                             connectNothing,
                             nullptr,
                             runNothing,
                             nullptr,
                             cleanupNothing,
                             nullptr};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) { return index == 0 ? &kBroken : nullptr; }
