// SPDX-License-Identifier: ISC
#include "service/sessions.hpp"

namespace tonewhirl {

// Gives every session the same request handler and an end callback; acceptSession and sessionEnded
// keep the count, and the last end queues shutDown_.
Sessions::Sessions(MainQueue& mainQueue, RequestHandler handleRequest, std::function<void()> shutDown)
    : mainQueue_(mainQueue), handleRequest_(std::move(handleRequest)), shutDown_(std::move(shutDown)) {}

SessionHandlers Sessions::acceptSession() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++open_;
  }
  // The callback captures this, which must outlive every session.
  return SessionHandlers{handleRequest_, [this] { sessionEnded(); }};
}

void Sessions::sessionEnded() {
  std::int64_t stillOpen;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stillOpen = --open_;
  }
  if (stillOpen <= 0) mainQueue_.async(shutDown_);
}

}  // namespace tonewhirl
