// SPDX-License-Identifier: ISC
#include "platform/audio/xrun_counter.hpp"

#include <atomic>
#include <cstdint>

#include "platform/clock/host_clock.hpp"
#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

constexpr std::uint64_t kLineIntervalNs = 1'000'000'000;

const LogChannel& audioLog() {
  static const LogChannel channel("audio");
  return channel;
}

}  // namespace

// Lives as long as the source that tells it, which may outlive the counter
// until the last xruns are told. Only the main thread ends the source, so
// that nothing frees it while its own calls read it.
struct XrunCounter::Tally {
  explicit Tally(std::string name) : outputName(std::move(name)) {}

  // Main thread. Milliseconds until the source is due: 0 now, -1 with
  // nothing to tell and a counter still counting.
  gint untilDue() const {
    if (untold.load(std::memory_order_relaxed) == 0) return ended.load(std::memory_order_acquire) ? 0 : -1;
    const std::uint64_t due = lastLine + kLineIntervalNs;
    const std::uint64_t now = hostTimeNow();
    return now >= due ? 0 : static_cast<gint>((due - now + 999'999) / 1'000'000);
  }

  // Main thread, once a line is due.
  void tell() {
    const std::uint64_t now = hostTimeNow();
    const std::int64_t n = untold.exchange(0, std::memory_order_relaxed);
    audioLog().log(LogLevel::error, "%lld xrun%s on the %s output in the last %.1f s", static_cast<long long>(n),
                   n == 1 ? "" : "s", outputName.c_str(), static_cast<double>(now - lastLine) / 1e9);
    lastLine = now;
  }

  const std::string outputName;
  GMainContext* const context = g_main_context_default();
  std::atomic<std::int64_t> untold{0};
  std::atomic<bool> ended{false};
  std::uint64_t lastLine = hostTimeNow();  // or the start
};

namespace {

// A source that sleeps while there is nothing to tell and is due a second
// after the line before.
struct TallySource {
  GSource base;
  XrunCounter::Tally* tally;
};

XrunCounter::Tally& tallyOf(GSource* source) { return *reinterpret_cast<TallySource*>(source)->tally; }

GSourceFuncs tallySourceFuncs = {
    [](GSource* source, gint* timeout) {
      *timeout = tallyOf(source).untilDue();
      return *timeout == 0 ? TRUE : FALSE;
    },
    [](GSource* source) { return tallyOf(source).untilDue() == 0 ? TRUE : FALSE; },
    [](GSource* source, GSourceFunc, gpointer) {
      XrunCounter::Tally& tally = tallyOf(source);
      if (tally.untold.load(std::memory_order_relaxed) > 0) tally.tell();
      return tally.ended.load(std::memory_order_acquire) && tally.untold.load(std::memory_order_relaxed) == 0
                 ? G_SOURCE_REMOVE
                 : G_SOURCE_CONTINUE;
    },
    [](GSource* source) { delete &tallyOf(source); },
    nullptr,
    nullptr,
};

}  // namespace

XrunCounter::XrunCounter(std::string outputName) : tally_(new Tally(std::move(outputName))) {
  GSource* source = g_source_new(&tallySourceFuncs, sizeof(TallySource));
  reinterpret_cast<TallySource*>(source)->tally = tally_;
  // The context holds the only reference: the source goes with its last line.
  g_source_attach(source, tally_->context);
  g_source_unref(source);
}

XrunCounter::~XrunCounter() {
  GMainContext* const context = tally_->context;
  // The main loop may end the source and the tally from here on.
  tally_->ended.store(true, std::memory_order_release);
  g_main_context_wakeup(context);
}

void XrunCounter::count() noexcept {
  if (tally_->untold.fetch_add(1, std::memory_order_relaxed) == 0) g_main_context_wakeup(tally_->context);
}

}  // namespace tonewhirl
