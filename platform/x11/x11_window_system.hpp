// SPDX-License-Identifier: ISC
// Editor windows on X11. The connection to the X server is opened on the
// first window asked for, and again after the server went away.
//
// Editors that show in a window of their own need the display too: their
// idle calls run with the connection.
//
// An owner drops a window before its editor, in the same turn of the main
// loop (see x11_editor_window.hpp for why; the other order works too).
//
// Threads: main thread only; the default GLib main context must run there,
// since the windows' events and the editors' idle calls come through it.
#pragma once

#include <memory>

#include "rack/editor_hosting.hpp"

namespace tonewhirl {

class X11Connection;

class X11WindowSystem final : public WindowSystem {
 public:
  X11WindowSystem();
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  // Windows may outlive this object; they keep their connection.
  std::unique_ptr<EditorWindow> createWindow(EditorView& editor) override;

 private:
  std::shared_ptr<X11Connection> connection_;
};

}  // namespace tonewhirl
