// SPDX-License-Identifier: ISC
#include "platform/isolation/supervised_rack.hpp"

#include <cmath>
#include <condition_variable>

#include "platform/clock/host_clock.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "rack/rack_error.hpp"
#include "rack/rack_log.hpp"

namespace tonewhirl {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);

struct MadeProcess final : MadeInstrument {
  MadeProcess(CatalogueEntry what, std::unique_ptr<InstrumentProcess> made)
      : entry(std::move(what)), process(std::move(made)) {}
  CatalogueEntry entry;
  std::unique_ptr<InstrumentProcess> process;
};

// A process being made for a start: the main thread's alone.
struct PendingMake {
  Instantiation::Completion done;
  std::unique_ptr<InstrumentProcess> process;
};

// Told once, from the process's reader thread, whether it made the instrument.
class MadeSignal {
 public:
  void tell(std::optional<std::string> failure) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (told_) return;
      told_ = true;
      failure_ = std::move(failure);
    }
    wake_.notify_all();
  }
  // Nothing when it failed or didn't tell in time; the reason then in failure.
  bool wait(std::chrono::steady_clock::time_point deadline, std::string& failure) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!wake_.wait_until(guard, deadline, [this] { return told_; })) {
      failure = "It took more than a minute to start.";
      return false;
    }
    if (failure_) failure = *failure_;
    return !failure_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool told_ = false;
  std::optional<std::string> failure_;
};

const char* kCrashedWhileMade = "It crashed while it was being made.";

// What a process wrote for the status, kept to what a status can show.
double sane(double value, double high) { return std::isfinite(value) && value >= 0 && value <= high ? value : 0; }
std::int64_t sane(std::int64_t value, std::int64_t high) { return value >= 0 && value <= high ? value : 0; }

}  // namespace

SupervisedRack::SupervisedRack(Options options, MainQueue& mainQueue)
    : options_(std::move(options)),
      mainQueue_(mainQueue),
      instance_(makeRackInstance()),
      midiEntry_(mainQueue),
      self_(std::make_shared<SupervisedRack*>(this)) {
  publishStatus();
  try {
    spare_ = launchProcess();
  } catch (const std::exception& e) {
    rackLog().log(LogLevel::error, "couldn't start a process for instruments: %s", e.what());
  }
  renderWatch_.emplace("Tonewhirl watch", [this] { return lookAtTheRender(); });
}

SupervisedRack::~SupervisedRack() {
  renderWatch_.reset();
  *self_ = nullptr;
  uninstall();
  spare_.reset();
}

std::unique_ptr<InstrumentProcess> SupervisedRack::launchProcess() {
  const std::shared_ptr<MixRecorder> recorder = options_.recorder.lock();
  return std::make_unique<InstrumentProcess>(
      spawner_, options_.helperProgram,
      std::vector<std::string>{"--audio", audioChoiceName(options_.audio), "--service-id", options_.serviceId,
                               "--catalogue-cache", options_.catalogueCache},
      recorder ? recorder->sampleRate() : 0, InstrumentProcess::Handlers{});
}

std::unique_ptr<InstrumentProcess> SupervisedRack::startProcess(const CatalogueEntry& entry,
                                                                InstrumentProcess::Handlers handlers) {
  std::unique_ptr<InstrumentProcess> process = std::move(spare_);
  if (!process || !process->setHandlers(handlers)) {
    process = launchProcess();
    process->setHandlers(std::move(handlers));
  }
  // The rate of the output playing now: the process needs no output of its
  // own to learn it, and opens none beside the one still playing.
  process->block().instrumentRate =
      instrumentStatus_.running && instrumentStatus_.sampleRate > 0 ? instrumentStatus_.sampleRate : 0;
  SoundHostConfig make;
  make.plugin = entry.identity;
  process->post(SoundHostRequest::start(make), kRequestTimeout);
  return process;
}

