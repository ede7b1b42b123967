// SPDX-License-Identifier: ISC
#include "platform/x11/x11_window_system.hpp"

#include <stdexcept>

#include "platform/x11/external_editor_window.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_editor_window.hpp"

namespace tonewhirl {

// Gives each editor a window of the kind it needs, on one connection that is opened on demand,
// shared by later windows and replaced once dead. If none can be opened, createWindow() throws
// before touching the editor.
X11WindowSystem::X11WindowSystem() = default;

X11WindowSystem::~X11WindowSystem() = default;

std::unique_ptr<EditorWindow> X11WindowSystem::createWindow(EditorView& editor) {
  if (!connection_ || connection_->dead()) connection_ = X11Connection::open();
  if (!connection_) throw std::runtime_error("No display is available to show the editor on.");
  if (editor.ownsWindow()) return std::make_unique<ExternalEditorWindow>(connection_, editor);
  return X11EditorWindow::create(connection_, editor);
}

}  // namespace tonewhirl
