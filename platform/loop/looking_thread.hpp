// SPDX-License-Identifier: ISC
// A thread that looks at something now and then until it is done or its
// owner goes: each look says how long until the next one, or nothing once
// it is done. It sleeps in between, and no look begins once its owner has
// begun to stop it.
//
// Threads: constructor and destructor on the owner's thread; look on the
// thread itself, first once firstLookIn has passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tonewhirl {

class LookingThread {
 public:
  using Look = std::function<std::optional<std::chrono::nanoseconds>()>;

  // name: what tools such as top show for the thread (15 characters at most).
  LookingThread(const char* name, Look look, std::chrono::nanoseconds firstLookIn = {});
  // Waits for a look under way to end.
  ~LookingThread();
  LookingThread(const LookingThread&) = delete;
  LookingThread& operator=(const LookingThread&) = delete;

 private:
  void run(std::chrono::nanoseconds firstLookIn);

  Look look_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
