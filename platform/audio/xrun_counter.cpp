#include "platform/audio/xrun_counter.hpp"

#include <atomic>
#include <cstdint>

#include "platform/clock/host_clock.hpp"
#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Kept to the second: the main loop wakes once for this and the engine's watch.
constexpr guint kTickSeconds = 1;
constexpr std::uint64_t kLineIntervalNs = 1'000'000'000;

const LogChannel& audioLog() {
  static const LogChannel channel("audio");
  return channel;
}

}  // namespace

// Shared by the counter and its timer, which may outlive it by a tick.
struct XrunCounter::Tally {
  explicit Tally(std::string name) : outputName(std::move(name)) {}

  // Main thread. Whether the timer goes on.
  gboolean tick() {
    const std::uint64_t now = hostTimeNow();
    // Ticks are a second apart; this keeps lines so should one come early.
    if (now - lastLine >= kLineIntervalNs) {
      if (const std::int64_t n = untold.exchange(0, std::memory_order_relaxed); n > 0) {
        audioLog().log(LogLevel::error, "%lld xrun%s on the %s output in the last %.1f s", static_cast<long long>(n),
                       n == 1 ? "" : "s", outputName.c_str(), static_cast<double>(now - lastLine) / 1e9);
        lastLine = now;
      }
    }
    return ended.load() && untold.load(std::memory_order_relaxed) == 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  const std::string outputName;
  std::atomic<std::int64_t> untold{0};
  std::atomic<bool> ended{false};
  std::uint64_t lastLine = hostTimeNow();  // or the start; the timer's alone
};

XrunCounter::XrunCounter(std::string outputName)
    : tally_(std::make_shared<Tally>(std::move(outputName))), timer_(g_timeout_source_new_seconds(kTickSeconds)) {
  g_source_set_callback(
      timer_.get(), [](gpointer tally) { return (*static_cast<std::shared_ptr<Tally>*>(tally))->tick(); },
      new std::shared_ptr<Tally>(tally_), [](gpointer tally) { delete static_cast<std::shared_ptr<Tally>*>(tally); });
  g_source_attach(timer_.get(), nullptr);
}

XrunCounter::~XrunCounter() {
  tally_->ended.store(true);
  // Nobody counts any more: with nothing left to tell, the timer goes now.
  if (tally_->untold.load(std::memory_order_relaxed) == 0) g_source_destroy(timer_.get());
}

void XrunCounter::count() noexcept { tally_->untold.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tonewhirl
