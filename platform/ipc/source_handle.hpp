// SPDX-License-Identifier: ISC
// Owns one attached GSource: destroying the handle detaches it.
#pragma once

#include <glib.h>

#include <memory>

namespace tonewhirl {

struct SourceRelease {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

using SourceHandle = std::unique_ptr<GSource, SourceRelease>;

}  // namespace tonewhirl
