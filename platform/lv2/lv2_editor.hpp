// SPDX-License-Identifier: ISC
// An LV2 instrument's own user interface, hosted through suil: an X11 UI
// inside the window it is given, or an external UI that shows a window of
// its own. Whatever toolkit a UI uses, it is made, idled and freed on the
// instrument thread, where toolkits that instruments bring up already
// live. Controls it moves reach the instrument through ControlPorts,
// events through EditorPorts; the instrument's outputs and the control
// values it holds come back to it at idle time.
//
// Threads: the main thread, which blocks while the instrument thread opens
// or frees the UI; idle work only queues a visit to the instrument thread.
#pragma once

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/lv2/control_ports.hpp"
#include "platform/lv2/editor_ports.hpp"
#include "platform/lv2/urid_map.hpp"
#include "rack/editor_hosting.hpp"

namespace tonewhirl {

// The parts of an instrument its editor works with; they outlive it.
struct EditorBinding {
  std::string pluginUri;
  std::string pluginName;
  LV2_Handle instance = nullptr;
  const void* (*extensionData)(const char* uri) = nullptr;
  UridMap* urids = nullptr;
  ControlPorts* controls = nullptr;
  EditorPorts* ports = nullptr;
  std::map<std::string, std::uint32_t> portIndices;  // by symbol
};

// Which of an instrument's UIs to show, as lilv describes it.
struct EditorChoice {
  std::string uri, typeUri, bundlePath, binaryPath;
  bool external = false;
};

// The UI of plugin that this host can show: an X11 UI first, then an
// external one; nothing when there is none.
std::optional<EditorChoice> chooseEditor(LilvWorld* world, const LilvPlugin* plugin);

class Lv2Editor final : public EditorView {
 public:
  Lv2Editor(EditorChoice choice, EditorBinding binding);
  ~Lv2Editor() override;
  Lv2Editor(const Lv2Editor&) = delete;
  Lv2Editor& operator=(const Lv2Editor&) = delete;

  bool ownsWindow() const override { return choice_.external; }
  Size open(std::uintptr_t parent, const std::string& title, SizeRequest resize) override;
  void idle() override;
  void show() override;
  void hide() override;
  bool ended() const override { return ended_.load(); }

 private:
  struct Widget;  // the external UI's widget functions
  static void write(SuilController controller, std::uint32_t port, std::uint32_t size, std::uint32_t protocol,
                    const void* buffer);
  static std::uint32_t portIndex(SuilController controller, const char* symbol);
  static int resizeRequested(LV2UI_Feature_Handle handle, int width, int height);
  static void closedByUser(LV2UI_Controller controller);

  void instantiate_ui(std::uintptr_t parent, const std::string& title);
  void idle_ui();
  void deliverOutputs_ui();
  void showControlValues_ui();
  void free_ui();

  EditorChoice choice_;
  EditorBinding binding_;
  LV2_URID eventTransfer_, floatType_, updateRate_;
  float updateRateHz_ = 30;
  SuilHost* host_ = nullptr;
  SuilInstance* instance_ = nullptr;
  SizeRequest resize_;
  std::atomic<int> askedWidth_{0}, askedHeight_{0};
  std::atomic<bool> resizePending_{false};
  LV2UI_Resize resizeFeature_{};
  LV2_Extension_Data_Feature dataAccess_{};
  std::string title_;
  std::vector<LV2_Options_Option> options_;
  std::vector<float> shownValues_;  // control inputs as the UI last heard of them
  std::atomic<bool> ended_{false};
  // One idle at a time waits for the instrument thread; freeing the UI
  // queues behind it.
  std::atomic<bool> idleQueued_{false};
  struct ExternalHost;
  std::unique_ptr<ExternalHost> externalHost_;
};

}  // namespace tonewhirl
