// SPDX-License-Identifier: ISC
#include "rack/instrument_rack.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/clock/host_clock.hpp"
#include "platform/crash/crash_report.hpp"
#include "platform/text/unicode_text.hpp"
#include "rack/midi_entry.hpp"
#include "rack/rack_error.hpp"
#include "rack/rack_log.hpp"

namespace tonewhirl {

// Plays one instrument through an engine that is thrown away and built anew when the instrument,
// the output or its configuration changes. rebuildAndStart() does this: it tears the old engine
// down, routes the output, fits the instrument to the rate, connects MIDI and the meter, and
// starts. MIDI passes through a shared queue that a render observer empties on the render thread,
// while atomics carry the timing between the threads. The instrument may be replaced only after
// tearDownEngine(), because the engine and the observer refer to it.
std::string makeRackInstance() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(sinceEpoch).count();
  // The fraction is cut off: process 1234 at 5.6789 seconds gives "1234.5678".
  const auto millis = static_cast<std::uint64_t>(seconds * 1000.0);
  return std::to_string(getpid()) + "." + std::to_string(millis);
}

namespace {

float clampedLevel(double level) {
  // Written as a negation so that a NaN level, for which every comparison is false, gives silence.
  if (!(level > 0)) return 0;
  if (level > 1) return 1;
  return static_cast<float>(level);
}

// Rounded half away from zero and held inside the signed 64-bit range; a
// lead that is not a number falls back to the latency alone.
std::int64_t leadTicksFor(double latencySeconds, double offsetSeconds) {
  // The offset shortens the lead: a latency of 0.020 s and an offset of 0.005 s give the ticks of
  // 0.015 s. An offset greater than the latency makes the lead negative.
  double ticks = std::round((latencySeconds - offsetSeconds) * ticksPerSecond);
  if (std::isnan(ticks)) ticks = std::round(latencySeconds * ticksPerSecond);
  // Converting a double outside the integer's range is undefined, so the clamp has to come before
  // the cast. 2^63 itself would already be too large.
  constexpr double kLimit = 9.2233720368547748e18;  // largest double below 2^63
  return static_cast<std::int64_t>(std::clamp(ticks, -kLimit, kLimit));
}

}  // namespace

std::optional<double> peakDecibels(float peak) {
  // Peaks up to 1e-5, which is -100 dB, count as silence and give nothing, as does NaN. This also
  // keeps zero away from the logarithm. A peak of 0.5 gives about -6.02.
  if (!(peak > 1e-5f)) return std::nullopt;
  return 20.0 * std::log10(static_cast<double>(peak));
}

// Absent bytes become zero and bytes after the third are dropped. The two bytes C0 05 become
// status C0, data1 5, data2 0 and length 2; five bytes keep their first three, with length 3.
MIDIScheduleQueue::Event scheduleEvent(const SoundHostEvent& event) {
  const std::size_t n = event.bytes.size();
  return MIDIScheduleQueue::Event{
      .hostTime = event.hostTime,
      .status = n >= 1 ? event.bytes[0] : std::uint8_t{0},
      .data1 = n >= 2 ? event.bytes[1] : std::uint8_t{0},
      .data2 = n >= 3 ? event.bytes[2] : std::uint8_t{0},
      .length = static_cast<std::uint8_t>(std::min<std::size_t>(n, 3)),
  };
}

// Builds 176 messages: three controllers on each of the 16 channels, then 128 note-offs on the
// first channel. Controller 64 at value 0 lifts the sustain pedal, 120 is all sound off and 123
// all notes off. The explicit note-offs are for instruments that ignore those controllers.
std::vector<MIDIScheduleQueue::Event> panicBatch() {
  std::vector<MIDIScheduleQueue::Event> batch;
  batch.reserve(16 * 3 + 128);
  for (int status = 0xB0; status <= 0xBF; ++status) {
    for (std::uint8_t controller : {64, 120, 123}) {
      batch.push_back({0, static_cast<std::uint8_t>(status), controller, 0, 3});
    }
  }
  for (int note = 0; note <= 127; ++note) batch.push_back({0, 0x80, static_cast<std::uint8_t>(note), 0, 3});
  return batch;
}