std::unique_ptr<Instantiation> SupervisedRack::instantiate(const CatalogueEntry& entry, std::function<void()> onDone) {
  // Whatever the process reports is taken on the main thread, in order, so
  // that the pending process has one owner at a time.
  const auto begin = [this, entry](const Instantiation::Completion& done) -> std::function<void()> {
    auto pending = std::make_shared<PendingMake>(PendingMake{done, nullptr});
    const std::weak_ptr<PendingMake> weak = pending;
    const ProcessTag tag = std::make_shared<std::atomic<const InstrumentProcess*>>(nullptr);
    const auto finish = [weak, entry](const std::optional<std::string>& failure) {
      const std::shared_ptr<PendingMake> made = weak.lock();
      if (!made || !made->process) return false;
      const Instantiation::Completion complete = std::move(made->done);
      if (failure) {
        made->process.reset();
        complete(nullptr, std::make_exception_ptr(RackError(*failure)));
      } else {
        complete(std::make_unique<MadeProcess>(entry, std::move(made->process)), nullptr);
      }
      return true;
    };
    InstrumentProcess::Handlers handlers{
        // Once: a process that says it again and again fills nothing.
        .made =
            [this, finish, told = std::make_shared<std::atomic<bool>>(false)](std::optional<std::string> failure) {
              if (told->exchange(true)) return;
              mainQueue_.async([finish, failure = std::move(failure)] { finish(failure); });
            },
        .status = statusReports(tag),
        .ended =
            [this, finish, weakRack = std::weak_ptr<SupervisedRack*>(self_), tag](ProcessEnd end) {
              mainQueue_.async([finish, weakRack, tag, end] {
                if (finish(kCrashedWhileMade)) return;
                const auto rack = weakRack.lock();
                if (rack && *rack) (*rack)->processEnded(tag->load(), end);
              });
            },
    };
    // Started on the main thread, so that its first reports come after it
    // has its owner.
    mainQueue_.async([this, entry, pending, tag, handlers = std::move(handlers)]() mutable {
      try {
        pending->process = startProcess(entry, std::move(handlers));
        tag->store(pending->process.get());
      } catch (const std::exception&) {
        const Instantiation::Completion complete = std::move(pending->done);
        complete(nullptr, std::current_exception());
      }
    });
    // Giving up kills the process, on the main thread like everything else.
    return [this, pending] { mainQueue_.async([pending] { pending->process.reset(); }); };
  };
  return std::make_unique<Instantiation>(entry.name, begin, std::move(onDone));
}

// The statuses the tagged process tells, taken on the main thread while it
// is the live one. Only the latest waits there: a process that tells
// without end fills nothing of the service's.
std::function<void(const SoundHostStatus&)> SupervisedRack::statusReports(const ProcessTag& tag) {
  struct Latest {
    std::mutex lock;
    std::optional<SoundHostStatus> status;  // guarded by lock; set while a hand-over waits
  };
  return [this, weakRack = std::weak_ptr<SupervisedRack*>(self_), tag,
          latest = std::make_shared<Latest>()](const SoundHostStatus& status) {
    {
      std::lock_guard<std::mutex> guard(latest->lock);
      const bool waiting = latest->status.has_value();
      latest->status = status;
      if (waiting) return;
    }
    mainQueue_.async([weakRack, tag, latest] {
      std::optional<SoundHostStatus> told;
      {
        std::lock_guard<std::mutex> guard(latest->lock);
        told.swap(latest->status);
      }
      const auto rack = weakRack.lock();
      if (rack && *rack && tag->load() == (*rack)->process_.get()) {
        (*rack)->instrumentStatus_ = std::move(*told);
        (*rack)->publishStatus();
      }
    });
  };
}

void SupervisedRack::install(std::unique_ptr<InstrumentProcess> process) {
  process_ = std::move(process);
  if (const std::shared_ptr<MixRecorder> recorder = options_.recorder.lock()) {
    auto ring = std::make_unique<ByteRing>(process_->block().mix);
    recorder->recordFrom(ring.get());
    recorded_ = std::move(ring);
  }
  std::lock_guard<std::mutex> guard(liveLock_);
  live_ = process_.get();
  ring_.emplace(live_->block().midi);
}

// The process is no longer the live one: what it counted joins what the
// processes before it counted.
std::unique_ptr<InstrumentProcess> SupervisedRack::uninstall() {
  {
    std::lock_guard<std::mutex> guard(liveLock_);
    if (live_) {
      const MIDIScheduleQueue::Counters& counted = live_->block().midiCounters;
      playedBefore_ += sane(counted.delivered.load(std::memory_order_relaxed), taken_.load());
      droppedBefore_ += sane(counted.dropped.load(std::memory_order_relaxed), taken_.load());
    }
    live_ = nullptr;
    ring_.reset();
  }
  if (recorded_) {
    if (const std::shared_ptr<MixRecorder> recorder = options_.recorder.lock()) recorder->recordFrom(nullptr);
    recorded_.reset();
  }
  instrumentStatus_ = {};
  return std::move(process_);
}

SoundHostStatus SupervisedRack::status() {
  publishStatus();
  return publishedStatus();
}

void SupervisedRack::publishStatus() {
  SoundHostStatus s;
  s.instance = instance_;
  s.loaded = loaded_.has_value();
  if (loaded_) s.pluginName = name();
  s.running = instrumentStatus_.running;
  s.deviceName = instrumentStatus_.deviceName;
  s.sampleRate = instrumentStatus_.sampleRate;
  s.problem = problem_ ? problem_ : instrumentStatus_.problem;
  published_.publish(s);
}

