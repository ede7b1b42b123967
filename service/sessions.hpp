// SPDX-License-Identifier: ISC
// Counts the open client sessions; the end of the last one stops the
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/ipc/session_channel.hpp"
#include "platform/loop/main_queue.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

class Sessions {
 public:
  using RequestHandler = decltype(SessionHandlers::onRequest);

  // shutDown runs on mainQueue and does not return.
  Sessions(MainQueue& mainQueue, RequestHandler handleRequest, std::function<void()> shutDown);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // messageQueue: counts a new session and accepts it. Every session is
  // accepted.
  SessionHandlers acceptSession();
  // messageQueue: once per accepted session. When none is left open,
  // shutDown is submitted and never waited for; it does not look at the
  // count again, so a session accepted meanwhile does not keep the service.
  void sessionEnded();

 private:
  MainQueue& mainQueue_;
  RequestHandler handleRequest_;
  std::function<void()> shutDown_;
  std::mutex lock_;
  std::int64_t open_ = 0;  // guarded by lock_
};

}  // namespace tonewhirl
