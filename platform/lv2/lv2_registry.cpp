#include "platform/lv2/lv2_registry.hpp"

#include <string>
#include <utility>

#include "platform/lv2/lilv_handles.hpp"

namespace tonewhirl {
namespace {

constexpr const char* kInstrumentClass = LILV_NS_LV2 "InstrumentPlugin";
constexpr const char* kDoapName = "http://usefulinc.com/ns/doap#name";

bool isInstrument(const LilvPluginClasses* classes, const LilvPluginClass* cls, const LilvNode* instrumentUri) {
  // Walk up the class tree; a cycle in broken data ends after a bound.
  for (int depth = 0; cls && depth < 32; ++depth) {
    if (lilv_node_equals(lilv_plugin_class_get_uri(cls), instrumentUri)) return true;
    const LilvNode* parent = lilv_plugin_class_get_parent_uri(cls);
    cls = parent ? lilv_plugin_classes_get_by_uri(classes, parent) : nullptr;
  }
  return false;
}

// The author's name, else the project's name, else empty.
std::string makerOf(LilvWorld* world, const LilvPlugin* plugin) {
  LilvNodePtr author(lilv_plugin_get_author_name(plugin));
  if (const std::string name = nodeText(author.get()); !name.empty()) return name;
  LilvNodePtr project(lilv_plugin_get_project(plugin));
  if (!project) return {};
  LilvNodePtr doapName = makeUri(world, kDoapName);
  LilvNodePtr projectName(lilv_world_get(world, project.get(), doapName.get(), nullptr));
  return nodeText(projectName.get());
}

// "Maker: Plugin name", or the plug-in name alone.
std::string lv2DisplayName(LilvWorld* world, const LilvPlugin* plugin) {
  LilvNodePtr nameNode(lilv_plugin_get_name(plugin));
  std::string name = nodeText(nameNode.get());
  if (name.empty()) name = nodeText(lilv_plugin_get_uri(plugin));
  const std::string maker = makerOf(world, plugin);
  return maker.empty() ? name : maker + ": " + name;
}

std::shared_ptr<Lv2World> loadLv2World() {
  auto loaded = std::make_shared<Lv2World>();
  loaded->lilv.reset(lilv_world_new());
  LilvWorld* world = loaded->lilv.get();
  lilv_world_load_all(world);
  LilvNodePtr instrumentUri = makeUri(world, kInstrumentClass);
  const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world);
  const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
  LILV_FOREACH(plugins, i, plugins) {
    const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
    std::string uri = nodeText(lilv_plugin_get_uri(plugin));
    std::string name = lv2DisplayName(world, plugin);
    if (isInstrument(classes, lilv_plugin_get_class(plugin), instrumentUri.get())) {
      loaded->instruments.push_back({name, uri});
    }
    loaded->names.emplace(std::move(uri), std::move(name));
  }
  return loaded;
}

}  // namespace

std::shared_ptr<Lv2World> Lv2Registry::world() {
  std::lock_guard<std::mutex> guard(lock_);
  // Read before loading, so that a change made while loading shows next time.
  std::vector<FolderStamp> stamps = stampLv2Folders();
  if (!world_ || stamps != stamps_) {
    world_ = loadLv2World();
    stamps_ = std::move(stamps);
  }
  return world_;
}

}  // namespace tonewhirl
