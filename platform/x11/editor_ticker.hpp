// SPDX-License-Identifier: ISC
// Lets open editors draw: calls each registered tick about 30 times a
// second on the default GLib main context, and keeps no timer while none
// is registered.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "platform/ipc/source_handle.hpp"

namespace tonewhirl {

class EditorTicker {
 public:
  using Id = std::uint64_t;

  EditorTicker() = default;
  EditorTicker(const EditorTicker&) = delete;
  EditorTicker& operator=(const EditorTicker&) = delete;

  // A tick that throws is logged and not called again.
  Id add(std::function<void()> tick);
  // Unknown ids are ignored, so an owner may remove after stop.
  void remove(Id id);
  // No tick runs after this, for good.
  void stop();

 private:
  static gboolean onTimer(gpointer data);
  void tickAll();

  std::map<Id, std::function<void()>> ticks_;
  Id nextId_ = 1;
  SourceHandle timer_;
  bool stopped_ = false;
};

}  // namespace tonewhirl
