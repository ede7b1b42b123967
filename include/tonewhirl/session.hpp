// SPDX-License-Identifier: ISC
// A client application's session with the Tonewhirl sound host: the service
// plays one instrument for as long as a session is open. One thread at a
// time per session; sessions on different threads are independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tonewhirl/records.hpp"

namespace tonewhirl {

struct SessionOptions {
  // Where the service listens; empty: $XDG_RUNTIME_DIR/<serviceId>.sock
  // (where the systemd user socket listens too).
  std::string socketPath;
  // Empty: $TONEWHIRL_SERVICE_ID, else "com.tonewhirl.SoundHost".
  std::string serviceId;
  // What connectOrStart starts; empty: the service installed beside this
  // library, else tonewhirl-soundhost on PATH.
  std::string serviceBinary;
  // How long connectOrStart waits for a service it started.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
};

class SoundHostSession {
 public:
  // Connects to a running service (or to its systemd socket). Throws
  // ConnectionError when none listens or the peer is not our own user.
  static SoundHostSession connect(const SessionOptions& options = {});
  // Connects, starting the service first when none listens.
  static SoundHostSession connectOrStart(const SessionOptions& options = {});

  SoundHostSession(SoundHostSession&&) noexcept;
  SoundHostSession& operator=(SoundHostSession&&) noexcept;
  ~SoundHostSession();

  // Sends request and waits for its reply. A failed request comes back with
  // reply.error set; a broken session throws ConnectionError (SessionLost
  // when the service ended it), a request the service could not take
  // throws RequestRejected.
  SoundHostReply request(const SoundHostRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(75));
  // Sends without waiting for an answer: for midi, which is never answered.
  void post(const SoundHostRequest& request);
  // Ends the session; the service stops once its last session has ended.
  void close();

 private:
  struct Connection;
  explicit SoundHostSession(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace tonewhirl
