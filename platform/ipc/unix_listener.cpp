// SPDX-License-Identifier: ISC
#include "platform/ipc/unix_listener.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/ipc/unix_address.hpp"
#include "platform/loop/tsan_handoff.hpp"

namespace tonewhirl {
namespace {

constexpr int kFirstActivatedFd = 3;  // systemd's SD_LISTEN_FDS_START
// How long the listener leaves the socket alone after accepting failed:
// a session that ends meanwhile frees a descriptor, and the waiting
// connections keep in the backlog.
constexpr guint kRetryMilliseconds = 100;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + g_strerror(errno) + "."); }

long environmentNumber(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::strtol(value, nullptr, 10) : 0;
}

// The lock, not a probe connection, decides who owns the path: a probe
// would count as a session, and its end would stop an idle service.
UniqueFd lockPath(const std::string& path) {
  const std::string lockFile = path + ".lock";
  UniqueFd lock(open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) fail("Can't open the lock file " + lockFile);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw std::runtime_error("Another sound host is already listening on " + path + ".");
    fail("Can't lock " + lockFile);
  }
  return lock;
}

// With the lock held, a file at path is a leftover of a service that ended.
// Anything but a socket is somebody's file and stays.
void removeLeftoverSocket(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    fail("Can't look at " + path);
  }
  if (!S_ISSOCK(info.st_mode))
    throw std::runtime_error(path + " exists and is not a socket; remove it or choose another path.");
  if (unlink(path.c_str()) != 0) fail("Can't remove the old socket " + path);
}

}  // namespace

bool takeSocketActivation() {
  if (environmentNumber("LISTEN_PID") != getpid() || environmentNumber("LISTEN_FDS") < 1) return false;
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs yet
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // NOLINTEND(concurrency-mt-unsafe)
  return true;
}

ListeningSocket activatedSocket() {
  UniqueFd socket(kFirstActivatedFd);
  struct stat info {};
  if (fstat(socket.get(), &info) != 0 || !S_ISSOCK(info.st_mode))
    throw std::runtime_error("What systemd passed as the listening socket is not a socket.");
  if (fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) | O_NONBLOCK) != 0)
    fail("Can't set up the socket that systemd passed");
  return ListeningSocket{std::move(socket), UniqueFd(), {}, true};
}

ListeningSocket bindSocket(const std::string& path) {
  const sockaddr_un address = unixAddress(path);
  UniqueFd lock = lockPath(path);
  removeLeftoverSocket(path);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) fail("Can't create a socket");
  // Linux gives the socket file the mode of the socket's inode (less the
  // umask), so the file never exists with a wider mode.
  if (fchmod(socket.get(), 0600) != 0) fail("Can't restrict the socket");
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("Can't create the socket " + path);
  if (listen(socket.get(), SOMAXCONN) != 0) fail("Can't listen on " + path);
  return ListeningSocket{std::move(socket), std::move(lock), path};
}

// The socket stays open, shut down, while context's thread may still be
// watching it; the file goes before the lock, so that it can't take away
// the file of a service that starts next. Shutting down a passed socket
// would end it for systemd as well.
void UnixListener::stopAccepting() {
  if (stopped_.exchange(true)) return;
  if (socket_.passed) return;
  shutdown(socket_.socket.get(), SHUT_RDWR);
  if (!socket_.path.empty()) unlink(socket_.path.c_str());
  socket_.lock.reset();
}

UnixListener::UnixListener(ListeningSocket socket, GMainContext* context, LogChannel log, AcceptHandler accept,
                           SessionLimits limits)
    : socket_(std::move(socket)),
      context_(context),
      log_(std::move(log)),
      accept_(std::move(accept)),
      sessions_(SessionPool::create(context, log_, limits)) {
  watch();
}

// The listener is made on another thread than context's.
void UnixListener::watch() {
  source_.reset(g_unix_fd_source_new(socket_.socket.get(), G_IO_IN));
  g_source_set_callback(source_.get(), G_SOURCE_FUNC(onReadable), this, nullptr);
  handOver(this);
  g_source_attach(source_.get(), context_);
}

gboolean UnixListener::onReadable(gint, GIOCondition, gpointer self) {
  takeOver(self);
  auto& listener = *static_cast<UnixListener*>(self);
  if (listener.stopped_.load()) return G_SOURCE_REMOVE;
  listener.acceptWaiting();
  return G_SOURCE_CONTINUE;
}

// The connection that failed stays in the backlog and keeps the socket
// readable: watching it now would retry, and log, without pause.
void UnixListener::pause(int error) {
  if (!failing_)
    log_.log(LogLevel::error, "couldn't accept sessions: %s; trying again every %u ms", g_strerror(error),
             kRetryMilliseconds);
  failing_ = true;
  source_.reset(g_timeout_source_new(kRetryMilliseconds));
  g_source_set_callback(source_.get(), onRetry, this, nullptr);
  g_source_attach(source_.get(), context_);
}

gboolean UnixListener::onRetry(gpointer self) {
  auto& listener = *static_cast<UnixListener*>(self);
  if (listener.stopped_.load()) return G_SOURCE_REMOVE;
  listener.watch();
  listener.acceptWaiting();
  return G_SOURCE_REMOVE;
}

void UnixListener::acceptWaiting() {
  for (;;) {
    UniqueFd connection(accept4(socket_.socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
        failing_ = false;
      else
        pause(error);
      return;
    }
    failing_ = false;
    if (!isOurUser(connection.get())) continue;  // closed here, never a session
    if (sessions_->openSessions() >= sessions_->limits().sessions) {
      log_.log(LogLevel::error, "refused a session: %zu sessions are open, as many as may be",
               sessions_->openSessions());
      continue;  // closed here, never a session
    }
    sessions_->serve(std::move(connection), accept_());
  }
}

bool UnixListener::isOurUser(int connection) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    log_.log(LogLevel::error, "refused a session: its user is unknown (%s)", g_strerror(errno));
    return false;
  }
  if (peer.uid == geteuid()) return true;
  log_.log(LogLevel::error, "refused a session of user %ld", static_cast<long>(peer.uid));
  return false;
}

}  // namespace tonewhirl
