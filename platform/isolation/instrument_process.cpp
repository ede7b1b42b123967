// SPDX-License-Identifier: ISC
#include "platform/isolation/instrument_process.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/frame.hpp"
#include "platform/ipc/message_codec.hpp"
#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Runs an instrument in a child process and talks to it in frames over a socket pair, next to a
// shared memory block. Callers write requests on their own threads; one reader thread takes in
// everything the child says, passes status and made messages to the handlers and files numbered
// replies for the call waiting on them. When the socket closes or fails, that thread kills and
// reaps the child, wakes the waiters and reports the end. lock_ guards the end state, the handlers
// and the stored replies, and is never held while a handler runs.
const LogChannel& isolationLog() {
  static const LogChannel channel("rack");
  return channel;
}

std::pair<UniqueFd, UniqueFd> controlPair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error(std::string("Couldn't talk to the instrument's process: ") + g_strerror(errno));
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string describeEnd(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  const char* name = sigabbrev_np(info.si_status);
  return "was ended by signal " + std::to_string(info.si_status) + " (SIG" + (name ? name : "?") + ")";
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  // Rounded up so that a last fraction of a millisecond still waits instead of polling with 0;
  // clamped below because a negative timeout makes poll wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

InstrumentProcess::InstrumentProcess(ProcessSpawner& spawner, const std::string& program,
                                     std::vector<std::string> arguments, double recordRate, Handlers handlers)
    : handlers_(std::move(handlers)), shared_(SharedBlock::create()) {
  // Set before the spawn, so the child finds it from its first look at the block.
  shared_.block().recordRate = recordRate;
  auto [ours, theirs] = controlPair();
  arguments.insert(arguments.begin(), program);
  SpawnedProcess started = spawner.spawn(arguments, {theirs.get(), shared_.fd()});
  pid_ = started.pid;
  pidfd_ = std::move(started.pidfd);
  control_ = std::move(ours);
  // Lets send report a full buffer, so that writeAll can keep its deadline. The flag belongs to
  // our end only; the child's end stays blocking.
  fcntl(control_.get(), F_SETFL, fcntl(control_.get(), F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { read(); });
}

InstrumentProcess::~InstrumentProcess() {
  // The child's death closes its end of the socket, which brings the reader out of its loop to
  // reap and finish. A handler must not destroy this object: the reader would be joining itself.
  kill(ProcessEnd::asked);
  reader_.join();
}

// Under lock_, until the process is reaped: its pid names it until then.
void InstrumentProcess::signalKill() {
  if (pidfd_) {
    syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

void InstrumentProcess::kill(ProcessEnd why, bool signal) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_) return;
  // The first reason stands: a child killed for not responding is still reported so when the
  // destructor asks again.
  if (!endAsked_) endAsked_ = why;
  if (signal) signalKill();
}

bool InstrumentProcess::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return answered_.wait_for(guard, timeout, [this] { return ended_; });
}

std::string InstrumentProcess::howItEnded() const {
  std::lock_guard<std::mutex> guard(lock_);
  return howItEnded_;
}

bool InstrumentProcess::writeAll(const std::vector<std::uint8_t>& bytes,
                                 std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a child that has gone yields an error here, not a SIGPIPE that could end
    // the service.
    const ssize_t n = send(control_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd writable{control_.get(), POLLOUT, 0};
    if (poll(&writable, 1, remainingMs(deadline)) <= 0) return false;
  }
  return true;
}

bool InstrumentProcess::setHandlers(Handlers handlers) {
  std::lock_guard<std::mutex> guard(lock_);
  // Refused once ended_ is set; reap reads the handlers after setting it, so handlers accepted
  // here are the ones told of the end, unless replaced before it.
  if (ended_) return false;
  handlers_ = std::move(handlers);
  return true;
}

InstrumentProcess::Handlers InstrumentProcess::currentHandlers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return handlers_;
}

