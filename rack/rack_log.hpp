// SPDX-License-Identifier: ISC
#pragma once

#include "platform/log/log.hpp"

namespace tonewhirl {

// The rack's log channel (category "rack"), made on first use.
const LogChannel& rackLog();

}  // namespace tonewhirl
