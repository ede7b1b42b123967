#include "platform/loop/idle_work.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tonewhirl {
namespace {

using Work = std::function<void()>;

// GLib, not built for ThreadSanitizer, hands the work over under locks the
// sanitizer can't see; these tell it where the work changes threads.
void handOver(Work* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#else
  (void)work;
#endif
}

Work* takeOver(gpointer data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
  return static_cast<Work*>(data);
}

gboolean runOnce(gpointer data) {
  (*takeOver(data))();
  return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete takeOver(data); }

}  // namespace

void attachWork(GMainContext* context, std::function<void()> work) {
  // Idle sources of one priority are dispatched in the order attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* owned = new Work(std::move(work));
  handOver(owned);
  g_source_set_callback(source, runOnce, owned, destroyWork);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace tonewhirl
