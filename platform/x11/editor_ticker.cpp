// SPDX-License-Identifier: ISC
#include "platform/x11/editor_ticker.hpp"

#include <exception>
#include <vector>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Runs all registered ticks from one shared GLib timeout source. add() creates that source along
// with the first tick, and remove() drops it with the last. On each timeout onTimer() calls
// tickAll(), which goes through the ticks in id order, so in the order they were added.
constexpr guint kTickMilliseconds = 33;

const LogChannel& editorLog() {
  static const LogChannel channel("editor");
  return channel;
}

}  // namespace

EditorTicker::Id EditorTicker::add(std::function<void()> tick) {
  const Id id = nextId_++;
  if (stopped_) return id;
  ticks_.emplace(id, std::move(tick));
  if (!timer_) {
    // Below the service's own requests: drawing may wait a little.
    timer_.reset(g_timeout_source_new(kTickMilliseconds));
    g_source_set_priority(timer_.get(), G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(timer_.get(), onTimer, this, nullptr);
    g_source_attach(timer_.get(), nullptr);
  }
  return id;
}

void EditorTicker::remove(Id id) {
  ticks_.erase(id);
  if (ticks_.empty()) timer_.reset();
}

void EditorTicker::stop() {
  stopped_ = true;
  ticks_.clear();
  timer_.reset();
}

gboolean EditorTicker::onTimer(gpointer data) {
  static_cast<EditorTicker*>(data)->tickAll();
  return G_SOURCE_CONTINUE;
}

// Walks a snapshot of the ids: with 1, 2 and 3 registered, if 1 removes 2 and adds 4, this round
// still calls 3, and 4 waits for the next.
void EditorTicker::tickAll() {
  // A tick may add or remove ticks, its own included.
  std::vector<Id> ids;
  ids.reserve(ticks_.size());
  for (const auto& entry : ticks_) ids.push_back(entry.first);
  for (const Id id : ids) {
    const auto found = ticks_.find(id);
    if (found == ticks_.end()) continue;
    // A copy, because a tick that removes itself would otherwise destroy the function while it
    // runs.
    const std::function<void()> tick = found->second;
    try {
      tick();
    } catch (const std::exception& failure) {
      editorLog().log(LogLevel::error, "An editor stopped drawing after a failure: %s", failure.what());
      remove(id);
    } catch (...) {
      editorLog().log(LogLevel::error, "An editor stopped drawing after a failure.");
      remove(id);
    }
  }
}

}  // namespace tonewhirl
