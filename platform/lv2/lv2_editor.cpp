// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_editor.hpp"

#include <lv2/atom/atom.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/log/log.hpp"
#include "platform/lv2/instrument_thread.hpp"
#include "platform/lv2/lilv_handles.hpp"

namespace tonewhirl {
namespace {

// The external-UI convention (kxstudio): a widget the host runs, shows and
// hides, and a host the UI tells when the user closed it.
constexpr const char* kExternalWidget = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget";
constexpr const char* kExternalHost = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host";
constexpr const char* kOldExternalHost = "http://lv2plug.in/ns/extensions/ui#external";

// What this host gives a UI; a UI that requires more can't be shown.
constexpr const char* kOffered[] = {
    LV2_URID__map,           LV2_URID__unmap,     LV2_UI__parent,       LV2_UI__resize,  LV2_UI__idleInterface,
    LV2_INSTANCE_ACCESS_URI, LV2_DATA_ACCESS_URI, LV2_OPTIONS__options, LV2_UI__portMap, LV2_UI__noUserResize,
    LV2_UI__fixedSize,       kExternalHost,       kOldExternalHost};

const LogChannel& editorLog() {
  static const LogChannel channel("editor");
  return channel;
}

// Compares whole URIs, so a feature counts only under exactly the spelling listed in kOffered.
bool offered(const char* uri) {
  for (const char* o : kOffered) {
    if (std::strcmp(o, uri) == 0) return true;
  }
  return false;
}

// Looks up the UI's required features in the world's data. A UI that requires none passes, and one
// unknown URI is enough to fail.
bool requirementsMet(LilvWorld* world, const LilvUI* ui) {
  LilvNodePtr required = makeUri(world, LV2_CORE__requiredFeature);
  LilvNodes* features = lilv_world_find_nodes(world, lilv_ui_get_uri(ui), required.get(), nullptr);
  bool met = true;
  LILV_FOREACH(nodes, i, features) {
    const LilvNode* feature = lilv_nodes_get(features, i);
    if (lilv_node_is_uri(feature) && !offered(lilv_node_as_uri(feature))) met = false;
  }
  lilv_nodes_free(features);
  return met;
}

// Parsing gives null for a URI that isn't a local file, and then there is no choice and findUi()
// tries the next UI. The choice holds its own copies of the strings, so it stays valid after the
// parsed paths and the UI collection are freed.
std::optional<EditorChoice> describe(const LilvUI* ui, const char* typeUri, bool external) {
  char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui)), nullptr);
  char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
  std::optional<EditorChoice> choice;
  if (bundle && binary) choice = EditorChoice{lilv_node_as_uri(lilv_ui_get_uri(ui)), typeUri, bundle, binary, external};
  lilv_free(bundle);
  lilv_free(binary);
  return choice;
}

// A UI whose type suil can show in a host of that type without a wrapper.
std::optional<EditorChoice> findUi(LilvWorld* world, const LilvPlugin* plugin, const char* typeUri, bool external) {
  LilvUIs* uis = lilv_plugin_get_uis(plugin);
  LilvNodePtr type = makeUri(world, typeUri);
  std::optional<EditorChoice> choice;
  LILV_FOREACH(uis, i, uis) {
    const LilvUI* ui = lilv_uis_get(uis, i);
    if (lilv_ui_is_a(ui, type.get()) && requirementsMet(world, ui)) {
      choice = describe(ui, typeUri, external);
      if (choice) break;
    }
  }
  lilv_uis_free(uis);
  return choice;
}

}  // namespace

std::optional<EditorChoice> chooseEditor(LilvWorld* world, const LilvPlugin* plugin) {
  if (auto x11 = findUi(world, plugin, LV2_UI__X11UI, false)) return x11;
  return findUi(world, plugin, kExternalWidget, true);
}

// The function table an external UI returns as its widget. The UI's binary fills it in, so the
// order and signatures of the members are fixed by the convention.
struct Lv2Editor::Widget {
  void (*run)(Widget*);
  void (*show)(Widget*);
  void (*hide)(Widget*);
};

// The other half of the convention, read by the UI's binary, so its layout is fixed too. humanId
// only points at title_, which must not change while the UI lives.
struct Lv2Editor::ExternalHost {
  void (*closed)(LV2UI_Controller controller);
  const char* humanId;
};

// Only maps the URIDs; no UI exists until open(). binding_ is declared before the URIDs, so it is
// already filled when they are mapped through it.
Lv2Editor::Lv2Editor(EditorChoice choice, EditorBinding binding)
    : choice_(std::move(choice)),
      binding_(std::move(binding)),
      eventTransfer_(binding_.urids->map(LV2_ATOM__eventTransfer)),
      floatType_(binding_.urids->map(LV2_ATOM__Float)),
      updateRate_(binding_.urids->map(LV2_UI__updateRate)) {}

