// SPDX-License-Identifier: ISC
// Owning handles for GVariant values and builders. Any thread.
#pragma once

#include <glib.h>

#include <memory>

namespace tonewhirl {

struct VariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct BuilderUnref {
  void operator()(GVariantBuilder* builder) const noexcept { g_variant_builder_unref(builder); }
};
using BuilderPtr = std::unique_ptr<GVariantBuilder, BuilderUnref>;

// GVariant data is in host order and our bytes are little-endian; the swap
// is its own inverse, so it serves both directions.
inline VariantPtr littleEndian(VariantPtr value) {
  if constexpr (G_BYTE_ORDER == G_BIG_ENDIAN) value.reset(g_variant_byteswap(value.get()));
  return value;
}

}  // namespace tonewhirl
