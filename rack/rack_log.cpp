// SPDX-License-Identifier: ISC
#include "rack/rack_log.hpp"

namespace tonewhirl {

const LogChannel& rackLog() {
  static const LogChannel channel("rack");
  return channel;
}

}  // namespace tonewhirl