InstrumentRack::InstrumentRack(AudioHost& host, const StateArchiver& archiver, MainQueue& mainQueue,
                               WindowSystem& windows, RackFigures figures)
    : host_(host),
      archiver_(archiver),
      mainQueue_(mainQueue),
      windows_(windows),
      self_(std::make_shared<InstrumentRack*>(this)),
      queue_(std::make_shared<MIDIScheduleQueue>(MIDIScheduleQueue::kDefaultCapacity, tellMidiRefusals,
                                                 figures.midiCounters)),
      instance_(makeRackInstance()),
      timing_(std::move(figures.timing)),
      meter_(std::move(figures.meter)),
      midiEntry_(mainQueue) {
  publishStatus();
}

// Publishes first, so that the engine's present state is in what is read back.
SoundHostStatus InstrumentRack::status() {
  publishStatus();
  return publishedStatus();
}

// Gathers the fields that need the engine or the unit. Latency, buffer size, peak and MIDI counts
// are not set here; publishedStatus() adds them when it is read, so onPublish_ gets a status
// without them.
void InstrumentRack::publishStatus() {
  SoundHostStatus s;
  s.instance = instance_;
  s.loaded = unit_ != nullptr;
  s.pluginName = pluginName_;
  s.running = engine_ && engine_->isRunning();
  s.deviceName = deviceName_;
  s.sampleRate = engine_ ? engine_->outputSampleRate() : 0;
  s.problem = problem_;
  published_.publish(s);
  if (onPublish_) onPublish_(s);
}

// Completes the last published status with live figures from the atomics, the meter and the queue.
// It doesn't touch the engine or the unit, so a change there shows only after the next
// publishStatus().
SoundHostStatus InstrumentRack::publishedStatus() {
  SoundHostStatus s = published_.read();
  s.latencyMilliseconds = timing_->latencySeconds.load(std::memory_order_relaxed) * 1000;
  s.bufferFrames = timing_->bufferFrames.load(std::memory_order_relaxed);
  s.peakDecibels = peakDecibels(meter_->takePeak());
  s.midiReceived = queue_->received();
  s.midiPlayed = queue_->delivered();
  return s;
}

// Level and offset take effect on the running engine. Only another device or channel pair needs a
// rebuild, which interrupts the sound, so the old values are kept for comparison before config_ is
// overwritten.
void InstrumentRack::applyConfig(const SoundHostConfig& config) {
  const auto previousDevice = config_.outputDeviceUID;
  const auto previousChannel = config_.outputChannel;
  config_ = config;
  if (engine_) engine_->setMainMixerVolume(clampedLevel(config_.level));
  refreshTiming();
  // Plain string comparison: a device UID is an identifier, not prose.
  if (previousDevice != config_.outputDeviceUID || previousChannel != config_.outputChannel) rebuildAndStart();
  publishStatus();
}

std::unique_ptr<Instantiation> InstrumentRack::instantiate(const CatalogueEntry& entry, std::function<void()> onDone) {
  return std::make_unique<Instantiation>(host_, entry, std::move(onDone));
}

void InstrumentRack::load(std::unique_ptr<MadeInstrument> made, const std::string& name,
                          const SoundHostConfig& config) {
  // The cast is unchecked: made has to come from this rack's instantiate(), whose host-made
  // instruments are MadeUnits.
  loadUnit(std::move(static_cast<MadeUnit&>(*made).unit), name, config);
}

