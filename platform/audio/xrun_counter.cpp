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
// until the last xruns are told.
struct XrunCounter::Tally {
  explicit Tally(std::string name) : outputName(std::move(name)) {}

  // Main thread. Milliseconds until the next line is due: 0 now, -1 with
  // nothing to tell.
  gint untilLine() const {
    if (untold.load(std::memory_order_relaxed) == 0) return -1;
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
      *timeout = tallyOf(source).untilLine();
      return *timeout == 0 ? TRUE : FALSE;
    },
    [](GSource* source) { return tallyOf(source).untilLine() == 0 ? TRUE : FALSE; },
    [](GSource* source, GSourceFunc, gpointer) {
      XrunCounter::Tally& tally = tallyOf(source);
      tally.tell();
      return tally.ended.load() && tally.untold.load(std::memory_order_relaxed) == 0 ? G_SOURCE_REMOVE
                                                                                     : G_SOURCE_CONTINUE;
    },
    [](GSource* source) { delete &tallyOf(source); },
    nullptr,
    nullptr,
};

}  // namespace

XrunCounter::XrunCounter(std::string outputName)
    : source_(g_source_new(&tallySourceFuncs, sizeof(TallySource))), tally_(new Tally(std::move(outputName))) {
  reinterpret_cast<TallySource*>(source_.get())->tally = tally_;
  g_source_attach(source_.get(), tally_->context);
}

XrunCounter::~XrunCounter() {
  tally_->ended.store(true);
  // Nobody counts any more: with nothing left to tell, the source goes now.
  if (tally_->untold.load(std::memory_order_relaxed) == 0) g_source_destroy(source_.get());
}

void XrunCounter::count() noexcept {
  if (tally_->untold.fetch_add(1, std::memory_order_relaxed) == 0) g_main_context_wakeup(tally_->context);
}

}  // namespace tonewhirl
