// SPDX-License-Identifier: ISC
// One connection to the X server named by DISPLAY. Its events are handled
// on the default GLib main context as they come and go to the window they
// are for. When the server goes away the connection goes dead: it makes no
// X call after that, its sources stop, and the windows on it report their
// editors as ended.
//
// Threads: main thread only. The X error handlers installed here are the
// whole process's and stay installed once set; they may run on any thread
// that an editor's own Xlib code runs on.
//
// The limit: an editor's user interface holds an X connection of its own.
// Errors on it are logged and ignored here, but Xlib answers the loss of
// that connection by ending the process unless the editor set its own exit
// handler on it; nothing here can change that for a connection it doesn't
// own.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/source_handle.hpp"
#include "platform/x11/editor_ticker.hpp"
#include "platform/x11/x11_display.hpp"

namespace tonewhirl {

class X11Connection {
 public:
  class EventTarget {
   public:
    virtual void handleEvent(const XEvent& event) = 0;

   protected:
    ~EventTarget() = default;
  };

  // Requests inside one fail quietly; caught() tells whether one did.
  class ErrorTrap {
   public:
    explicit ErrorTrap(X11Connection& connection);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server's answer to everything sent so far.
    bool caught();

   private:
    X11Connection& connection_;
    unsigned long outerSerial_;
    bool outerCaught_;
  };

  // Nothing when DISPLAY names no display or its server can't be reached.
  static std::shared_ptr<X11Connection> open();

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_.get(); }
  bool dead() const { return dead_; }
  int screen() const;
  Window root() const;
  Atom atom(const char* name);
  EditorTicker& ticker() { return ticker_; }

  // Events for window go to target until detached.
  void attach(Window window, EventTarget& target);
  void detach(Window window);

  // Whether an EWMH window manager runs on the screen now.
  bool windowManagerRunning();
  // The server's time now, read through a property change on window, which
  // must select PropertyChangeMask; CurrentTime when it can't be read.
  Time serverTime(Window window);
  // Destroys window a little later, once whatever still cleans up inside it
  // in this turn of the main loop has done so.
  void retire(Window window);

 private:
  struct EventSource;
  friend class ErrorTrap;
  friend struct ProcessErrorHandlers;

  explicit X11Connection(DisplayHandle display);

  static gboolean prepareEvents(GSource* source, gint* timeout);
  static gboolean checkEvents(GSource* source);
  static gboolean dispatchEvents(GSource* source, GSourceFunc callback, gpointer data);
  static gboolean onRetireTimer(gpointer data);
  static void onConnectionLost(Display* display, void* data);

  bool eventsWaiting(bool socketReadable) const;
  void handleEvents();
  void stopAfterLoss();
  void destroyRetired();
  bool trapError(const XErrorEvent& error);

  // First, so that it closes last.
  DisplayHandle display_;
  bool dead_ = false;
  bool stoppedAfterLoss_ = false;
  std::unordered_map<std::string, Atom> atoms_;
  std::unordered_map<Window, EventTarget*> targets_;
  std::vector<Window> retired_;
  EditorTicker ticker_;
  SourceHandle events_;
  gpointer eventsTag_ = nullptr;
  SourceHandle retireTimer_;
  // Where the innermost error trap began; 0 when none is set.
  unsigned long trapSerial_ = 0;
  bool trapCaught_ = false;
};

}  // namespace tonewhirl
