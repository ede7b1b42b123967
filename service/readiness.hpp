// SPDX-License-Identifier: ISC
// Tells the service manager (systemd's NOTIFY_SOCKET) that the service is
// ready to take sessions. Main thread.
#pragma once

#include <string>

namespace tonewhirl {

// The manager's socket for notices (NOTIFY_SOCKET), or "" when there is
// none. The variable is removed so that no child of ours speaks for us:
// call before any thread starts, since it changes the environment.
std::string takeNotifySocket();

// Sends "READY=1" to the socket that takeNotifySocket gave. Returns whether
// a notice went out; a manager that can't be reached is no reason not to
// serve.
bool notifyReady(const std::string& path);

}  // namespace tonewhirl
