// SPDX-License-Identifier: ISC
// Work handed to a GLib main context, run once there: at once in the order
// attached, or after a delay (on the monotonic clock). Any thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace tonewhirl {

void attachWork(GMainContext* context, std::function<void()> work,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace tonewhirl
