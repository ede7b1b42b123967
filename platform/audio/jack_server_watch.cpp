/*
 * Opens and closes a throwaway JACK client at intervals until one opens, then calls appeared_ and
 * ends; destruction cuts the wait short and joins the thread.
 */
#include "platform/audio/jack_server_watch.hpp"

#include <jack/jack.h>
#include <pthread.h>

#include <chrono>

namespace tonewhirl {
namespace {

constexpr auto kAskEvery = std::chrono::milliseconds(500);

bool serverAnswers() {
  // Without JackNoStartServer the probe could launch the very server it looks for.
  jack_client_t* probe = jack_client_open("Tonewhirl watch", JackNoStartServer, nullptr);
  if (!probe) return false;
  jack_client_close(probe);
  return true;
}

}  // namespace

JackServerWatch::JackServerWatch(std::function<void()> appeared)
    : appeared_(std::move(appeared)), thread_([this] {
        pthread_setname_np(pthread_self(), "Tonewhirl watch");
        run();
      }) {}

JackServerWatch::~JackServerWatch() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void JackServerWatch::run() {
  std::unique_lock guard(lock_);
  while (!wake_.wait_for(guard, kAskEvery, [this] { return stopping_; })) {
    // Unlocked while asking, so the destructor can set stopping_ meanwhile; an answer that comes
    // after that is dropped.
    guard.unlock();
    const bool answered = serverAnswers();
    guard.lock();
    if (answered && !stopping_) {
      // Runs with lock_ held, so the handler must not destroy this watch.
      appeared_();
      return;
    }
  }
}

}  // namespace tonewhirl
