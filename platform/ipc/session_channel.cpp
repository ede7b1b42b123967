// SPDX-License-Identifier: ISC
#include "platform/ipc/session_channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ipc/message_codec.hpp"
#include "protocol/keyed_tree.hpp"

namespace tonewhirl {
namespace {

// Output storage kept once all of it is sent; more is given back.
constexpr std::size_t kKeptOutputCapacity = 1024 * 1024;
// Requests a session that is the only one open may have answered in one
// turn: with nobody to take turns with, a pass of the loop per request
// would only slow it. The bound keeps a new connection's wait short.
constexpr int kRequestsPerTurnAlone = 64;

}  // namespace

class SessionChannel {
 public:
  SessionChannel(UniqueFd fd, SessionHandlers handlers, std::shared_ptr<SessionPool> pool, GSource* source)
      : fd_(std::move(fd)), handlers_(std::move(handlers)), pool_(std::move(pool)), source_(source) {
    pool_->open_.push_back(this);
    updateWatch();
  }

  ~SessionChannel() {
    *self_ = nullptr;
    if (!ended_) pool_->forget(this);
  }

  GSource* source() const { return source_; }
  std::size_t buffered() const { return counted_; }

  // A readiness report on the socket.
  void serve() {
    const GIOCondition ready = watched_ ? g_source_query_unix_fd(source_, watch_) : GIOCondition{};
    if (pending() > 0 && (ready & (G_IO_OUT | G_IO_HUP | G_IO_ERR))) flush();
    if (!ended_ && wantsToRead() && (ready & (G_IO_IN | G_IO_HUP | G_IO_ERR))) read();
    if (!ended_) settle();
  }

  // Handles the request at the front; the session waited for this turn.
  void takeTurn() {
    if (ended_) return;
    if (waitsForTurn()) answer(*assembler_.peek());
    if (!ended_) settle();
  }

  bool waitsForTurn() {
    return !ended_ && !awaiting_ && pending() < kSessionOutputHighWater && assembler_.peek().has_value();
  }

  // Ends the session with a line that says why.
  void endWithLog(const std::string& reason) {
    if (ended_) return;
    pool_->log_.log(LogLevel::error, "session ended: %s", reason.c_str());
    end();
  }

 private:
  // Reads while no whole request waits: requests already read go first,
  // and what is left in the socket holds the peer back.
  bool wantsToRead() {
    return !peerDone_ && pending() < kSessionOutputHighWater && !assembler_.peek() && !assembler_.oversized();
  }

  void read() {
    const ssize_t count = ::read(fd_.get(), chunk_.data(), chunk_.size());
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
      // The peer is gone; what it sent before is still served.
      peerDone_ = true;
      return;
    }
    assembler_.feed(std::span(chunk_.data(), static_cast<std::size_t>(count)));
    recount();
  }

  // After every change: ends a session that has nothing left to give,
  // queues one with a whole request, and watches for what it waits for.
  void settle() {
    const bool waiting = assembler_.peek().has_value();
    if (!waiting && assembler_.oversized()) {
      recount();
      endWithLog("a frame announced more than " + std::to_string(kMaxPayloadBytes) + " bytes");
      return;
    }
    // A peer that has gone still gets its late reply sent before the end.
    if (!waiting && peerDone_ && !awaiting_) {
      end();
      return;
    }
    if (waitsForTurn()) pool_->waitForTurn(this);
    updateWatch();
  }

  void answer(FrameView frame) {
    const bool wantsReply = (frame.header.flags & frame_flags::replyWanted) != 0;
    const std::uint64_t id = frame.header.messageId;
    std::optional<SoundHostRequest> request;
    std::optional<std::string> failure;
    try {
      request = decodeRequestMessage(frame.payload);
    } catch (const DecodingError& error) {
      failure = error.what();
    }
    assembler_.drop();  // frame points into the buffer: not used from here on
    recount();
    if (failure) {
      pool_->log_.log(LogLevel::error, "couldn't read a request: %s", failure->c_str());
      if (wantsReply) sendError(id, *failure);
      return;
    }
    const auto answerLater = [this, id, wantsReply]() -> LateReply {
      awaiting_ = true;
      return [session = std::weak_ptr<SessionChannel*>(self_), id,
              wantsReply](const std::optional<SoundHostReply>& reply) {
        const std::shared_ptr<SessionChannel*> alive = session.lock();
        if (alive && *alive) (*alive)->answerLate(id, wantsReply, reply);
      };
    };
    const std::optional<SoundHostReply> reply = handlers_.onRequest(*request, answerLater);
    if (!awaiting_ && reply && wantsReply && !ended_) sendReply(id, *reply);
  }

