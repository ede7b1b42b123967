// SPDX-License-Identifier: ISC
// Stands for the window of an editor that shows in a window of its own:
// the editor is built on the first bringToFront, under the title set by
// then, and shows, hides and ends by itself.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/x11/editor_ticker.hpp"
#include "platform/x11/x11_connection.hpp"
#include "rack/editor_hosting.hpp"

namespace tonewhirl {

class ExternalEditorWindow final : public EditorWindow {
 public:
  ExternalEditorWindow(std::shared_ptr<X11Connection> connection, EditorView& editor);
  ~ExternalEditorWindow() override;
  ExternalEditorWindow(const ExternalEditorWindow&) = delete;
  ExternalEditorWindow& operator=(const ExternalEditorWindow&) = delete;

  void setTitle(const std::string& title) override;
  // Where it shows is the editor's own business.
  void center() override {}
  // An editor that can't be built is logged and reports itself ended.
  void bringToFront() override;
  void orderOut() override;
  bool ended() const override;

 private:
  std::shared_ptr<X11Connection> connection_;
  EditorView& editor_;
  std::string title_;
  bool opened_ = false;
  bool failed_ = false;
  EditorTicker::Id tick_ = 0;
};

}  // namespace tonewhirl
