// SPDX-License-Identifier: ISC
// A top-level X window that an editor builds itself inside: titled,
// closable and minimisable, of the fixed size the editor asks for. The user
// closing it only hides it.
//
// Teardown: the owner drops this object first and the editor next, in the
// same turn of the main loop. This object then only takes the window off
// the screen and hands it to the connection, which destroys it a little
// later: the editor's cleanup still destroys its own windows inside ours,
// over its own connection, and would fail (or end the process, in Xlib's
// default handling) if ours had taken them along already. The other order
// works too.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/x11/editor_ticker.hpp"
#include "platform/x11/x11_connection.hpp"
#include "rack/editor_hosting.hpp"

namespace tonewhirl {

class X11EditorWindow final : public EditorWindow, private X11Connection::EventTarget {
 public:
  // Builds editor inside a new window; throws what editor.open throws, and
  // then leaves no window behind.
  static std::unique_ptr<X11EditorWindow> create(std::shared_ptr<X11Connection> connection, EditorView& editor);

  ~X11EditorWindow() override;
  X11EditorWindow(const X11EditorWindow&) = delete;
  X11EditorWindow& operator=(const X11EditorWindow&) = delete;

  void setTitle(const std::string& title) override;
  void center() override;
  void bringToFront() override;
  void orderOut() override;
  bool ended() const override;

 private:
  // What a resize request from the editor reaches while this lives.
  struct Anchor {
    X11EditorWindow* window;
  };

  X11EditorWindow(std::shared_ptr<X11Connection> connection, EditorView& editor);

  void openEditor();
  void setWindowProperties();
  void resize(EditorView::Size size);
  void applySize();
  bool viewable();
  void withdraw();
  void activate();
  void focus();
  void handleEvent(const XEvent& event) override;

  std::shared_ptr<X11Connection> connection_;
  EditorView& editor_;
  Window window_ = None;
  EditorView::Size size_;
  XSizeHints hints_{};
  bool opened_ = false;
  bool activateWhenMapped_ = false;
  bool focusWhenMapped_ = false;
  std::shared_ptr<Anchor> anchor_;
  EditorTicker::Id tick_ = 0;
};

}  // namespace tonewhirl
