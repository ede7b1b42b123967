// SPDX-License-Identifier: ISC
// Where the service listens, shared by service and clients.
#pragma once

#include <string>

namespace tonewhirl {

inline constexpr const char* kDefaultServiceId = "com.tonewhirl.SoundHost";

// --service-id if given, else $TONEWHIRL_SERVICE_ID, else the default.
std::string resolveServiceId(const std::string& fromOption);

// --socket if given; else $XDG_RUNTIME_DIR/<id>.sock; else
// /tmp/tonewhirl-<uid>/<id>.sock, creating that folder 0700. Throws
// std::runtime_error when the folder is not ours or is a symlink.
std::string resolveSocketPath(const std::string& fromOption, const std::string& serviceId);

}  // namespace tonewhirl
