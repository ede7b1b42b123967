// SPDX-License-Identifier: ISC
// How often an output missed a cycle's deadline (an xrun). Whoever notices
// counts: the null output's render thread, JACK's notification thread. The
// main loop writes the count since the line before to the log, at most once
// a second and only when there is one, so that no line is ever written on
// the render thread. Without xruns the main loop never wakes for them.
//
// Threads: count() from any thread, wait-free; the rest on any thread but
// the render thread. The lines are written from the default GMainContext.
#pragma once

#include <glib.h>

#include <string>

namespace tonewhirl {

class XrunCounter {
 public:
  // outputName goes into the line: "2 xruns on the JACK output in the last 1.0 s".
  explicit XrunCounter(std::string outputName);
  // Xruns not yet in the log still get there, when their line is due; the
  // main loop then ends the source.
  ~XrunCounter();
  XrunCounter(const XrunCounter&) = delete;
  XrunCounter& operator=(const XrunCounter&) = delete;

  // The first xrun after a line wakes the main loop (a write to its wake-up
  // descriptor); the others only count.
  void count() noexcept;

  struct Tally;

 private:
  Tally* tally_;  // owned by its source in the default GMainContext
};

}  // namespace tonewhirl
