// SPDX-License-Identifier: ISC
#include "platform/audio/jack_output.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "platform/audio/jack_clock.hpp"
#include "platform/log/log.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {
namespace {

const LogChannel& jackLog() {
  static const LogChannel channel("jack");
  return channel;
}

// Our clients that are open now, for reading the server's rate without
// opening one more.
struct OpenClients {
  std::mutex lock;
  std::vector<std::pair<jack_client_t*, const std::atomic<bool>*>> clients;  // with its server-gone flag
};

OpenClients& openClients() {
  static auto* const clients = new OpenClients;  // used by outputs that outlive statics
  return *clients;
}

}  // namespace

JackOutput::JackOutput(const std::string& clientName) {
  // libjack's own messages would only repeat, on stderr, what the engine's
  // start failure tells the client.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &openStatus_);
  if (!client_) return;
  {
    std::lock_guard<std::mutex> guard(openClients().lock);
    openClients().clients.emplace_back(client_, &serverGone_);
  }
  openRate_.store(jack_get_sample_rate(client_));
  openBufferFrames_.store(jack_get_buffer_size(client_));
  ports_[0] = jack_port_register(client_, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ports_[1] = jack_port_register(client_, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client_, process, this);
  jack_on_shutdown(client_, shutdown, this);
  jack_set_sample_rate_callback(client_, sampleRateChanged, this);
  jack_set_buffer_size_callback(client_, bufferSizeChanged, this);
  jack_set_port_registration_callback(client_, portRegistered, this);
  jack_set_client_registration_callback(client_, clientRegistered, this);
  jack_set_latency_callback(client_, latencyChanged, this);
  jack_set_xrun_callback(client_, xrun, this);
}

JackOutput::~JackOutput() {
  if (!client_) return;
  {
    std::lock_guard<std::mutex> guard(openClients().lock);
    std::erase_if(openClients().clients, [this](const auto& open) { return open.first == client_; });
  }
  jack_client_close(client_);
}

std::optional<double> JackOutput::connectedServerRate() {
  std::lock_guard<std::mutex> guard(openClients().lock);
  for (const auto& [client, serverGone] : openClients().clients) {
    if (!serverGone->load()) return jack_get_sample_rate(client);
  }
  return std::nullopt;
}

double JackOutput::sampleRate() const { return client_ ? jack_get_sample_rate(client_) : 0; }

// The longest way from our ports to the device: the server works out our
// ports' latency some time after they are connected, while the ports we
// play on know theirs already. Before our client is active its ports lead
// nowhere; asking then would also wait out a cycle for the graph change
// that registering them made.
double JackOutput::latencySeconds() const {
  if (!client_ || !ports_[0] || !active_.load()) return 0;
  jack_nframes_t frames = 0;
  const auto widen = [&frames](jack_port_t* port) {
    jack_latency_range_t range{};
    jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    frames = std::max(frames, range.max);
  };
  for (jack_port_t* port : ports_) {
    widen(port);
    const char** connected = jack_port_get_connections(port);
    for (const char** name = connected; name && *name; ++name) {
      if (jack_port_t* other = jack_port_by_name(client_, *name)) widen(other);
    }
    jack_free(connected);
  }
  const double rate = sampleRate();
  return rate > 0 ? frames / rate : 0;
}

void JackOutput::start(RenderCallback render) {
  if (!client_ || serverGone_.load()) serverWatch_ = std::make_unique<JackServerWatch>([this] { notifyChange(); });
  if (!client_) {
    char description[96];
    std::snprintf(description, sizeof description, "jack_client_open failed (status 0x%x)",
                  static_cast<unsigned>(openStatus_));
    throw EngineStartError("No JACK sound server is running.", description);
  }
  if (serverGone_.load()) throw EngineStartError("The JACK sound server has stopped.", "the JACK server shut down");
  render_ = std::move(render);
  if (jack_activate(client_) != 0) {
    throw EngineStartError("The JACK sound server refused to play.", "jack_activate failed");
  }
  active_.store(true);
  connectToPlayback();
}

std::vector<std::string> JackOutput::playbackPorts() const {
  if (!client_) return {};
  if (!device_) return physicalPlaybackPorts(client_);
  for (JackDevice& device : listJackDevices(client_)) {
    if (device.uid == *device_) return std::move(device.ports);
  }
  return {};
}

std::optional<std::vector<std::uint32_t>> JackOutput::deviceNumbers() {
  devices_ = client_ ? listJackDevices(client_) : std::vector<JackDevice>{};
  std::vector<std::uint32_t> numbers(devices_.size());
  std::iota(numbers.begin(), numbers.end(), 1u);
  return numbers;
}

std::optional<std::string> JackOutput::deviceUID(std::uint32_t device) const {
  if (device == 0 || device > devices_.size()) return std::nullopt;
  return devices_[device - 1].uid;
}

std::optional<std::string> JackOutput::deviceName(std::uint32_t device) const {
  if (device == 0 || device > devices_.size()) return std::nullopt;
  return devices_[device - 1].name;
}

void JackOutput::setDevice(std::uint32_t device) {
  const std::optional<std::string> uid = deviceUID(device);
  if (!uid) throw std::runtime_error("it isn't there any more");
  device_ = uid;
  if (playbackPorts().empty()) {
    device_.reset();
    throw std::runtime_error(*uid + " has no playback ports now");
  }
}

int JackOutput::setChannelMap(const std::vector<std::int32_t>& map) {
  // paramErr, as an audio unit answers a map of the wrong size
  if (map.size() != playbackPorts().size()) return -50;
  channelMap_ = map;
  return 0;
}

void JackOutput::connectToPlayback() {
  const std::vector<std::string> playback = playbackPorts();
  const auto connect = [this](std::size_t source, const std::string& port) {
    if (const int status = jack_connect(client_, jack_port_name(ports_[source]), port.c_str()); status != 0) {
      jackLog().log(LogLevel::error, "couldn't connect %s to %s (status %d)", jack_port_name(ports_[source]),
                    port.c_str(), status);
    }
  };
  if (!channelMap_.empty() && channelMap_.size() == playback.size()) {
    for (std::size_t i = 0; i < playback.size(); ++i) {
      if (channelMap_[i] == 0 || channelMap_[i] == 1) connect(static_cast<std::size_t>(channelMap_[i]), playback[i]);
    }
    return;
  }
  // A mono device gets both channels.
  for (std::size_t i = 0; i < 2 && !playback.empty(); ++i) connect(i, playback[std::min(i, playback.size() - 1)]);
}

void JackOutput::stop() {
  if (!active_.exchange(false)) return;
  if (serverGone_.load()) {
    // No deactivation reaches a server that is gone; closing the client
    // waits for its process thread, so nothing renders into what goes next.
    jack_client_close(client_);
    client_ = nullptr;
    return;
  }
  jack_deactivate(client_);
}

std::uint64_t JackOutput::cycleHostTime_rt() { return clock_.cycleHostTime_rt(client_); }

int JackOutput::process(jack_nframes_t frames, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  auto* left = static_cast<float*>(jack_port_get_buffer(out->ports_[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(out->ports_[1], frames));
  if (out->render_) {
    out->render_(out->cycleHostTime_rt(), frames, left, right);
  } else {
    std::memset(left, 0, frames * sizeof(float));
    std::memset(right, 0, frames * sizeof(float));
  }
  return 0;
}

void JackOutput::notifyChange() {
  if (changed_) changed_();
}

void JackOutput::shutdown(void* self) {
  auto* out = static_cast<JackOutput*>(self);
  out->serverGone_.store(true);
  out->notifyChange();
}

// JACK also reports the current values on activation: only a different
// value is a change.
int JackOutput::sampleRateChanged(jack_nframes_t rate, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  if (out->openRate_.exchange(rate) != rate) out->notifyChange();
  return 0;
}

int JackOutput::bufferSizeChanged(jack_nframes_t frames, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  if (out->openBufferFrames_.exchange(frames) != frames) out->notifyChange();
  return 0;
}

// An output-only client has no latency of its own to pass on; the new
// figures are read on the main thread.
void JackOutput::latencyChanged(jack_latency_callback_mode_t mode, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  if (mode == JackPlaybackLatency && out->latencyChanged_) out->latencyChanged_();
}

// JACK's notification thread: only counts, the main loop logs.
int JackOutput::xrun(void* self) {
  static_cast<JackOutput*>(self)->xruns_.count();
  return 0;
}

// On the default output, physical playback ports coming or going change
// where we play.
void JackOutput::portRegistered(jack_port_id_t port, int, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  if (out->device_) return;
  jack_port_t* changed = jack_port_by_id(out->client_, port);
  if (changed && !jack_port_is_mine(out->client_, changed) && (jack_port_flags(changed) & JackPortIsPhysical)) {
    out->notifyChange();
  }
}

// On a device, the device's client coming or going does: once per client,
// however many ports it brings or takes along. So does a wanted device
// coming back.
void JackOutput::clientRegistered(const char* name, int registered, void* self) {
  auto* out = static_cast<JackOutput*>(self);
  if (!name) return;
  const bool ours = out->device_ && *out->device_ == name;
  const bool back = registered && out->watched_ && *out->watched_ == name;
  if (ours || back) out->notifyChange();
}

}  // namespace tonewhirl
