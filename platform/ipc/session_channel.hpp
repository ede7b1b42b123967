// One accepted connection served as a session: frames in, decoded requests
// to the owner, replies out.
#pragma once

#include <glib.h>

#include <functional>
#include <optional>

#include "platform/ipc/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

// What the owner of a session does with it. Both run on the context that
// serves the session.
struct SessionHandlers {
  // One call per decoded request, in arrival order. A returned reply is sent
  // only when the request's frame asked for one.
  std::function<std::optional<SoundHostReply>(const SoundHostRequest&)> onRequest;
  // Once, when the peer has gone or broke the framing.
  std::function<void()> onEnd;
};

// Serves the connected, non-blocking socket on context until the session
// ends. The session owns itself: it lives as long as its socket is watched,
// and goes with the context if that is destroyed first (without onEnd).
void serveSession(UniqueFd connection, GMainContext* context, LogChannel log, SessionHandlers handlers);

}  // namespace tonewhirl
