// SPDX-License-Identifier: ISC
// The narrow editor interface the rack is written against: an instrument's
// editor (its own user interface) and the one window that shows it. The
// platform layer implements it (platform/lv2 the editors, platform/x11 the
// window); tests put fakes in its place.
//
// Threads: main thread, unless a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tonewhirl {

// An instrument's editor as the instrument hands it over, before anything
// of it is on screen.
class EditorView {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  using SizeRequest = std::function<void(Size size)>;

  virtual ~EditorView() = default;

  // Whether it shows in a window of its own rather than inside ours.
  virtual bool ownsWindow() const = 0;
  // Builds the editor inside parent, a native window (an X11 window id),
  // or, for an editor that owns its window, as that window titled title.
  // Returns the size it asks for; resize carries later asks. Throws
  // std::runtime_error whose text tells a user why it couldn't be built.
  virtual Size open(std::uintptr_t parent, const std::string& title, SizeRequest resize) = 0;
  // About 30 times a second while it is open: lets it draw and hear from
  // the instrument.
  virtual void idle() = 0;
  // For an editor that owns its window: shows or hides that window.
  virtual void show() {}
  virtual void hide() {}
  // For an editor that owns its window: whether the user closed it, which
  // ends it; a new one is asked for then.
  virtual bool ended() const { return false; }
};

// The window an editor shows in. Created once, kept while closed.
class EditorWindow {
 public:
  virtual ~EditorWindow() = default;

  virtual void setTitle(const std::string& title) = 0;
  // Centres it on the screen.
  virtual void center() = 0;
  // Shows it in front of every other window with the input focus, also
  // when the user had closed it, and also when another program's window
  // has the focus.
  virtual void bringToFront() = 0;
  // Takes it off the screen for good; the editor goes next.
  virtual void orderOut() = 0;
  // Whether its editor ended (one that owns its window, closed by the user).
  virtual bool ended() const = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // A window, not yet shown, that holds the editor: titled, closable and
  // minimisable, not resizable, kept when the user closes it. Throws
  // std::runtime_error whose text tells a user why there is none (no
  // display, or an editor that couldn't be built).
  virtual std::unique_ptr<EditorWindow> createWindow(EditorView& editor) = 0;
};

}  // namespace tonewhirl
