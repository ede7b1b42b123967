#include "platform/loop/main_queue.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/loop/idle_work.hpp"

namespace tonewhirl {

// The default context is the one the main thread runs.
void GlibMainQueue::async(std::function<void()> work) { attachWork(nullptr, std::move(work)); }

void GlibMainQueue::after(std::chrono::milliseconds delay, std::function<void()> work) {
  attachWork(nullptr, std::move(work), delay);
}

void GlibMainQueue::sync(const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr failure;
  async([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tonewhirl
