// How often an output missed a cycle's deadline (an xrun). Whoever notices
// counts: the null output's render thread, JACK's notification thread. A
// timer on the main loop writes the count since the line before to the log,
// at most once a second and only when there is one, so that no line is
// ever written on the render thread.
//
// Threads: count() from any thread, wait-free; the rest on any thread but
// the render thread. The timer runs on the default GMainContext.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

namespace tonewhirl {

class XrunCounter {
 public:
  // outputName goes into the line: "2 xruns on the JACK output in the last 1.0 s".
  explicit XrunCounter(std::string outputName);
  // Xruns not yet in the log get there on the timer's next tick.
  ~XrunCounter();
  XrunCounter(const XrunCounter&) = delete;
  XrunCounter& operator=(const XrunCounter&) = delete;

  void count() noexcept;

 private:
  struct Tally;
  struct SourceUnref {
    void operator()(GSource* source) const noexcept { g_source_unref(source); }
  };

  std::shared_ptr<Tally> tally_;
  std::unique_ptr<GSource, SourceUnref> timer_;
};

}  // namespace tonewhirl