void InstrumentProcess::post(const SoundHostRequest& request, std::chrono::milliseconds timeout) {
  const std::uint64_t id = ++lastRequest_;
  if (!writeAll(encodeFrame(frame_flags::replyWanted, id, encodeRequestMessage(request)),
                std::chrono::steady_clock::now() + timeout)) {
    // Part of the frame may already be sent, and nothing after it could be read correctly, so the
    // connection can't be used again.
    kill(ProcessEnd::stoppedResponding);
  }
}

SoundHostReply InstrumentProcess::call(const SoundHostRequest& request, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::uint64_t id = ++lastRequest_;
  if (!writeAll(encodeFrame(frame_flags::replyWanted, id, encodeRequestMessage(request)), deadline)) {
    // No early return: the wait below sees ended_ once the reader has reaped the child, and
    // throws.
    kill(ProcessEnd::stoppedResponding);
  }
  std::unique_lock<std::mutex> guard(lock_);
  if (!answered_.wait_until(guard, deadline, [&] { return ended_ || replies_.count(id) != 0; })) {
    // kill takes lock_ itself, and the mutex is not recursive.
    guard.unlock();
    kill(ProcessEnd::stoppedResponding);
    throw ProcessGone("no answer in time");
  }
  const auto reply = replies_.find(id);
  // Looked up before ended_ matters, so an answer that arrived just before the end is still
  // returned.
  if (reply == replies_.end()) throw ProcessGone("the process ended");
  SoundHostReply answer = std::move(reply->second);
  replies_.erase(reply);
  return answer;
}

void InstrumentProcess::handleFrame(std::uint64_t messageId, bool isReply, const std::vector<std::uint8_t>& payload) {
  std::optional<SoundHostReply> reply;
  try {
    reply = decodeReplyMessage(payload);
  } catch (const std::exception& e) {
    isolationLog().log(LogLevel::error, "the instrument's process said something unreadable: %s", e.what());
    return;
  }
  if (!isReply || messageId == 0) {
    const Handlers handlers = currentHandlers();
    if (!isReply && handlers.status) handlers.status(reply->status);
    if (isReply && handlers.made) handlers.made(reply->error);
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    // Numbers not yet given out are dropped, so the child can't fill the map with replies to
    // requests never made.
    if (messageId <= lastRequest_) replies_.insert_or_assign(messageId, std::move(*reply));
  }
  answered_.notify_all();
}

// The reader thread: everything the process says, until it goes.
void InstrumentProcess::read() {
  pthread_setname_np(pthread_self(), "Tonewhirl child");
  FrameAssembler frames;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    pollfd readable{control_.get(), POLLIN, 0};
    // An interrupted poll goes on to recv, which finds nothing on the non-blocking socket and
    // loops back.
    if (poll(&readable, 1, -1) < 0 && errno != EINTR) break;
    const ssize_t n = recv(control_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    frames.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
    // One read may hold several frames or only part of one; the rest stays in the assembler for
    // the next read.
    while (std::optional<Frame> frame = frames.next()) {
      handleFrame(frame->header.messageId, (frame->header.flags & frame_flags::reply) != 0, frame->payload);
    }
    if (frames.oversized()) break;
  }
  reap();
}

// Waits for the end, marks it, and only then frees the pid: a kill that
// comes meanwhile finds it ended, never another process under its pid.
void InstrumentProcess::reap() {
  const auto [type, id] = pidfd_ ? std::pair<idtype_t, id_t>(P_PIDFD, static_cast<id_t>(pidfd_.get()))
                                 : std::pair<idtype_t, id_t>(P_PID, static_cast<id_t>(pid_));
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The loop also ends when a child still running closes its socket or sends an oversized frame;
    // without the kill, waitid could block forever.
    signalKill();
  }
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid can't be reused before ended_ is set.
  while (waitid(type, id, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ProcessEnd end = ProcessEnd::crashed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    howItEnded_ = describeEnd(info);
    // Without a recorded reason any end counts as a crash, even an exit with status 0.
    if (endAsked_) end = *endAsked_;
  }
  siginfo_t reaped{};
  while (waitid(type, id, &reaped, WEXITED) != 0 && errno == EINTR) {
  }
  answered_.notify_all();
  if (const Handlers handlers = currentHandlers(); handlers.ended) handlers.ended(end);
}

}  // namespace tonewhirl