SoundHostStatus SupervisedRack::publishedStatus() {
  SoundHostStatus s = published_.read();
  const std::int64_t taken = taken_.load();
  std::lock_guard<std::mutex> guard(liveLock_);
  std::int64_t played = playedBefore_;
  std::int64_t dropped = droppedBefore_;
  if (live_) {
    InstrumentBlock& block = live_->block();
    s.latencyMilliseconds = sane(block.timing.latencySeconds.load(std::memory_order_relaxed), 60.0) * 1000;
    s.bufferFrames = sane(block.timing.bufferFrames.load(std::memory_order_relaxed), std::int64_t{1} << 20);
    const float peak = block.meter.takePeak();
    s.peakDecibels = peakDecibels(std::isfinite(peak) ? std::min(peak, 1e6f) : 0);
    played += sane(block.midiCounters.delivered.load(std::memory_order_relaxed), taken);
    dropped += sane(block.midiCounters.dropped.load(std::memory_order_relaxed), taken);
  }
  s.midiReceived = std::max<std::int64_t>(0, taken - dropped);
  s.midiPlayed = std::min(played, s.midiReceived);
  return s;
}

SoundHostReply SupervisedRack::callInstrument(const SoundHostRequest& request, std::chrono::milliseconds timeout) {
  SoundHostReply reply = process_->call(request, timeout);
  instrumentStatus_ = reply.status;
  return reply;
}

// Runs what loaded_ holds in the live process: its configuration, then its
// last known sound.
void SupervisedRack::playLoaded() {
  try {
    callInstrument(SoundHostRequest::start(loaded_->config), kRequestTimeout);
    if (loaded_->sound) {
      const SoundHostReply restored = callInstrument(SoundHostRequest::restoreState(*loaded_->sound), kRequestTimeout);
      if (restored.error)
        rackLog().log(LogLevel::error, "couldn't give %s its sound again: %s", name().c_str(), restored.error->c_str());
    }
  } catch (const ProcessGone&) {
    // Its end is being reported; the report starts it again.
  }
  publishStatus();
}

void SupervisedRack::load(std::unique_ptr<MadeInstrument> made, const std::string& name,
                          const SoundHostConfig& config) {
  unload();
  auto& process = static_cast<MadeProcess&>(*made);
  loaded_ = Loaded{process.entry, config, std::nullopt};
  loaded_->entry.name = name;
  lastStart_ = std::chrono::steady_clock::now();
  crashesInARow_ = 0;
  install(std::move(process.process));
  playLoaded();
}

void SupervisedRack::applyConfig(const SoundHostConfig& config) {
  if (!loaded_) return;
  loaded_->config = config;
  if (process_) {
    try {
      callInstrument(SoundHostRequest::start(config), kRequestTimeout);
    } catch (const ProcessGone&) {
      // Started again with this configuration.
    }
  }
  publishStatus();
}

// Asks the process to stop, and kills it when it doesn't in time.
void SupervisedRack::endProcess() {
  std::unique_ptr<InstrumentProcess> process = uninstall();
  if (!process) return;
  process->kill(ProcessEnd::asked, /*signal=*/false);
  try {
    process->call(SoundHostRequest::stop(), kStopTimeout);
  } catch (const ProcessGone&) {
  }
  process->waitForEnd(kStopTimeout);
}

void SupervisedRack::unload() {
  endProcess();
  loaded_.reset();
  problem_.reset();
  publishStatus();
}

void SupervisedRack::enqueueMidi(const std::vector<SoundHostEvent>& events) {
  const std::vector<MIDIScheduleQueue::Event> batch = midiEntry_.batchOf(events);
  const auto count = static_cast<std::int64_t>(batch.size());
  taken_ += count;
  {
    std::lock_guard<std::mutex> guard(liveLock_);
    // Between two processes the events are received, and nothing plays them.
    if (!ring_ || ring_->writeBatch(batch)) return;
    // The process doesn't take its MIDI: stopped, or far behind.
    droppedBefore_ += count;
  }
  tellLaterOnMainQueue(mainQueue_, ringRefusals_->add(count), [teller = ringRefusals_] { return teller->tell(); });
}

void SupervisedRack::panic() {
  static const std::vector<MIDIScheduleQueue::Event> batch = panicBatch();
  taken_ += static_cast<std::int64_t>(batch.size());
  std::lock_guard<std::mutex> guard(liveLock_);
  if (ring_ && (!ring_->writeClear() || !ring_->writeBatch(batch))) {
    droppedBefore_ += static_cast<std::int64_t>(batch.size());
  }
}

