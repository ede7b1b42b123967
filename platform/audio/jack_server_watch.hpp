// Waits, off the render thread and without spinning, for a JACK server to
// answer: it asks twice a second and reports the first answer once.
//
// Threads: constructor and destructor on the owner's thread; appeared runs
// on the watch's own thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tonewhirl {

class JackServerWatch {
 public:
  explicit JackServerWatch(std::function<void()> appeared);
  ~JackServerWatch();
  JackServerWatch(const JackServerWatch&) = delete;
  JackServerWatch& operator=(const JackServerWatch&) = delete;

 private:
  void run();

  std::function<void()> appeared_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tonewhirl
