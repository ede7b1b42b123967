// SPDX-License-Identifier: ISC
// Waits, off the render thread and without spinning, for a JACK server to
// answer: it asks twice a second and reports the first answer once.
//
// Threads: constructor and destructor on the owner's thread; appeared runs
// on the watch's own thread.
#pragma once

#include <functional>

#include "platform/loop/looking_thread.hpp"

namespace tonewhirl {

class JackServerWatch {
 public:
  explicit JackServerWatch(std::function<void()> appeared);

 private:
  std::function<void()> appeared_;
  LookingThread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
