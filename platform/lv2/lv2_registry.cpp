// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_registry.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/lv2/catalogue_cache.hpp"
#include "platform/lv2/lilv_handles.hpp"

namespace tonewhirl {
namespace {

const LogChannel& registryLog() {
  static const LogChannel channel("lv2");
  return channel;
}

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
  if (std::string name = nodeText(author.get()); !name.empty()) return name;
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

LilvWorldPtr readLilvWorld() {
  LilvWorldPtr world(lilv_world_new());
  lilv_world_load_all(world.get());
  return world;
}

// Every plug-in's data read, in lilv's order.
std::vector<KnownPlugin> knownPlugins(LilvWorld* world) {
  std::vector<KnownPlugin> known;
  LilvNodePtr instrumentUri = makeUri(world, kInstrumentClass);
  const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world);
  const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
  LILV_FOREACH(plugins, i, plugins) {
    const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
    known.push_back({nodeText(lilv_plugin_get_uri(plugin)), lv2DisplayName(world, plugin),
                     isInstrument(classes, lilv_plugin_get_class(plugin), instrumentUri.get())});
  }
  return known;
}

}  // namespace

LilvWorld* Lv2World::lilv() {
  if (!lilv_) lilv_ = readLilvWorld();
  return lilv_.get();
}

// From the file when it was written for these bundles, else read in full
// and kept in the file for the next time.
std::shared_ptr<Lv2World> Lv2Registry::load(const std::vector<FolderStamp>& folders) {
  // The file also stamps each bundle's files: an edit in place leaves its
  // folder's time alone.
  std::vector<FolderStamp> stamps;
  std::optional<std::vector<KnownPlugin>> plugins;
  if (!cacheFile_.empty()) {
    stamps = folders;
    const std::vector<FolderStamp> files = stampFilesIn(folders);
    stamps.insert(stamps.end(), files.begin(), files.end());
    plugins = readCatalogueCache(cacheFile_, stamps);
  }
  auto loaded = std::make_shared<Lv2World>(plugins ? nullptr : readLilvWorld());
  if (!plugins) {
    plugins = knownPlugins(loaded->lilv());
    if (!cacheFile_.empty() && !writeCatalogueCache(cacheFile_, stamps, *plugins)) {
      registryLog().log(LogLevel::standard, "couldn't keep the instrument list in %s", cacheFile_.c_str());
    }
  }
  for (KnownPlugin& plugin : *plugins) {
    if (plugin.instrument) loaded->instruments.push_back({plugin.name, plugin.uri});
    loaded->names.emplace(std::move(plugin.uri), std::move(plugin.name));
  }
  return loaded;
}

std::shared_ptr<Lv2World> Lv2Registry::world() {
  std::lock_guard<std::mutex> guard(lock_);
  // Read before loading, so that a change made while loading shows next time.
  std::vector<FolderStamp> stamps = stampLv2Folders();
  if (!world_ || stamps != stamps_) {
    world_ = load(stamps);
    stamps_ = std::move(stamps);
  }
  return world_;
}

std::shared_ptr<Lv2World> Lv2Registry::lastWorld() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (world_) return world_;
  }
  return world();
}

}  // namespace tonewhirl
