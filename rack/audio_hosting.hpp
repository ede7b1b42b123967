// SPDX-License-Identifier: ISC
// The narrow audio hosting interface that the rack and the dispatcher are
// written against. The platform layer (platform/lv2, platform/audio)
// implements it; tests put fakes in its place.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rack/editor_hosting.hpp"
#include "rack/peak_meter.hpp"
#include "rack/render_observer.hpp"
#include "rack/state_dictionary.hpp"

namespace tonewhirl {

// The most frames an engine asks a unit to render at once.
inline constexpr std::uint32_t kMaxRenderFrames = 4096;

// One installed instrument as the registry reports it.
struct CatalogueEntry {
  std::string name;      // display name, "Maker: Plugin name" or the plug-in name
  std::string identity;  // what the backend needs to instantiate it (an LV2 URI)
};

// An instantiated instrument. Main thread unless a function says otherwise.
class InstrumentUnit {
 public:
  virtual ~InstrumentUnit() = default;

  using RenderStage = tonewhirl::RenderStage;
  // Called on the render thread around each render.
  using RenderObserver = tonewhirl::RenderObserver;

  // Whether the instrument takes MIDI at all.
  virtual bool takesMidi() const = 0;
  // Render thread, from a pre-render observer: deliver up to three bytes at
  // frameOffset of the render about to run.
  virtual void sendMidi_rt(std::uint32_t frameOffset, const std::uint8_t* bytes, std::uint8_t length) = 0;

  virtual std::int64_t addRenderObserver(RenderObserver observer) = 0;
  virtual void removeRenderObserver(std::int64_t token) = 0;

  // The instrument's state in the two forms an instrument may offer: the
  // state meant for saving in a document, and its full state. Nothing for a
  // form it doesn't offer.
  virtual std::optional<StateDictionary> documentState() = 0;
  virtual std::optional<StateDictionary> fullState() = 0;
  // Puts the instrument into a state of that form. Throws, with a text for
  // the user, when the state can't be taken; the instrument then keeps the
  // state it had.
  virtual void setDocumentState(const StateDictionary& state) = 0;
  virtual void setFullState(const StateDictionary& state) = 0;

  // This instrument made again to render at sampleRate, holding this one's
  // state; nothing when it renders at that rate already. Only while no
  // engine renders it. Throws std::runtime_error whose text tells a user why
  // it couldn't be made.
  virtual std::unique_ptr<InstrumentUnit> remadeFor(double sampleRate) = 0;

  // Asks for the instrument's editor: completion runs once, on any thread,
  // with the editor, or with none when it has no editor.
  using EditorCompletion = std::function<void(std::unique_ptr<EditorView> editor)>;
  virtual void requestEditor(EditorCompletion completion) = 0;

  // Any thread: 1 for an instrument with one output channel, else 2.
  virtual std::uint32_t outputChannels() const { return 2; }
  // Render thread: one render of frames (at most kMaxRenderFrames) into two
  // channels, the render observers called before and after. hostTime is the
  // cycle's host time. A one-channel instrument fills both, or left alone
  // when right is null.
  virtual void render_rt(std::uint64_t hostTime, std::uint32_t frames, float* left, float* right) = 0;
};

// Thrown by AudioEngine::start; what() is the full description.
class EngineStartError : public std::exception {
 public:
  EngineStartError(std::string userText, std::string fullDescription)
      : userText_(std::move(userText)), fullDescription_(std::move(fullDescription)) {}
  const char* what() const noexcept override { return fullDescription_.c_str(); }
  // The short text meant for users.
  const std::string& userText() const { return userText_; }

 private:
  std::string userText_;
  std::string fullDescription_;
};

// Engine graph: instrument node -> main mixer (volume) -> output node.
// Built from scratch for every rebuild. Main thread.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  virtual void attach(InstrumentUnit& unit) = 0;
  virtual void detach(InstrumentUnit& unit) = 0;
  virtual bool isAttached(const InstrumentUnit& unit) const = 0;
  // channelFormatRate absent: the engine chooses the format.
  virtual void connectToMainMixer(InstrumentUnit& unit, std::optional<double> formatSampleRate) = 0;
  // Whether a standard two-channel format exists at this rate.
  virtual bool canMakeStandardFormat(double sampleRate) const = 0;
  virtual void setMainMixerVolume(float volume) = 0;
  virtual double outputSampleRate() const = 0;

  // Output devices, as numbers the engine gives them; nothing when they
  // can't be listed. Playing on the default output needs none of them.
  virtual std::optional<std::vector<std::uint32_t>> outputDeviceNumbers() = 0;
  virtual std::optional<std::string> outputDeviceUID(std::uint32_t device) const = 0;
  virtual std::optional<std::string> outputDeviceName(std::uint32_t device) const = 0;
  // Plays on that device instead of the default output. Throws
  // std::runtime_error whose text says why not.
  virtual void setOutputDevice(std::uint32_t device) = 0;
  // Reports a configuration change when a device with this UID appears, so
  // that a device that has gone is played on again once it is back.
  virtual void watchForOutputDevice(const std::string& uid) = 0;
  // The output node's channel count; nothing when it has no output unit.
  virtual std::optional<std::uint32_t> outputChannelCount() const = 0;
  // Entry i is the source channel device channel i plays: 0 left, 1 right,
  // -1 none. Returns 0, or a non-zero status when the map is refused.
  virtual int setOutputChannelMap(const std::vector<std::int32_t>& map) = 0;
  virtual double outputPresentationLatencySeconds() const = 0;
  // The meter gets the peak of each block of bufferFrames frames of the
  // instrument's output: the largest magnitude among its samples on every
  // channel, NaNs passed over. It is recorded on the render thread, and the
  // block begun when the tap goes is recorded too.
  virtual void installTap(InstrumentUnit& unit, std::uint32_t bufferFrames, std::shared_ptr<PeakMeter> meter) = 0;
  virtual void removeTap(InstrumentUnit& unit) = 0;
  virtual void prepare() = 0;
  virtual void start() = 0;  // throws EngineStartError
  // Waits for the render under way; one that never ends is told as a stall
  // (onRenderStall) instead, and the engine is left as it is.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // The handler runs on the main thread; the returned handle unregisters it.
  virtual std::int64_t observeConfigurationChange(std::function<void()> handler) = 0;
  virtual void removeConfigurationObserver(std::int64_t handle) = 0;
  // The handler runs on the main thread when the output's latency changed
  // while playing, for as long as the engine lives. An engine whose latency
  // is fixed never calls it.
  virtual void onLatencyChange(std::function<void()> /*handler*/) {}  // NOLINT(performance-unnecessary-value-param)
  // The handler runs on the main thread, once, when a render has not
  // returned for far longer than any cycle may take (an instrument stuck in
  // its run()). The engine can't be stopped after that: its render thread
  // never comes back. An engine that can't tell never calls it.
  virtual void onRenderStall(std::function<void()> /*handler*/) {}  // NOLINT(performance-unnecessary-value-param)
};

// The process's audio host: registry, instantiation and engines.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every installed instrument, in the registry's own order. Any thread.
  virtual std::vector<CatalogueEntry> findInstruments() = 0;

  // Starts creating the instrument; completion runs once, on any thread,
  // with a unit, or an error, or neither.
  using InstantiationCompletion = std::function<void(std::unique_ptr<InstrumentUnit> unit, std::exception_ptr error)>;
  virtual void instantiate(const CatalogueEntry& entry, InstantiationCompletion completion) = 0;

  // Main thread.
  virtual std::unique_ptr<AudioEngine> createEngine() = 0;
};

}  // namespace tonewhirl
