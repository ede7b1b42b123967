// SPDX-License-Identifier: ISC
// The rack's editor window: asked for once, kept while closed, gone with
// the instrument.
#include <stdexcept>

#include "platform/text/unicode_text.hpp"
#include "rack/instrument_rack.hpp"
#include "rack/rack_log.hpp"

namespace tonewhirl {

void InstrumentRack::showEditor() {
  if (!unit_) return;
  // An editor with a window of its own ends when the user closes it.
  if (editorWindow_ && editorWindow_->ended()) closeEditor();
  if (editorWindow_) {
    editorWindow_->bringToFront();
    return;
  }
  // A second request before the editor arrives would make a second window.
  if (editorRequested_) return;
  editorRequested_ = true;
  unit_->requestEditor([weak = std::weak_ptr<InstrumentRack*>(self_), &mainQueue = mainQueue_,
                        generation = unitGeneration_](std::unique_ptr<EditorView> editor) {
    auto handedOver = std::make_shared<std::unique_ptr<EditorView>>(std::move(editor));
    mainQueue.async([weak, handedOver, generation] { presentEditor(weak, std::move(*handedOver), generation); });
  });
}

void InstrumentRack::presentEditor(const std::weak_ptr<InstrumentRack*>& rack, std::unique_ptr<EditorView> editor,
                                   std::uint64_t unitGeneration) {
  const std::shared_ptr<InstrumentRack*> alive = rack.lock();
  if (!alive || !*alive) return;
  InstrumentRack& self = **alive;
  // For an instrument that has gone since it was asked for.
  if (unitGeneration != self.unitGeneration_) return;
  self.editorRequested_ = false;
  self.present(std::move(editor));
  self.publishStatus();
}

void InstrumentRack::present(std::unique_ptr<EditorView> editor) {
  if (!editor) {
    problem_ = pluginName_ ? *pluginName_ + " has no editor." : "The plugin has no editor.";
    return;
  }
  editor_ = std::move(editor);
  std::unique_ptr<EditorWindow> window;
  try {
    window = windows_.createWindow(*editor_);
  } catch (const std::runtime_error& e) {
    editor_.reset();
    problem_ = e.what();
    rackLog().log(LogLevel::error, "couldn't show the editor: %s", e.what());
    return;
  }
  window->setTitle(editorTitle() + " — Tonewhirl");
  window->center();
  editorWindow_ = std::move(window);
  editorWindow_->bringToFront();
}

void InstrumentRack::closeEditor() {
  if (editorWindow_) editorWindow_->orderOut();
  editorWindow_.reset();
  editor_.reset();
  editorRequested_ = false;
}

// The last non-empty piece between colons, without its surrounding blanks:
// "Maker: Big Synth" gives "Big Synth".
std::string InstrumentRack::editorTitle() const {
  if (!pluginName_) return "Sound";
  const std::string& name = *pluginName_;
  const std::size_t end = name.find_last_not_of(':');
  if (end == std::string::npos) return name;  // empty, or colons only
  const std::size_t colon = name.rfind(':', end);
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  return trimSpacesAndTabs(std::string_view(name).substr(start, end + 1 - start));
}

}  // namespace tonewhirl
