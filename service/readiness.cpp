// SPDX-License-Identifier: ISC
#include "service/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/unique_fd.hpp"

namespace tonewhirl {

std::string takeNotifySocket() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (!variable) return "";
  std::string path = variable;
  unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  return path;
}

bool notifyReady(const std::string& path) {
  sockaddr_un address{};
  if (path.size() < 2 || path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // "@name" is a socket in the abstract namespace: a leading zero byte and
  // no terminator.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/'));
  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  static constexpr char kReady[] = "READY=1";
  return sendto(socket.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                length) == static_cast<ssize_t>(sizeof kReady - 1);
}

}  // namespace tonewhirl
