// SPDX-License-Identifier: ISC
#include "platform/loop/looking_thread.hpp"

#include <pthread.h>

namespace tonewhirl {

LookingThread::LookingThread(const char* name, Look look, std::chrono::nanoseconds firstLookIn)
    : look_(std::move(look)), thread_([this, name, firstLookIn] {
        pthread_setname_np(pthread_self(), name);
        run(firstLookIn);
      }) {}

LookingThread::~LookingThread() {
  {
    // Setting the flag under the lock keeps the change from falling between run's check of
    // stopping_ and its sleep, where the wake-up would be lost.
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LookingThread::run(std::chrono::nanoseconds firstLookIn) {
  std::unique_lock<std::mutex> guard(lock_);
  if (wake_.wait_for(guard, firstLookIn, [this] { return stopping_; })) return;
  while (!stopping_) {
    // Unlocked during the look, so the destructor can set stopping_ meanwhile; the wait below
    // tests it before sleeping and ends the thread.
    guard.unlock();
    const std::optional<std::chrono::nanoseconds> next = look_();
    guard.lock();
    if (!next || wake_.wait_for(guard, *next, [this] { return stopping_; })) return;
  }
}

}  // namespace tonewhirl