void InstrumentRack::loadUnit(std::unique_ptr<InstrumentUnit> unit, const std::string& name,
                              const SoundHostConfig& config) {
  // Takes the old engine down before its instrument is replaced. It also clears the name and the
  // problem, so both are set after it.
  unload();
  config_ = config;
  replaceUnit(std::move(unit));
  pluginName_ = name;
  problem_.reset();
  rackLog().log(LogLevel::standard, "loaded %s", name.c_str());
  setCrashSubject(name);
  // Comes after the name is set, because the problems it may report are worded with that name.
  rebuildAndStart();
  publishStatus();
}

// Works with nothing loaded too. The engine goes before the instrument it renders, and the log
// line is written while the name is still known. Clearing the queue keeps events meant for this
// instrument from reaching the next one.
void InstrumentRack::unload() {
  tearDownEngine();
  if (unit_) rackLog().log(LogLevel::standard, "unloaded %s", pluginName_ ? pluginName_->c_str() : "plugin");
  setCrashSubject("");
  replaceUnit(nullptr);
  pluginName_.reset();
  deviceName_.reset();
  problem_.reset();
  queue_->clear();
  publishStatus();
}

// Its render thread is lost inside the instrument: nothing can stop the
// engine or free the instrument, so the process ends instead of waiting.
void InstrumentRack::endIfRenderStalled() {
  if (!renderStalled_) return;
  rackLog().log(LogLevel::fault, "%s stopped responding — the sound host stops",
                pluginName_.value_or("The plugin").c_str());
  // _Exit runs no destructors or exit handlers and needn't write out stdio buffers, so these are
  // flushed by hand to keep the last log line.
  std::fflush(nullptr);
  std::_Exit(kStalledExitStatus);
}

// Undoes rebuildAndStart(), and does nothing when there is no engine. Observers and the tap go
// first, then the engine is stopped, and only then is the instrument detached, so that no render
// is using it. Afterwards the instrument may be replaced or made again.
void InstrumentRack::tearDownEngine() {
  endIfRenderStalled();
  if (configObserver_ && engine_) engine_->removeConfigurationObserver(*configObserver_);
  configObserver_.reset();
  if (observerToken_ && unit_) unit_->removeRenderObserver(*observerToken_);
  observerToken_.reset();
  if (engine_ && unit_ && engine_->isAttached(*unit_)) engine_->removeTap(*unit_);
  if (engine_) {
    engine_->stop();
    endIfRenderStalled();  // a render stuck since the last look
    if (unit_ && engine_->isAttached(*unit_)) engine_->detach(*unit_);
  }
  engine_.reset();
}

// With no instrument loaded this only tears down. problem_ holds a single message, cleared before
// the first step that may set it, so a later failure replaces an earlier one: a failed start hides
// a missing device.
void InstrumentRack::rebuildAndStart() {
  tearDownEngine();
  if (!unit_) return;
  std::unique_ptr<AudioEngine> engine = host_.createEngine();
  problem_.reset();
  deviceName_ = routeOutput(*engine, config_.outputDeviceUID);
  mapOutputChannels(*engine);
  // Read after routing, since choosing another device can change the rate. A rate of zero or less
  // isn't usable and gives way to the fallback.
  const double outputRate = engine->outputSampleRate();
  const double rate = outputRate > 0 ? outputRate : kFallbackSampleRate;
  // May put another instrument in unit_, so it has to run before attach, connectMidi and
  // installTap take a reference to it.
  remakeUnitFor(rate);
  engine->attach(*unit_);
  const std::optional<double> formatRate =
      engine->canMakeStandardFormat(rate) ? std::optional<double>(rate) : std::nullopt;
  engine->connectToMainMixer(*unit_, formatRate);
  engine->setMainMixerVolume(clampedLevel(config_.level));
  connectMidi(*unit_, formatRate.value_or(kFallbackSampleRate));
  engine->installTap(*unit_, kMeterTapFrames, meter_);
  engine->prepare();
  try {
    // A failed start isn't fatal: the engine is kept, the status shows it as not running, and a
    // later configuration change can still bring about a new attempt.
    engine->start();
  } catch (const EngineStartError& e) {
    problem_ = "The output wouldn't start: " + e.userText();
    rackLog().log(LogLevel::error, "engine start failed: %s", e.what());
  }
  // Stored before refreshTiming(), which reads the latency from engine_ and would otherwise take
  // it as zero.
  engine_ = std::move(engine);
  refreshTiming();
  configObserver_ = engine_->observeConfigurationChange([this] { outputConfigurationChanged(); });
  engine_->onLatencyChange([this] { refreshTiming(); });
  engine_->onRenderStall([this] { renderStalled(); });
  publishStatus();
}

