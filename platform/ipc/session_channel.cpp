#include "platform/ipc/session_channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/ipc/frame.hpp"
#include "platform/ipc/message_codec.hpp"
#include "protocol/keyed_tree.hpp"

namespace tonewhirl {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Past this much unsent output the session stops reading requests until the
// peer takes its replies, so a client that never reads cannot make the
// service buffer without end, and the other sessions go on being served.
constexpr std::size_t kOutputHighWater = 1024 * 1024;

class SessionChannel {
 public:
  SessionChannel(UniqueFd fd, LogChannel log, SessionHandlers handlers, GSource* source)
      : fd_(std::move(fd)), log_(std::move(log)), handlers_(std::move(handlers)), source_(source),
        tag_(g_source_add_unix_fd(source, fd_.get(), interest())) {}

  // One readiness report from the loop; false once the session has ended.
  bool serve() {
    const GIOCondition ready = g_source_query_unix_fd(source_, tag_);
    if (ready & G_IO_OUT) flush();
    if (!ended_ && (ready & (G_IO_IN | G_IO_HUP | G_IO_ERR))) readRequests();
    if (ended_) return false;
    g_source_modify_unix_fd(source_, tag_, interest());
    return true;
  }

  void end() { handlers_.onEnd(); }

 private:
  // One read per readiness report, so a client that streams without pause
  // takes turns with the other sessions instead of holding the queue.
  void readRequests() {
    const ssize_t count = ::read(fd_.get(), chunk_.data(), chunk_.size());
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
      return;
    }
    if (count < 0) return;
    assembler_.feed(std::span(chunk_.data(), static_cast<std::size_t>(count)));
    while (auto frame = assembler_.next()) answer(*frame);
    if (assembler_.oversized()) {
      log_.log(LogLevel::error, "session ended: a frame announced more than %ld bytes",
               static_cast<long>(kMaxPayloadBytes));
      ended_ = true;
    }
  }

  void answer(const Frame& frame) {
    const bool wantsReply = (frame.header.flags & frame_flags::replyWanted) != 0;
    const std::uint64_t id = frame.header.messageId;
    std::optional<SoundHostRequest> request;
    try {
      request = decodeRequestMessage(frame.payload);
    } catch (const DecodingError& failure) {
      log_.log(LogLevel::error, "couldn't read a request: %s", failure.what());
      if (wantsReply) sendError(id, failure.what());
      return;
    }
    const std::optional<SoundHostReply> reply = handlers_.onRequest(*request);
    if (reply && wantsReply) sendReply(id, *reply);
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
    if (ended_) return;
    const auto header = encodeFrameHeader({static_cast<std::uint32_t>(payload.size()), flags, id});
    output_.insert(output_.end(), header.begin(), header.end());
    output_.insert(output_.end(), payload.begin(), payload.end());
    flush();
  }

  // Writes what the socket takes now; the rest waits for writability.
  void flush() {
    while (pending() > 0 && !ended_) {
      const ssize_t count = ::send(fd_.get(), output_.data() + written_, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count >= 0)
        written_ += static_cast<std::size_t>(count);
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      else if (errno != EINTR)
        ended_ = true;
    }
    // Compact once the sent part outweighs the rest: each byte moves a
    // bounded number of times.
    if (written_ >= pending()) {
      output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(written_));
      written_ = 0;
    }
  }

  std::size_t pending() const { return output_.size() - written_; }

  GIOCondition interest() const {
    int wanted = G_IO_HUP | G_IO_ERR;
    if (pending() < kOutputHighWater) wanted |= G_IO_IN;
    if (pending() > 0) wanted |= G_IO_OUT;
    return static_cast<GIOCondition>(wanted);
  }

  UniqueFd fd_;
  LogChannel log_;
  SessionHandlers handlers_;
  GSource* source_;  // owns this channel
  FrameAssembler assembler_;
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kReadChunkBytes);
  std::vector<std::uint8_t> output_;
  std::size_t written_ = 0;
  bool ended_ = false;
  gpointer tag_;
};

// A GSource that owns its session: the loop keeps it while the socket is
// watched, and finalizing the source deletes the session.
struct SessionSource {
  GSource base;
  SessionChannel* channel;
};

gboolean dispatchSession(GSource* source, GSourceFunc, gpointer) {
  SessionChannel& channel = *reinterpret_cast<SessionSource*>(source)->channel;
  if (channel.serve()) return G_SOURCE_CONTINUE;
  channel.end();
  return G_SOURCE_REMOVE;
}

void finalizeSession(GSource* source) { delete reinterpret_cast<SessionSource*>(source)->channel; }

GSourceFuncs sessionSourceFuncs = {nullptr, nullptr, dispatchSession, finalizeSession, nullptr, nullptr};

}  // namespace

void serveSession(UniqueFd connection, GMainContext* context, LogChannel log, SessionHandlers handlers) {
  GSource* source = g_source_new(&sessionSourceFuncs, sizeof(SessionSource));
  reinterpret_cast<SessionSource*>(source)->channel =
      new SessionChannel(std::move(connection), std::move(log), std::move(handlers), source);
  g_source_attach(source, context);
  g_source_unref(source);  // the context holds the session from here on
}

}  // namespace tonewhirl
