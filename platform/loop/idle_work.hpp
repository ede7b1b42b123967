// Work handed to a GLib main context, run once there: at once in the order
// attached, or after a delay (on the monotonic clock). Any thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace tonewhirl {

// How a delay is kept: to the millisecond, or to the second, which GLib
// rounds up to a wake-up shared by every source of the context kept so.
enum class DelayKept { toTheMillisecond, toTheSecond };

void attachWork(GMainContext* context, std::function<void()> work,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                DelayKept kept = DelayKept::toTheMillisecond);

}  // namespace tonewhirl