// Only records and publishes the stall. The process ends at the next tearDownEngine(), that is
// when something is loaded, unloaded or rebuilt.
void InstrumentRack::renderStalled() {
  renderStalled_ = true;
  const std::string name = pluginName_.value_or("The plugin");
  problem_ = name + " stopped responding.";
  rackLog().log(LogLevel::error, "%s stopped responding", name.c_str());
  publishStatus();
}

// An instrument made for another rate would play out of tune.
void InstrumentRack::remakeUnitFor(double sampleRate) {
  const std::string name = pluginName_.value_or("The plugin");
  try {
    std::unique_ptr<InstrumentUnit> remade = unit_->remadeFor(sampleRate);
    // Nothing returned means the instrument already renders at this rate. When remadeFor() throws,
    // unit_ is untouched and the old instrument goes on playing.
    if (!remade) return;
    // An open editor edits the old instrument: it opens again on the new one.
    const bool editorShown = editorWindow_ != nullptr;
    // Closes the editor, which is why editorShown has to be read before it.
    replaceUnit(std::move(remade));
    rackLog().log(LogLevel::standard, "made %s again at %.0f Hz", name.c_str(), sampleRate);
    if (editorShown) showEditor();
  } catch (const std::exception& e) {
    problem_ = name + " couldn't be made again at " + std::to_string(std::lround(sampleRate)) +
               " Hz, so it plays out of tune: " + e.what();
    rackLog().log(LogLevel::error, "couldn't make %s again at %.0f Hz: %s", name.c_str(), sampleRate, e.what());
  }
}

// Without an engine the latency counts as zero, leaving only the offset in the lead. Relaxed order
// is enough because each reader uses one value on its own: the render observer the lead, the
// status the latency.
void InstrumentRack::refreshTiming() {
  const double latency = engine_ ? engine_->outputPresentationLatencySeconds() : 0;
  timing_->latencySeconds.store(latency, std::memory_order_relaxed);
  timing_->leadTicks.store(leadTicksFor(latency, config_.offsetSeconds), std::memory_order_relaxed);
}

// Returns the first device whose UID matches, passing over devices that have none. A list that
// can't be had and a UID that isn't in it give the same empty result.
std::optional<std::uint32_t> findOutputDevice(AudioEngine& engine, const std::string& uid) {
  const std::optional<std::vector<std::uint32_t>> devices = engine.outputDeviceNumbers();
  if (!devices) return std::nullopt;
  for (const std::uint32_t device : *devices) {
    const std::optional<std::string> candidate = engine.outputDeviceUID(device);
    if (candidate && canonicallyEqual(*candidate, uid)) return device;
  }
  return std::nullopt;
}

std::optional<std::string> audioObjectName(AudioEngine& engine, std::uint32_t device) {
  return engine.outputDeviceName(device);
}

