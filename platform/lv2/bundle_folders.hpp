// SPDX-License-Identifier: ISC
// What the folders lilv reads plug-ins from look like now: each folder on
// the LV2 search path and each bundle folder in it, with its modification
// time. Two equal readings mean no bundle was added, removed or rewritten
// in between. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tonewhirl {

struct FolderStamp {
  std::string path;
  std::int64_t modifiedNs = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderStamp&) const = default;
};

// The folders of LV2_PATH, or of lilv's default path when it is not set.
std::vector<std::string> lv2SearchPath();

// Every existing search folder and every folder inside one, in path order
// and then by name.
std::vector<FolderStamp> stampLv2Folders();

// Every file directly inside the folders, in their order and then by name:
// a file rewritten in place leaves its folder's stamp as it was.
std::vector<FolderStamp> stampFilesIn(const std::vector<FolderStamp>& folders);

}  // namespace tonewhirl
