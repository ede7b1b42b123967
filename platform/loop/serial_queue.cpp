// SPDX-License-Identifier: ISC
#include "platform/loop/serial_queue.hpp"

#include <pthread.h>

#include "platform/loop/idle_work.hpp"

namespace tonewhirl {
namespace {

void nameThisThread(const std::string& label) {
  // Linux keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

// Pushing a context compares it with the default one; made here first, the
// default context is not made on the new thread behind a lock that
// ThreadSanitizer can't see, and then used by the main thread.
GMainContext* newContextWithTheDefaultMade() {
  g_main_context_default();
  return g_main_context_new();
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      context_(newContextWithTheDefaultMade()),
      loop_(g_main_loop_new(context_, FALSE)),
      thread_([this] {
        nameThisThread(label_);
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
      }) {}

SerialQueue::~SerialQueue() {
  // Queued behind everything already submitted, so that work still runs.
  async([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SerialQueue::async(std::function<void()> work) { attachWork(context_, std::move(work)); }

}  // namespace tonewhirl