  void answerLate(std::uint64_t id, bool wantsReply, const std::optional<SoundHostReply>& reply) {
    if (ended_) return;
    awaiting_ = false;
    if (reply && wantsReply) sendReply(id, *reply);
    if (!ended_) settle();
  }

  void sendReply(std::uint64_t id, const SoundHostReply& reply) {
    const std::vector<std::uint8_t> payload = encodeReplyMessage(reply);
    if (payload.size() > kMaxPayloadBytes) {
      sendError(id, "The reply is larger than 64 MiB and can't be sent.");
      return;
    }
    send(frame_flags::reply, id, payload);
  }

  void sendError(std::uint64_t id, std::string_view text) {
    send(frame_flags::reply | frame_flags::error, id, encodeErrorMessage(text));
  }

  void send(std::uint32_t flags, std::uint64_t id, std::span<const std::uint8_t> payload) {
    if (ended_ || outputGone_) return;
    const auto header = encodeFrameHeader({static_cast<std::uint32_t>(payload.size()), flags, id});
    output_.insert(output_.end(), header.begin(), header.end());
    output_.insert(output_.end(), payload.begin(), payload.end());
    recount();
    if (!ended_) flush();
  }

  // Writes what the socket takes now; the rest waits for writability.
  void flush() {
    while (pending() > 0) {
      const ssize_t count = ::send(fd_.get(), output_.data() + written_, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count >= 0) {
        written_ += static_cast<std::size_t>(count);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        // The peer takes no more; the requests it sent are still served.
        outputGone_ = true;
        output_ = {};
        written_ = 0;
      }
    }
    // Compact once the sent part outweighs the rest: each byte moves a
    // bounded number of times.
    if (written_ >= pending()) {
      output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(written_));
      written_ = 0;
      if (output_.empty() && output_.capacity() > kKeptOutputCapacity) output_ = {};
    }
    recount();
  }

  std::size_t pending() const { return output_.size() - written_; }

  // Brings the pool's count up to date; a session that grew past a bound
  // is closed.
  void recount() {
    const std::size_t now = assembler_.buffered() + pending();
    const std::size_t before = std::exchange(counted_, now);
    pool_->changeBuffered(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(before));
    if (now <= before) return;
    if (now > pool_->limits_.sessionBytes) {
      endWithLog("it held " + std::to_string(now) + " bytes of unfinished requests and unsent replies, more than the " +
                 std::to_string(pool_->limits_.sessionBytes) + " a session may");
    } else {
      pool_->enforceTotal();
    }
  }

  // The socket is watched only for what the session waits for, so that a
  // peer that hangs up while its requests wait their turn wakes nobody.
  void updateWatch() {
    int wanted = 0;
    if (wantsToRead()) wanted |= G_IO_IN;
    if (pending() > 0) wanted |= G_IO_OUT;
    if (wanted == 0) {
      if (watched_) g_source_remove_unix_fd(source_, watch_);
      watched_ = false;
      return;
    }
    const auto condition = static_cast<GIOCondition>(wanted | G_IO_HUP | G_IO_ERR);
    if (watched_) {
      g_source_modify_unix_fd(source_, watch_, condition);
    } else {
      watch_ = g_source_add_unix_fd(source_, fd_.get(), condition);
      watched_ = true;
    }
  }

  void end() {
    ended_ = true;
    pool_->forget(this);
    assembler_ = FrameAssembler();
    output_ = {};
    written_ = 0;
    counted_ = 0;
    handlers_.onEnd();
    g_source_destroy(source_);  // deletes this session once nobody dispatches it
  }

  UniqueFd fd_;
  SessionHandlers handlers_;
  std::shared_ptr<SessionPool> pool_;
  GSource* source_;  // owns this session
  gpointer watch_ = nullptr;
  bool watched_ = false;
  FrameAssembler assembler_;
  std::array<std::uint8_t, kSessionReadBytes> chunk_;
  std::vector<std::uint8_t> output_;
  std::size_t written_ = 0;
  std::size_t counted_ = 0;  // what the pool counts for this session
  bool peerDone_ = false;    // the peer sends nothing more
  bool outputGone_ = false;  // the peer takes nothing more
  bool awaiting_ = false;    // a request's reply comes later
  bool ended_ = false;
  // Late replies find the session through this while it lives.
  std::shared_ptr<SessionChannel*> self_ = std::make_shared<SessionChannel*>(this);
};

