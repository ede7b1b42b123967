// SPDX-License-Identifier: ISC
#include "platform/x11/external_editor_window.hpp"

#include <exception>

#include "platform/log/log.hpp"

namespace tonewhirl {

// Opens an editor on first demand and then keeps it drawing through the connection's shared
// ticker. The first bringToFront() settles whether opened_ or failed_ is set. A failed open is
// final: ended() stays true from then on.
ExternalEditorWindow::ExternalEditorWindow(std::shared_ptr<X11Connection> connection, EditorView& editor)
    : connection_(std::move(connection)), editor_(editor) {}

// An editor that never opened leaves tick_ at 0, which the ticker never hands out. Otherwise the
// removal must happen here, as the tick captures this.
ExternalEditorWindow::~ExternalEditorWindow() { connection_->ticker().remove(tick_); }

void ExternalEditorWindow::setTitle(const std::string& title) { title_ = title; }

void ExternalEditorWindow::bringToFront() {
  if (ended()) return;
  if (!opened_) {
    // The rack expects no exception from here, and the editor's message
    // has nowhere else to go.
    try {
      editor_.open(0, title_, {});
    } catch (const std::exception& failure) {
      static const LogChannel channel("editor");
      channel.log(LogLevel::error, "The editor could not be opened: %s", failure.what());
      failed_ = true;
      return;
    }
    opened_ = true;
    tick_ = connection_->ticker().add([this] {
      if (!ended()) editor_.idle();
    });
  }
  editor_.show();
}

void ExternalEditorWindow::orderOut() {
  if (opened_ && !ended()) editor_.hide();
}

bool ExternalEditorWindow::ended() const { return failed_ || connection_->dead() || editor_.ended(); }

}  // namespace tonewhirl