Lv2Editor::~Lv2Editor() {
  // Without a host, open() never ran or failed, and there is nothing to free.
  if (!host_) return;
  binding_.ports->listen(false);
  // Waiting here also lets an idle visit queued earlier finish, since that visit uses this object.
  instrument_thread::runAndWait([this] { free_ui(); });
}

// An exception can't leave the instrument thread by itself, so it is caught there, carried over
// and thrown again on the calling thread.
EditorView::Size Lv2Editor::open(std::uintptr_t parent, const std::string& title, SizeRequest resize) {
  resize_ = std::move(resize);
  std::exception_ptr failure;
  instrument_thread::runAndWait([&] {
    try {
      instantiate_ui(parent, title);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  // Only once the UI exists, so that a failed open() leaves the outputs off. Turning it on also
  // asks for every control output anew.
  binding_.ports->listen(true);
  // A size the UI asked for while it was being made is returned below, so idle() needn't report it
  // again. Both numbers are 0 if it asked for none.
  resizePending_.store(false);
  return {askedWidth_.load(), askedHeight_.load()};
}

void Lv2Editor::instantiate_ui(std::uintptr_t parent, const std::string& title) {
  title_ = title;
  host_ = suil_host_new(write, portIndex, nullptr, nullptr);
  resizeFeature_ = {this, resizeRequested};
  dataAccess_ = {binding_.extensionData};
  externalHost_ = std::make_unique<ExternalHost>(ExternalHost{closedByUser, title_.c_str()});
  // The rate is passed by address, so it has to be a member, not a local. The zeroed second entry
  // ends the list.
  options_ = {{LV2_OPTIONS_INSTANCE, 0, updateRate_, sizeof(float), floatType_, &updateRateHz_},
              {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  // LV2 hands the parent X window over as the pointer's value.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void*>(parent)};
  // These feature records live only for this call, but what they point to is held by members or
  // the binding and stays there for the UI to use later.
  const LV2_Feature resizeFeature{LV2_UI__resize, &resizeFeature_};
  const LV2_Feature idleFeature{LV2_UI__idleInterface, nullptr};
  const LV2_Feature mapFeature{LV2_URID__map, binding_.urids->mapFeature()};
  const LV2_Feature unmapFeature{LV2_URID__unmap, binding_.urids->unmapFeature()};
  const LV2_Feature instanceFeature{LV2_INSTANCE_ACCESS_URI, binding_.instance};
  const LV2_Feature dataFeature{LV2_DATA_ACCESS_URI, &dataAccess_};
  const LV2_Feature optionsFeature{LV2_OPTIONS__options, options_.data()};
  const LV2_Feature externalFeature{kExternalHost, externalHost_.get()};
  const LV2_Feature oldExternalFeature{kOldExternalHost, externalHost_.get()};
  std::vector<const LV2_Feature*> features = {&idleFeature,     &mapFeature,  &unmapFeature,
                                              &instanceFeature, &dataFeature, &optionsFeature};
  // An external UI gets the same host record under both URIs, as it may look for either one; an
  // embedded UI gets its parent window and a way to ask for a size.
  if (choice_.external) {
    features.push_back(&externalFeature);
    features.push_back(&oldExternalFeature);
  } else {
    features.push_back(&parentFeature);
    features.push_back(&resizeFeature);
  }
  features.push_back(nullptr);
  // Some UIs write their controls while they are made.
  shownValues_.assign(binding_.controls->ports().size(), NAN);
  // The type is passed both as the container's and as the UI's own, so suil needs no wrapper
  // between toolkits. Passing this as the controller is what lets write() and portIndex() find the
  // editor.
  instance_ = suil_instance_new(host_, this, choice_.typeUri.c_str(), binding_.pluginUri.c_str(), choice_.uri.c_str(),
                                choice_.typeUri.c_str(), choice_.bundlePath.c_str(), choice_.binaryPath.c_str(),
                                features.data());
  if (!instance_) {
    // Clearing host_ here makes the destructor skip its cleanup after a failed open().
    suil_host_free(host_);
    host_ = nullptr;
    editorLog().log(LogLevel::error, "the UI %s of %s couldn't be made", choice_.uri.c_str(),
                    binding_.pluginName.c_str());
    throw std::runtime_error(binding_.pluginName + " has no editor.");
  }
  // NaN equals nothing, so each control the UI didn't write while it was made is sent to it now.
  showControlValues_ui();
}

void Lv2Editor::idle() {
  // The exchange takes a request once; several requests between two idles end in one resize to the
  // latest size.
  if (resizePending_.exchange(false) && resize_) resize_({askedWidth_.load(), askedHeight_.load()});
  // When the instrument thread is busy, further idles return here instead of piling up visits
  // behind the first.
  if (!instance_ || idleQueued_.exchange(true)) return;
  instrument_thread::post([this] {
    idle_ui();
    idleQueued_.store(false);
  });
}

void Lv2Editor::idle_ui() {
  if (!instance_) return;
  deliverOutputs_ui();
  showControlValues_ui();
  if (choice_.external) {
    auto* widget = static_cast<Widget*>(suil_instance_get_widget(instance_));
    // Once the user has closed the window, the widget is no longer run, though the instance
    // remains until it is freed.
    if (!ended_.load()) widget->run(widget);
    return;
  }
  // An embedded UI without the idle interface gets only the values delivered above.
  const auto* idle =
      static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(instance_, LV2_UI__idleInterface));
  if (idle) idle->idle(suil_instance_get_handle(instance_));
}

void Lv2Editor::deliverOutputs_ui() {
  binding_.ports->receive([this](std::uint32_t port, EditorPorts::Kind kind, const void* data, std::uint32_t size) {
    // Protocol 0 means one plain float; atoms go out under the event transfer URID, the same one
    // write() expects back.
    suil_instance_port_event(instance_, port, size, kind == EditorPorts::Kind::control ? 0 : eventTransfer_, data);
  });
}

// Values set elsewhere (a restored sound) show in the editor too.
void Lv2Editor::showControlValues_ui() {
  const ControlPorts& controls = *binding_.controls;
  for (std::size_t k = 0; k < controls.ports().size(); ++k) {
    const float value = controls.requested(k);
    if (value == shownValues_[k]) continue;
    // Recorded before the call, so that if the UI answers by writing the port at once, the value
    // write() records isn't overwritten with this older one.
    shownValues_[k] = value;
    suil_instance_port_event(instance_, controls.ports()[k].index, sizeof value, 0, &value);
  }
}

void Lv2Editor::show() {
  // An embedded UI has no window of its own, so showing and hiding it is left to whoever owns the
  // parent.
  if (!choice_.external || !instance_) return;
  instrument_thread::runAndWait([this] {
    auto* widget = static_cast<Widget*>(suil_instance_get_widget(instance_));
    widget->show(widget);
  });
}

void Lv2Editor::hide() {
  if (!choice_.external || !instance_) return;
  instrument_thread::runAndWait([this] {
    auto* widget = static_cast<Widget*>(suil_instance_get_widget(instance_));
    widget->hide(widget);
  });
}

void Lv2Editor::free_ui() {
  // The instance goes before the host it was made with. Clearing both pointers makes a second call
  // do nothing.
  if (instance_) suil_instance_free(instance_);
  instance_ = nullptr;
  if (host_) suil_host_free(host_);
  host_ = nullptr;
}

// The UI's thread. Controls are held inside their bounds on their way in.
void Lv2Editor::write(SuilController controller, std::uint32_t port, std::uint32_t size, std::uint32_t protocol,
                      const void* buffer) {
  auto* self = static_cast<Lv2Editor*>(controller);
  if (protocol == 0 && size == sizeof(float)) {
    const std::vector<ControlPorts::Port>& ports = self->binding_.controls->ports();
    // The UI names a port by the plug-in's index, while ControlPorts counts control inputs only,
    // so the matching k has to be searched for.
    for (std::size_t k = 0; k < ports.size(); ++k) {
      if (ports[k].index != port) continue;
      float value;
      std::memcpy(&value, buffer, sizeof value);
      const std::pair<std::size_t, float> change{k, value};
      self->binding_.controls->set({&change, 1});
      // Remembering the value as it was stored, after bounding, keeps the next idle visit from
      // sending the UI its own change back.
      self->shownValues_[k] = self->binding_.controls->requested(k);
    }
    return;
  }
  if (protocol == self->eventTransfer_ && size >= sizeof(LV2_Atom)) {
    const auto* atom = static_cast<const LV2_Atom*>(buffer);
    // The atom states its own body size, so it is checked against the buffer before sendEvent()
    // copies it: an 8-byte header with a 12-byte body needs a size of at least 20.
    if (sizeof(LV2_Atom) + atom->size <= size && !self->binding_.ports->sendEvent(port, *atom)) {
      editorLog().log(LogLevel::error, "an event from the editor of %s was dropped", self->binding_.pluginName.c_str());
    }
  }
}

std::uint32_t Lv2Editor::portIndex(SuilController controller, const char* symbol) {
  const auto* self = static_cast<Lv2Editor*>(controller);
  const auto found = self->binding_.portIndices.find(symbol);
  return found == self->binding_.portIndices.end() ? LV2UI_INVALID_PORT_INDEX : found->second;
}

// The UI's thread; the window follows on the main thread.
int Lv2Editor::resizeRequested(LV2UI_Feature_Handle handle, int width, int height) {
  auto* self = static_cast<Lv2Editor*>(handle);
  // The sizes are stored before the flag, so an idle() that sees the flag reads these sizes or
  // newer ones.
  self->askedWidth_.store(width);
  self->askedHeight_.store(height);
  self->resizePending_.store(true);
  return 0;
}

// Only raises the flag, as the UI is still running its own code here; freeing it is left to the
// destructor.
void Lv2Editor::closedByUser(LV2UI_Controller controller) { static_cast<Lv2Editor*>(controller)->ended_.store(true); }

}  // namespace tonewhirl