// Returns the name of the chosen device. When the default output plays, because none was asked for
// or the chosen one failed, it returns nothing; in the case of a failure problem_ says why.
std::optional<std::string> InstrumentRack::routeOutput(AudioEngine& engine, const std::optional<std::string>& uid) {
  if (!uid) return std::nullopt;
  const std::optional<std::uint32_t> device = findOutputDevice(engine, *uid);
  if (!device) {
    // Once the device is back, the engine reports a configuration change, and the rebuild that
    // follows looks it up again.
    engine.watchForOutputDevice(*uid);
    problem_ = "That output has gone; playing on the default one.";
    return std::nullopt;
  }
  try {
    engine.setOutputDevice(*device);
  } catch (const std::exception& e) {
    problem_ = std::string("Couldn't use that output (") + e.what() + "); playing on the default one.";
    return std::nullopt;
  }
  return audioObjectName(engine, *device);
}

void InstrumentRack::mapOutputChannels(AudioEngine& engine) {
  if (!config_.outputChannel) return;
  const std::optional<std::uint32_t> channels = engine.outputChannelCount();
  if (!channels) return;
  const std::int64_t count = *channels;
  // A device of one pair at most plays the sound on it, whatever was asked.
  if (count < 3) return;
  const std::int64_t first = *config_.outputChannel;
  // A pair that doesn't start on a channel of the device (negative, or so
  // large that the next channel can't be counted) is one it doesn't have.
  if (first < 0 || first >= count - 1) {
    problem_ = "That output only has " + std::to_string(count) + " channels; playing on the first pair.";
    return;
  }
  // Channels outside the pair stay at -1 and are silent. With 8 channels and first 2, the map is
  // -1, -1, 0, 1, -1, -1, -1, -1.
  std::vector<std::int32_t> map(static_cast<std::size_t>(count), -1);
  map[static_cast<std::size_t>(first)] = 0;
  map[static_cast<std::size_t>(first) + 1] = 1;
  if (const int status = engine.setOutputChannelMap(map); status != 0) {
    problem_ = "Couldn't put the sound on that pair (" + std::to_string(status) + ").";
  }
}

// Every notice rebuilds once, half a second later: nothing is merged or
// cancelled, and the rebuild works on whatever the rack holds by then.
void InstrumentRack::outputConfigurationChanged() {
  rackLog().log(LogLevel::standard, "output configuration changed — rebuilding");
  // The engine may have stopped or changed its rate on its own.
  publishStatus();
  // The rack may be gone when the delay is up, so the task holds only a weak pointer and does
  // nothing if that no longer leads to a rack.
  mainQueue_.after(kRebuildDelay, [weak = std::weak_ptr<InstrumentRack*>(self_)] {
    const std::shared_ptr<InstrumentRack*> rack = weak.lock();
    if (rack && *rack) (*rack)->rebuildAndStart();
  });
}

void InstrumentRack::connectMidi(InstrumentUnit& unit, double sampleRate) {
  // An instrument without MIDI still gets built into the engine; observerToken_ stays empty, so
  // teardown has no observer to remove.
  if (!unit.takesMidi()) {
    problem_ = (pluginName_ ? *pluginName_ : std::string("The plugin")) + " doesn't take MIDI.";
    return;
  }
  // The observer shares ownership of the queue and the timing but holds the instrument by plain
  // reference, so it must be removed before that instrument is destroyed. tearDownEngine() sees to
  // that.
  observerToken_ =
      unit.addRenderObserver([queue = queue_, timing = timing_, sampleRate, &unit](
                                 InstrumentUnit::RenderStage stage, std::uint64_t hostTime, std::uint32_t frames) {
        // The observer is called before and after each render. Events have to reach the instrument
        // before it, and collecting at both stages would empty the queue twice per cycle.
        if (stage != InstrumentUnit::RenderStage::preRender) return;
        // Stored only when it changes: the status reads it from another processor.
        if (timing->bufferFrames.load(std::memory_order_relaxed) != frames) {
          timing->bufferFrames.store(frames, std::memory_order_relaxed);
        }
        const std::int64_t lead = timing->leadTicks.load(std::memory_order_relaxed);
        // The lead is read afresh in each cycle, so a new offset or latency takes effect without a
        // rebuild. Each event comes back with the frame of this render at which it is due.
        const auto due = queue->collectDue_rt(hostTime, lead, ticksPerSecond, sampleRate, frames);
        if (!due) return;
        for (const MIDIScheduleQueue::DueEvent& d : *due) {
          const std::uint8_t bytes[3] = {d.event.status, d.event.data1, d.event.data2};
          unit.sendMidi_rt(static_cast<std::uint32_t>(d.frame), bytes, d.event.length);
        }
      });
}

