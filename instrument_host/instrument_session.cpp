// SPDX-License-Identifier: ISC
#include "instrument_host/instrument_session.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ipc/message_codec.hpp"
#include "rack/rack_error.hpp"

namespace tonewhirl {
namespace {

// Ends at once, as the service does: no exit-time cleanup of plug-in
// libraries, which some get wrong.
[[noreturn]] void endProcess(int status) {
  // _exit skips the flushing that a normal exit does, so buffered output is written out here
  // first.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

InstrumentSession::InstrumentSession(UniqueFd control, InstrumentRack& rack, Maker maker)
    : control_(std::move(control)), rack_(rack), maker_(std::move(maker)) {
  // The watch holds this session as a bare pointer, so the session has to stay at one address
  // until the destructor removes the watch.
  watch_ = g_unix_fd_add(control_.get(), G_IO_IN, readable, this);
  // Published statuses carry no reply flag and message id 0, which sets them apart from the
  // answers sent by serve().
  rack_.onPublish([this](const SoundHostStatus& status) { send(0, 0, SoundHostReply(status)); });
}

InstrumentSession::~InstrumentSession() { g_source_remove(watch_); }

// Only parks the unit: the rack gets it in answer() at the next start. Call it before tellMade(),
// so that a start sent on that news finds the unit.
void InstrumentSession::made(std::unique_ptr<InstrumentUnit> unit, const std::string& name) {
  unit_ = std::move(unit);
  name_ = name;
}

void InstrumentSession::tellMade(const std::optional<std::string>& failure) {
  SoundHostReply reply(rack_.publishedStatus());
  reply.error = failure;
  send(frame_flags::reply, 0, reply);
}

// The service wrote, or went: without it, the process has no reason to live.
gboolean InstrumentSession::readable(gint fd, GIOCondition /*condition*/, gpointer self) {
  auto& session = *static_cast<InstrumentSession*>(self);
  std::uint8_t buffer[64 * 1024];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  // Zero means the other end closed the socket; other errors end the process the same way.
  if (n <= 0) endProcess(0);
  session.frames_.feed(std::span(buffer, static_cast<std::size_t>(n)));
  try {
    // One read may complete several frames or none, so this loop serves whatever is whole before
    // the next read.
    while (std::optional<Frame> frame = session.frames_.next()) {
      session.serve(frame->header.messageId, decodeRequestMessage(frame->payload));
    }
  } catch (const std::exception&) {
    endProcess(1);  // the service speaks nothing else
  }
  if (session.frames_.oversized()) endProcess(1);
  return G_SOURCE_CONTINUE;
}

void InstrumentSession::serve(std::uint64_t messageId, const SoundHostRequest& request) {
  // Its answer is the word that the instrument was made, or not.
  if (request.kind() == SoundHostRequest::Case::start && !making_) {
    // Never set back, so each later start goes to answer(). First start: maker_; second, after
    // made(): loadUnit; third: applyConfig.
    making_ = true;
    maker_(request.config().plugin);
    return;
  }
  std::optional<SoundHostReply> reply;
  try {
    reply = answer(request);
  } catch (const std::exception& e) {
    // A failed request is still answered, with the rack's status and the error text, and the
    // session goes on.
    reply = SoundHostReply(rack_.status());
    reply->error = e.what();
  }
  send(frame_flags::reply, messageId, *reply);
  // Comes after send(), so the service gets its answer to stop, even one that carries an error.
  if (request.kind() == SoundHostRequest::Case::stop) endProcess(0);
}

SoundHostReply InstrumentSession::answer(const SoundHostRequest& request) {
  using Case = SoundHostRequest::Case;
  switch (request.kind()) {
    case Case::start:
      // Moving the unit out leaves unit_ null, so a further start only applies its configuration.
      if (unit_) {
        rack_.loadUnit(std::move(unit_), name_, request.config());
      } else {
        rack_.applyConfig(request.config());
      }
      break;
    case Case::stop:
      rack_.unload();
      break;
    case Case::captureState: {
      SoundHostReply reply(rack_.status());
      reply.state = rack_.captureState();
      return reply;
    }
    case Case::restoreState:
      rack_.restoreState(request.state());
      break;
    case Case::showEditor:
      rack_.showEditor();
      break;
    // MIDI and panic come through the shared ring; the catalogue is the service's.
    case Case::panic:
    case Case::midi:
    case Case::listInstruments:
    case Case::status:
      break;
  }
  return SoundHostReply(rack_.status());
}

void InstrumentSession::send(std::uint32_t flags, std::uint64_t messageId, const SoundHostReply& reply) {
  const std::vector<std::uint8_t> bytes = encodeFrame(flags, messageId, encodeReplyMessage(reply));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The socket may take only part: of 100 bytes with 60 taken, the next call sends 40 from
    // offset 60. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
    const ssize_t n = ::send(control_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) endProcess(0);  // the service has gone
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace tonewhirl
