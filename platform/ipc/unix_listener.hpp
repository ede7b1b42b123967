// SPDX-License-Identifier: ISC
// The service's listening Unix socket and the sessions it accepts.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/session_channel.hpp"
#include "platform/ipc/source_handle.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/log/log.hpp"

namespace tonewhirl {

struct ListeningSocket {
  UniqueFd socket;
  // The exclusive lock on <path>.lock, held as long as the socket is ours.
  // Empty for a socket that systemd passed.
  UniqueFd lock;
  // The socket file we made; empty for a socket that systemd passed, whose
  // file is systemd's.
  std::string path;
  // systemd passed it and listens on it after we are gone: it starts the
  // service again for the next connection.
  bool passed = false;
};

// Whether systemd passed us a listening socket (LISTEN_FDS, LISTEN_PID).
// The variables are removed so that children do not take it for theirs:
// call before any thread starts, since it changes the environment.
bool takeSocketActivation();

// The socket that systemd passed. Throws std::runtime_error when what was
// passed is not a socket.
ListeningSocket activatedSocket();

// Locks <path>.lock, replaces a leftover socket file and listens on path
// with mode 0600. Throws std::runtime_error with a sentence for the user.
ListeningSocket bindSocket(const std::string& path);

// Accepts connections on context's thread. A peer running as another user,
// or one past limits.sessions, is closed before it counts as a session;
// every other one is served with the handlers that accept returns. When
// connections can't be accepted (out of file descriptors), the listener
// stops watching the socket for a while instead of trying again at once.
class UnixListener {
 public:
  using AcceptHandler = std::function<SessionHandlers()>;

  UnixListener(ListeningSocket socket, GMainContext* context, LogChannel log, AcceptHandler accept,
               SessionLimits limits = kDefaultSessionLimits);
  // Destroy on context's thread, or once nothing runs the context any more.
  ~UnixListener() = default;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Any thread, once: accepts no more, and connections tried from now on
  // are refused. The socket file we made goes and the lock is dropped, so
  // that a service started now can listen at once; sessions already open
  // go on. A socket systemd passed keeps listening: connections tried now
  // wait in its backlog for the service systemd starts next.
  void stopAccepting();

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean onRetry(gpointer self);
  void watch();
  void pause(int error);
  void acceptWaiting();
  bool isOurUser(int connection) const;

  ListeningSocket socket_;
  GMainContext* context_;
  LogChannel log_;
  AcceptHandler accept_;
  std::shared_ptr<SessionPool> sessions_;
  SourceHandle source_;   // the socket watched, or the wait before the next try
  bool failing_ = false;  // accepting failed and has not worked since: logged once
  std::atomic<bool> stopped_{false};
};

}  // namespace tonewhirl