void InstrumentRack::enqueueMidi(const std::vector<SoundHostEvent>& events) { enqueueMidi(midiEntry_.batchOf(events)); }

// What the queue held back of a flood that then stopped is told from the
// main loop once its interval is up.
void InstrumentRack::enqueueMidi(std::span<const MIDIScheduleQueue::Event> batch) {
  // The callback holds the queue rather than the rack, so it can still run when the rack has gone.
  tellLaterOnMainQueue(mainQueue_, queue_->push(batch), [queue = queue_] { return queue->tellRefusals(); });
}

void InstrumentRack::panic() {
  // Cleared first, so that notes still waiting don't start after the batch has silenced
  // everything. The batch is built once, on the first panic.
  queue_->clear();
  static const std::vector<MIDIScheduleQueue::Event> batch = panicBatch();
  queue_->push(batch);
}

std::size_t InstrumentRack::archivedSize(const StateDictionary& state) const {
  try {
    return archiver_.archive(state).size();
  } catch (const std::exception&) {
    return 0;  // a form that can't be archived loses the comparison
  }
}

// Saves whichever form archives larger, the document form on a tie, and marks which it was for
// restoreState(). Sizes of 900 for document and 400 for full choose document; 300 and 5000 choose
// full. Size 0 means a form that is absent or can't be archived, and if both are 0 this throws.
std::vector<std::uint8_t> InstrumentRack::captureState() {
  if (!unit_) throw RackError("Nothing is loaded.");
  const std::optional<StateDictionary> document = unit_->documentState();
  const std::optional<StateDictionary> full = unit_->fullState();
  const std::size_t documentSize = document ? archivedSize(*document) : 0;
  const std::size_t fullSize = full ? archivedSize(*full) : 0;

  StateDictionary chosen;
  if (document && documentSize >= fullSize && documentSize > 0) {
    chosen = *document;
    chosen[kDocumentStateMarker] = true;
  } else if (full && fullSize > 0) {
    chosen = *full;
    chosen[kDocumentStateMarker] = false;
  } else {
    throw RackError(pluginName_ ? *pluginName_ + " returned no state." : "The plugin returned no state.");
  }
  return archiver_.archive(chosen);
}

void InstrumentRack::restoreState(const std::vector<std::uint8_t>& bytes) {
  if (!unit_) throw RackError("Nothing is loaded.");
  std::optional<StateDictionary> state = archiver_.unarchiveDictionary(bytes);
  if (!state) throw RackError("That sound couldn't be read.");
  // Taken out of the dictionary, so that the instrument gets its state without the rack's own
  // entry. A missing marker, or one that isn't true, means full state.
  const auto marker = state->extract(kDocumentStateMarker);
  const bool isDocument = marker && marker.mapped() == StateValue(true);
  if (isDocument) {
    unit_->setDocumentState(*state);
  } else {
    unit_->setFullState(*state);
  }
  rackLog().log(LogLevel::standard, "restored %ld bytes via %s state", static_cast<long>(bytes.size()),
                isDocument ? "document" : "full");
}

// Closes the editor while the instrument it edits still exists, since the assignment destroys the
// old one. The caller must have torn the engine down. The generation goes up for an empty unit
// too, so its number differs after every replacement.
void InstrumentRack::replaceUnit(std::unique_ptr<InstrumentUnit> unit) {
  closeEditor();
  unit_ = std::move(unit);
  ++unitGeneration_;
}

}  // namespace tonewhirl
