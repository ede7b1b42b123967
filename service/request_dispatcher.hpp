// Turns each decoded request into rack operations and a reply.
// handle() runs on messageQueue only, never on the main thread: rack work
// is handed to the main thread synchronously.
#pragma once

#include <chrono>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/loop/main_queue.hpp"
#include "protocol/records.hpp"
#include "rack/audio_hosting.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {

class RequestDispatcher {
 public:
  RequestDispatcher(InstrumentRack& rack, AudioHost& host, MainQueue& mainQueue,
                    std::chrono::milliseconds instantiationDeadline = std::chrono::seconds(60));

  // No reply for midi; every failure ends in a reply with error set.
  std::optional<SoundHostReply> handle(const SoundHostRequest& request);

 private:
  std::optional<SoundHostReply> dispatch(const SoundHostRequest& request);
  SoundHostReply start(const SoundHostConfig& config);
  SoundHostReply listInstruments();
  SoundHostReply captureState();
  SoundHostReply restoreState(const std::vector<std::uint8_t>& bytes);
  SoundHostStatus statusOnMain();

  InstrumentRack& rack_;
  AudioHost& host_;
  MainQueue& mainQueue_;
  std::chrono::milliseconds instantiationDeadline_;
  LogChannel serviceLog_{"service"};
};

}  // namespace tonewhirl
