// SPDX-License-Identifier: ISC
// The installed plug-ins' names and kinds, kept in a file between runs so
// that a service that has just started finds an instrument by name without
// reading every plug-in's data. The file holds the stamps of the folders
// and files it was read from and is used only while they all still hold;
// one that is missing, damaged or written by another version is ignored.
//
// Threads: any; one caller per file at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/lv2/bundle_folders.hpp"

namespace tonewhirl {

struct KnownPlugin {
  std::string uri;
  std::string name;  // its display name
  bool instrument = false;
  bool operator==(const KnownPlugin&) const = default;
};

// $XDG_CACHE_HOME/tonewhirl/instruments.cache (~/.cache when not set).
std::string defaultCatalogueCacheFile();

// The plug-ins the file lists, when it was written for exactly these stamps.
std::optional<std::vector<KnownPlugin>> readCatalogueCache(const std::string& file,
                                                           const std::vector<FolderStamp>& stamps);

// Replaces the file at once, never leaving half a file; false when it
// couldn't be written.
bool writeCatalogueCache(const std::string& file, const std::vector<FolderStamp>& stamps,
                         const std::vector<KnownPlugin>& plugins);

}  // namespace tonewhirl
