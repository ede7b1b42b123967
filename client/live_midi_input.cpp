// SPDX-License-Identifier: ISC
#include "client/live_midi_input.hpp"

#include <jack/midiport.h>

#include <cstring>
#include <stdexcept>

#include "platform/audio/jack_clock.hpp"

namespace tonewhirl {
namespace {

// Room for a fast glissando with both hands and a sustain pedal for a while.
constexpr std::size_t kRingBytes = 64 * 1024;

// The empty handlers keep JACK's own messages off the terminal, where the meter is drawn; a
// failure reaches the user through the exception alone.
jack_client_t* openClient() {
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  jack_client_t* client = jack_client_open("soundhostctl live", JackNoStartServer, nullptr);
  if (!client)
    throw std::runtime_error("No JACK sound server is running; start one (or PipeWire) to play from a MIDI port.");
  return client;
}

}  // namespace

LiveMidiInput::LiveMidiInput() : client_(openClient(), jack_client_close), ring_(kRingBytes) {
  port_ = jack_port_register(client_.get(), "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (!port_) throw std::runtime_error("The JACK server refused a MIDI input port.");
  // Port and callback are set before activation, because process() may run from then on. Until
  // start() it passes over what comes in.
  jack_set_process_callback(client_.get(), process, this);
  if (jack_activate(client_.get()) != 0)
    throw std::runtime_error("The JACK sound server refused to start our MIDI input.");
}

// client_ is declared first and so closes last, after ring_ is gone. Deactivating here stops
// process() before the members it uses are destroyed.
LiveMidiInput::~LiveMidiInput() { jack_deactivate(client_.get()); }

void LiveMidiInput::start(std::uint64_t offsetNs) {
  // The offset goes in before the flag: process() reads started_ with acquire, so once it sees
  // true it also sees this offset, even with a relaxed load.
  offsetNs_.store(offsetNs);
  started_.store(true);
}

void LiveMidiInput::connectFrom(const std::string& port) {
  jack_port_t* source = jack_port_by_name(client_.get(), port.c_str());
  if (!source || !(jack_port_flags(source) & JackPortIsOutput) ||
      std::strcmp(jack_port_type(source), JACK_DEFAULT_MIDI_TYPE) != 0)
    throw std::runtime_error("There is no MIDI output port \"" + port +
                             "\"; jack_lsp -t lists the ports and their types.");
  const int status = jack_connect(client_.get(), port.c_str(), jack_port_name(port_));
  // EEXIST means the ports are connected already, which is as good as success.
  if (status != 0 && status != EEXIST) throw std::runtime_error("Couldn't connect \"" + port + "\" to our MIDI input.");
}

std::string LiveMidiInput::portName() const { return jack_port_name(port_); }

double LiveMidiInput::sampleRate() const { return jack_get_sample_rate(client_.get()); }

std::uint32_t LiveMidiInput::bufferFrames() const { return jack_get_buffer_size(client_.get()); }

std::optional<SoundHostEvent> LiveMidiInput::take() {
  Stamped stamped{};
  // Records cross the ring as raw bytes of one fixed size, so both ends must use Stamped; less
  // than a whole one counts as nothing to take.
  if (ring_.read(&stamped, sizeof stamped) != sizeof stamped) return std::nullopt;
  return SoundHostEvent{stamped.hostTime, {stamped.bytes.begin(), stamped.bytes.begin() + stamped.size}};
}

int LiveMidiInput::process(jack_nframes_t frames, void* self) {
  auto* input = static_cast<LiveMidiInput*>(self);
  void* buffer = jack_port_get_buffer(input->port_, frames);
  if (!input->started_.load(std::memory_order_acquire)) return 0;
  const std::uint32_t count = jack_midi_get_event_count(buffer);
  if (count == 0) return 0;
  const std::uint64_t cycle = input->clock_.cycleHostTime_rt(input->client_.get());
  // event.time counts frames from the start of the cycle: at 48000 Hz a frame lasts about 20833
  // ns, so frame 96 comes 2 ms after the cycle's host time.
  const double nsPerFrame = 1e9 / jack_get_sample_rate(input->client_.get());
  const std::uint64_t offset = input->offsetNs_.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event{};
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    // Only channel messages play: system exclusive, clock and the like
    // are passed over.
    if (event.size == 0 || event.size > 3 || event.buffer[0] >= 0xf0) continue;
    Stamped stamped{cycle + static_cast<std::uint64_t>(event.time * nsPerFrame) + offset,
                    static_cast<std::uint8_t>(event.size),
                    {}};
    // Fits because sizes above 3 were passed over; shorter messages leave zeros that take() cuts
    // off by size.
    std::memcpy(stamped.bytes.data(), event.buffer, event.size);
    // A full ring loses the new event and counts it, since waiting here would hold up JACK's
    // process thread.
    if (!input->ring_.write(&stamped, sizeof stamped)) input->dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace tonewhirl
