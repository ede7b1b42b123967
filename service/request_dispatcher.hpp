// SPDX-License-Identifier: ISC
// Turns each decoded request into rack operations and a reply.
// handle() runs on messageQueue only, never on the main thread: rack work
// is handed to the main thread synchronously. A reply that only reports
// the status takes the one the main thread published, without a hand-off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/loop/main_queue.hpp"
#include "protocol/records.hpp"
#include "rack/audio_hosting.hpp"
#include "rack/instantiation.hpp"
#include "rack/rack.hpp"

namespace tonewhirl {

class RequestDispatcher {
 public:
  using Reply = std::optional<SoundHostReply>;
  // Sends a reply later; called on messageQueue.
  using LateReply = std::function<void(Reply)>;
  // Runs work on messageQueue once delay has passed.
  using MessageWork = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

  // Without onMessageQueue every start waits for its instrument in handle().
  // host: the catalogue.
  RequestDispatcher(Rack& rack, AudioHost& host, MainQueue& mainQueue,
                    std::chrono::milliseconds instantiationDeadline = std::chrono::seconds(60),
                    MessageWork onMessageQueue = {});

  // No reply for midi; every failure ends in a reply with error set.
  Reply handle(const SoundHostRequest& request);
  // The same, but a start that has to wait for its instrument takes a
  // LateReply from answerLater and returns nothing, and messageQueue goes
  // on meanwhile: a status is answered at once; any other request first
  // waits for that start to end, so that it sees its effect.
  Reply handle(const SoundHostRequest& request, const std::function<LateReply()>& answerLater);

 private:
  // A start whose instrument is being made.
  struct PendingStart {
    std::unique_ptr<Instantiation> instantiation;
    std::string name;  // the catalogue's
    SoundHostConfig config;
    SoundHostStatus opening;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::steady_clock::time_point deadline;
    LateReply answer;
  };

  Reply guarded(SoundHostRequest::Case kind, const std::function<Reply()>& work);
  Reply dispatch(const SoundHostRequest& request, const std::function<LateReply()>* answerLater);
  Reply start(const SoundHostConfig& config, const std::function<LateReply()>* answerLater);
  SoundHostReply finishStart(PendingStart& start);
  void finishPendingWhenDue();
  void finishPending();
  SoundHostReply listInstruments();
  SoundHostReply captureState();
  SoundHostReply restoreState(const std::vector<std::uint8_t>& bytes);

  Rack& rack_;
  AudioHost& host_;
  MainQueue& mainQueue_;
  std::chrono::milliseconds instantiationDeadline_;
  MessageWork onMessageQueue_;
  std::optional<PendingStart> pending_;
  LogChannel serviceLog_{"service"};
};

}  // namespace tonewhirl
