// SPDX-License-Identifier: ISC
// The installed LV2 plug-ins, read into one lilv world that the catalogue
// and the instruments share. The world is loaded again only when a folder
// on the search path, or a bundle folder in one, changed since it was
// loaded: an added or removed bundle shows at the next listing, while an
// unchanged listing costs a few stat calls whatever the number of bundles.
// The plug-ins' names and kinds are kept in a file (catalogue_cache.hpp),
// so that a world whose bundles are as they were at the last full read
// lists its instruments without reading any plug-in's data; its lilv world
// is then read on first use, which is the first instrument made from it.
//
// lilv is not thread-safe. A world is read on the thread that loads it
// until it is handed out; from then on its lilv world is used on the
// instruments' thread alone (instrument_thread.hpp). So a listing never
// waits for an instrument being made, however long that takes, and an
// instrument keeps the world it was made from, its bundle included, for as
// long as it lives.
#pragma once

#include <lilv/lilv.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lv2/bundle_folders.hpp"
#include "platform/lv2/lilv_handles.hpp"
#include "rack/audio_hosting.hpp"

namespace tonewhirl {

class Lv2World {
 public:
  explicit Lv2World(LilvWorldPtr read = nullptr) : lilv_(std::move(read)) {}
  // Instruments' thread only once handed out; reads the world when the
  // plug-ins below came from the file.
  LilvWorld* lilv();

  // Plug-ins of class lv2:InstrumentPlugin or one of its subclasses, in
  // lilv's order; the identity is the plug-in's URI.
  std::vector<CatalogueEntry> instruments;
  // Every plug-in's display name by URI: "Maker: Plugin name" when it names
  // its author or project, else the plug-in name alone.
  std::map<std::string, std::string> names;

 private:
  LilvWorldPtr lilv_;
};

class Lv2Registry {
 public:
  // cacheFile: where the plug-ins' names and kinds are kept between runs;
  // empty for nowhere.
  explicit Lv2Registry(std::string cacheFile = {}) : cacheFile_(std::move(cacheFile)) {}

  // The world as the folders hold it now. Any thread; a caller that finds
  // the folders changed loads them while others wait for it.
  std::shared_ptr<Lv2World> world();
  // The world the last call to world() read, without looking at the
  // folders again; as world() when there was none.
  std::shared_ptr<Lv2World> lastWorld();

 private:
  std::shared_ptr<Lv2World> load(const std::vector<FolderStamp>& folders);

  const std::string cacheFile_;
  std::mutex lock_;
  std::vector<FolderStamp> stamps_;
  std::shared_ptr<Lv2World> world_;
};

}  // namespace tonewhirl
