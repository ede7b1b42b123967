// SPDX-License-Identifier: ISC
// Accepted connections served as sessions: frames in, decoded requests to
// the owner, replies out. The sessions of one listener take turns and share
// a budget of buffered bytes.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/ipc/frame.hpp"
#include "platform/ipc/source_handle.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/log/log.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

// Sends the reply to one request later, at most once, on the context that
// serves its session; nothing when the session has ended meanwhile.
using LateReply = std::function<void(std::optional<SoundHostReply>)>;

// What the owner of a session does with it. Both run on the context that
// serves the session.
struct SessionHandlers {
  // One call per decoded request, in arrival order. A returned reply is sent
  // only when the request's frame asked for one. A request that can't be
  // answered at once calls answerLater and returns nothing; the session then
  // serves none of its later requests until that LateReply has been called.
  std::function<std::optional<SoundHostReply>(const SoundHostRequest&, const std::function<LateReply()>& answerLater)>
      onRequest;
  // Once, when the peer has gone or broke the framing.
  std::function<void()> onEnd;
};

// What one session reads from its socket at a time.
inline constexpr std::size_t kSessionReadBytes = 64 * 1024;
// Past this much unsent output a session is neither read nor served until
// its peer takes its replies, so a client that never reads cannot make the
// service buffer without end, and the other sessions go on being served.
inline constexpr std::size_t kSessionOutputHighWater = 1024 * 1024;

// Bounds on the sessions of one listener. A session over a byte bound is
// closed; a connection over the session bound is turned away.
struct SessionLimits {
  std::size_t sessions;      // open at once
  std::size_t sessionBytes;  // a session's unfinished requests and unsent replies
  std::size_t totalBytes;    // all sessions' together
};

inline constexpr SessionLimits kDefaultSessionLimits{
    // A desktop's clients are an application or two, a demo and short
    // soundhostctl runs; 64 is far past that and keeps the descriptors well
    // inside the usual limit of 1024, which the instrument shares.
    .sessions = 64,
    // A session reads only while no whole request waits and its replies are
    // under the high water, and is served only while they are. So it holds
    // at most a largest frame, the rest of the read that completed it and
    // replies under the high water; or, once that frame is served, its
    // reply (as large as a frame) in the frame's place. Either fits: a
    // 64 MiB frame always passes, and only a fault in that flow control
    // meets this bound.
    .sessionBytes = kFrameHeaderSize + kMaxPayloadBytes + kSessionReadBytes + kSessionOutputHighWater,
    // Four sessions at their largest, about 260 MiB: a few clients may each
    // save or restore a large sound at once, but 64 sessions that each
    // leave a large frame unfinished cannot take 4 GiB.
    .totalBytes = 4 * (kFrameHeaderSize + kMaxPayloadBytes + kSessionReadBytes + kSessionOutputHighWater),
};

class SessionChannel;

// The sessions of one listener, all served on one context. Those with a
// whole request waiting take turns, one request each; a session works
// through requests it has already read without reading again. Use it
// through a shared_ptr (create): each session holds it.
class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  static std::shared_ptr<SessionPool> create(GMainContext* context, LogChannel log, SessionLimits limits);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Serves the connected, non-blocking socket until the session ends. The
  // session owns itself: it lives as long as its socket is served, and goes
  // with the context if that is destroyed first (without onEnd).
  void serve(UniqueFd connection, SessionHandlers handlers);

  std::size_t openSessions() const { return open_.size(); }
  const SessionLimits& limits() const { return limits_; }

 private:
  friend class SessionChannel;

  SessionPool(GMainContext* context, LogChannel log, SessionLimits limits);
  static gboolean onTurn(gpointer pool);

  void waitForTurn(SessionChannel* session);
  void scheduleTurn();
  void takeTurn();
  void changeBuffered(std::ptrdiff_t bytes);
  void enforceTotal();
  void forget(SessionChannel* session);

  GMainContext* context_;
  LogChannel log_;
  SessionLimits limits_;
  std::list<SessionChannel*> open_;
  std::deque<SessionChannel*> turns_;     // waiting with a whole request, next first
  SessionChannel* serving_ = nullptr;     // in its turn
  SessionChannel* servedLast_ = nullptr;  // had the last turn and waits for another
  SourceHandle turn_;                     // made once, armed for each turn
  bool turnScheduled_ = false;
  std::size_t buffered_ = 0;
};

}  // namespace tonewhirl