namespace {

// A GSource that owns its session: the loop keeps it while the session is
// served, and finalizing the source deletes the session.
struct SessionSource {
  GSource base;
  SessionChannel* channel;
};

SessionChannel& channelOf(GSource* source) { return *reinterpret_cast<SessionSource*>(source)->channel; }

gboolean dispatchSession(GSource* source, GSourceFunc, gpointer) {
  channelOf(source).serve();
  return G_SOURCE_CONTINUE;  // an ended session has destroyed its source
}

void finalizeSession(GSource* source) { delete &channelOf(source); }

GSourceFuncs sessionSourceFuncs = {nullptr, nullptr, dispatchSession, finalizeSession, nullptr, nullptr};

// Dispatched once its ready time is due; nothing else makes it ready.
gboolean dispatchTurn(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

GSourceFuncs turnSourceFuncs = {nullptr, nullptr, dispatchTurn, nullptr, nullptr, nullptr};

using WeakPool = std::weak_ptr<SessionPool>;

void deleteWeakPool(gpointer pool) { delete static_cast<WeakPool*>(pool); }

}  // namespace

std::shared_ptr<SessionPool> SessionPool::create(GMainContext* context, LogChannel log, SessionLimits limits) {
  return std::shared_ptr<SessionPool>(new SessionPool(context, std::move(log), limits));
}

SessionPool::SessionPool(GMainContext* context, LogChannel log, SessionLimits limits)
    : context_(context), log_(std::move(log)), limits_(limits) {}

void SessionPool::serve(UniqueFd connection, SessionHandlers handlers) {
  GSource* source = g_source_new(&sessionSourceFuncs, sizeof(SessionSource));
  reinterpret_cast<SessionSource*>(source)->channel =
      new SessionChannel(std::move(connection), std::move(handlers), shared_from_this(), source);
  g_source_attach(source, context_);
  g_source_unref(source);  // the context holds the session from here on
}

void SessionPool::waitForTurn(SessionChannel* session) {
  if (session == serving_) return;  // placed when its turn is over
  if (std::find(turns_.begin(), turns_.end(), session) == turns_.end()) turns_.push_back(session);
  scheduleTurn();
}

// One turn per loop iteration: the loop reads the sockets that became ready
// during a turn before the next. The source is armed, not made, per turn,
// which keeps a request's cost near the socket's own.
void SessionPool::scheduleTurn() {
  if (turnScheduled_) return;
  if (!turn_) {
    turn_.reset(g_source_new(&turnSourceFuncs, sizeof(GSource)));
    g_source_set_priority(turn_.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(turn_.get(), onTurn, new WeakPool(weak_from_this()), deleteWeakPool);
    g_source_attach(turn_.get(), context_);
  }
  g_source_set_ready_time(turn_.get(), 0);
  turnScheduled_ = true;
}

gboolean SessionPool::onTurn(gpointer pool) {
  if (const std::shared_ptr<SessionPool> self = static_cast<WeakPool*>(pool)->lock()) {
    g_source_set_ready_time(self->turn_.get(), -1);
    self->turnScheduled_ = false;
    self->takeTurn();
  }
  return G_SOURCE_CONTINUE;
}

void SessionPool::takeTurn() {
  // The session served last goes behind those that came meanwhile.
  if (servedLast_ && std::find(turns_.begin(), turns_.end(), servedLast_) == turns_.end())
    turns_.push_back(servedLast_);
  servedLast_ = nullptr;
  if (turns_.empty()) return;
  SessionChannel* session = turns_.front();
  turns_.pop_front();
  // Held so that a session that ends in its turn is deleted only after it.
  GSource* source = g_source_ref(session->source());
  serving_ = session;
  session->takeTurn();
  for (int served = 1; served < kRequestsPerTurnAlone && open_.size() == 1 && turns_.empty() &&
                       !g_source_is_destroyed(source) && session->waitsForTurn();
       ++served) {
    session->takeTurn();
  }
  serving_ = nullptr;
  if (!g_source_is_destroyed(source) && session->waitsForTurn()) servedLast_ = session;
  g_source_unref(source);
  if (servedLast_ || !turns_.empty()) scheduleTurn();
}

void SessionPool::changeBuffered(std::ptrdiff_t bytes) {
  buffered_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(buffered_) + bytes);
}

// Over the total, the session holding the most is closed: the one that grew
// last may be a small one that a few large ones left no room.
void SessionPool::enforceTotal() {
  if (buffered_ <= limits_.totalBytes) return;
  const auto largest = std::max_element(
      open_.begin(), open_.end(), [](SessionChannel* a, SessionChannel* b) { return a->buffered() < b->buffered(); });
  if (largest == open_.end()) return;
  (*largest)->endWithLog("the sessions held more than " + std::to_string(limits_.totalBytes) +
                         " bytes together, this one the most (" + std::to_string((*largest)->buffered()) + ")");
}

void SessionPool::forget(SessionChannel* session) {
  open_.remove(session);
  if (servedLast_ == session) servedLast_ = nullptr;
  turns_.erase(std::remove(turns_.begin(), turns_.end(), session), turns_.end());
  changeBuffered(-static_cast<std::ptrdiff_t>(session->buffered()));
}

}  // namespace tonewhirl
