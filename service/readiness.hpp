// Tells the service manager (systemd's NOTIFY_SOCKET) that the service is
// ready to take sessions. Main thread.
#pragma once

namespace tonewhirl {

// Sends "READY=1" when the service was started with NOTIFY_SOCKET, and
// removes the variable so that no child of ours speaks for us. Returns
// whether a notice went out; a manager that can't be reached is no reason
// not to serve.
bool notifyReady();

}  // namespace tonewhirl
