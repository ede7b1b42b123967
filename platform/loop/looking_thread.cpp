#include "platform/loop/looking_thread.hpp"

#include <pthread.h>

namespace tonewhirl {

LookingThread::LookingThread(const char* name, Look look)
    : look_(std::move(look)), thread_([this, name] {
        pthread_setname_np(pthread_self(), name);
        run();
      }) {}

LookingThread::~LookingThread() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LookingThread::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    guard.unlock();
    const std::optional<std::chrono::nanoseconds> next = look_();
    guard.lock();
    if (!next || wake_.wait_for(guard, *next, [this] { return stopping_; })) return;
  }
}

}  // namespace tonewhirl