std::vector<std::uint8_t> SupervisedRack::captureState() {
  if (!loaded_) throw RackError("Nothing is loaded.");
  if (!process_) throw RackError(name() + " crashed; its sound couldn't be saved.");
  std::optional<SoundHostReply> reply;
  try {
    reply = callInstrument(SoundHostRequest::captureState(), kRequestTimeout);
  } catch (const ProcessGone&) {
    throw RackError(name() + " crashed; its sound couldn't be saved.");
  }
  publishStatus();
  if (reply->error) throw RackError(*reply->error);
  if (!reply->state) throw RackError(name() + " returned no state.");
  loaded_->sound = reply->state;
  return std::move(*reply->state);
}

void SupervisedRack::restoreState(const std::vector<std::uint8_t>& bytes) {
  if (!loaded_) throw RackError("Nothing is loaded.");
  if (!process_) throw RackError(name() + " crashed while its sound was being loaded.");
  std::optional<SoundHostReply> reply;
  try {
    reply = callInstrument(SoundHostRequest::restoreState(bytes), kRequestTimeout);
  } catch (const ProcessGone&) {
    throw RackError(name() + " crashed while its sound was being loaded.");
  }
  publishStatus();
  if (reply->error) throw RackError(*reply->error);
  loaded_->sound = bytes;
}

void SupervisedRack::showEditor() {
  if (!process_) return;
  try {
    callInstrument(SoundHostRequest::showEditor(), kRequestTimeout);
  } catch (const ProcessGone&) {
  }
  publishStatus();
}

// Main thread: the live process ended without being asked to.
void SupervisedRack::processEnded(const InstrumentProcess* which, ProcessEnd end) {
  if (!process_ || which != process_.get() || end == ProcessEnd::asked) return;
  const std::string who = name();
  rackLog().log(LogLevel::error, "%s's process %s", who.c_str(), process_->howItEnded().c_str());
  const auto now = std::chrono::steady_clock::now();
  crashesInARow_ = now - lastStart_ <= kCrashLoopWindow ? crashesInARow_ + 1 : 1;
  uninstall();
  if (crashesInARow_ >= kCrashesBeforeUnload) {
    loaded_.reset();
    problem_ = who + " crashed three times in a row and was unloaded.";
    rackLog().log(LogLevel::error, "unloaded %s", who.c_str());
    publishStatus();
    return;
  }
  problem_ = end == ProcessEnd::stoppedResponding ? who + " stopped responding and was started again."
                                                  : who + " crashed and was started again.";
  startAgain(who);
}

// A fresh process for the loaded instrument, waited for here: requests
// wait meanwhile, and a status is answered from what was published.
void SupervisedRack::startAgain(const std::string& who) {
  lastStart_ = std::chrono::steady_clock::now();
  publishStatus();
  const auto signal = std::make_shared<MadeSignal>();
  const ProcessTag tag = std::make_shared<std::atomic<const InstrumentProcess*>>(nullptr);
  const std::weak_ptr<SupervisedRack*> weakRack = self_;
  InstrumentProcess::Handlers handlers{
      .made = [signal](std::optional<std::string> failure) { signal->tell(std::move(failure)); },
      .status = statusReports(tag),
      .ended =
          [this, signal, weakRack, tag](ProcessEnd end) {
            signal->tell(kCrashedWhileMade);
            mainQueue_.async([weakRack, tag, end] {
              const auto rack = weakRack.lock();
              if (rack && *rack) (*rack)->processEnded(tag->load(), end);
            });
          },
  };
  std::string failure;
  std::unique_ptr<InstrumentProcess> process;
  try {
    process = startProcess(loaded_->entry, std::move(handlers));
    tag->store(process.get());
    if (!signal->wait(std::chrono::steady_clock::now() + kInstantiationDeadline, failure)) process.reset();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!process) {
    rackLog().log(LogLevel::error, "couldn't start %s again: %s", who.c_str(), failure.c_str());
    loaded_.reset();
    problem_ = who + " crashed and couldn't be started again: " + failure;
    publishStatus();
    return;
  }
  rackLog().log(LogLevel::standard, "started %s again", who.c_str());
  install(std::move(process));
  playLoaded();
}

// The watch's thread. It looks again when a render could first pass the
// limit, as the engine's own watch does; a stuck render costs its process.
std::optional<std::chrono::nanoseconds> SupervisedRack::lookAtTheRender() {
  const auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds(kRenderStallLimit).count());
  std::lock_guard<std::mutex> guard(liveLock_);
  const std::uint64_t began = live_ ? live_->block().renderBegan.load(std::memory_order_acquire) : 0;
  const std::uint64_t now = hostTimeNow();
  // A time from the future is the process's scribble: it counts from now.
  if (began == 0 || began > now || now - began <= limit) {
    return std::chrono::nanoseconds((began != 0 && began <= now ? began : now) + limit - now) +
           std::chrono::milliseconds(1);
  }
  live_->kill(ProcessEnd::stoppedResponding);
  return std::chrono::nanoseconds(limit);
}

}  // namespace tonewhirl
