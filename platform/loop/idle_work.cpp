// SPDX-License-Identifier: ISC
#include "platform/loop/idle_work.hpp"

#include "platform/loop/tsan_handoff.hpp"

namespace tonewhirl {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
  takeOver(g_main_current_source());  // GLib frees it on this thread afterwards
  takeOver(data);
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) {
  takeOver(data);
  delete static_cast<Work*>(data);
}

}  // namespace

void attachWork(GMainContext* context, std::function<void()> work, std::chrono::milliseconds delay) {
  // Idle sources of one priority are dispatched in the order attached.
  GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count())) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* owned = new Work(std::move(work));
  g_source_set_callback(source, runOnce, owned, destroyWork);
  handOver(owned);
  handOver(source);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace tonewhirl
