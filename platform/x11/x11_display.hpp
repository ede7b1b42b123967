// SPDX-License-Identifier: ISC
// Xlib, and owners of what it hands out: a display connection, and memory that
// XFree releases.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace tonewhirl {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

using DisplayHandle = std::unique_ptr<Display, DisplayClose>;

struct XFreeRelease {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};

template <typename T>
using XFreePointer = std::unique_ptr<T, XFreeRelease>;

}  // namespace tonewhirl
