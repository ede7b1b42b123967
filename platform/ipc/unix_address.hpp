// SPDX-License-Identifier: ISC
// The address of a Unix socket path, for binding and connecting alike.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace tonewhirl {

// Throws std::runtime_error when the path does not fit an address.
inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    throw std::runtime_error("The socket path \"" + path + "\" is empty or too long.");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace tonewhirl
