// Work handed to a GLib main context, run once there in the order attached.
// Any thread.
#pragma once

#include <glib.h>

#include <functional>

namespace tonewhirl {

void attachWork(GMainContext* context, std::function<void()> work);

}  // namespace tonewhirl
