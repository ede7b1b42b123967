#include "platform/loop/main_queue.hpp"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace tonewhirl {
namespace {

struct Work {
  std::function<void()> run;
};

gboolean runOnce(gpointer data) {
  static_cast<Work*>(data)->run();
  return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<Work*>(data); }

void attach(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new Work{std::move(work)}, destroyWork);
  g_source_attach(source, nullptr);  // the default context, run by the main thread
  g_source_unref(source);
}

}  // namespace

void GlibMainQueue::async(std::function<void()> work) { attach(std::move(work)); }

void GlibMainQueue::sync(const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr failure;
  attach([&] {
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
