// SPDX-License-Identifier: ISC
#include "platform/lv2/bundle_folders.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tonewhirl {
namespace {

// The path lilv searches when LV2_PATH is not set, as Debian builds it.
constexpr const char* kDefaultLv2Path = "~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Replaces only a leading "~/": with HOME=/home/a, "~/.lv2" becomes "/home/a/.lv2". Anything else,
// or any path while HOME is unset, comes back unchanged.
std::string expandHome(const std::string& folder) {
  const char* home = std::getenv("HOME");
  if (folder.rfind("~/", 0) == 0 && home) return home + folder.substr(1);
  return folder;
}

// The stamp of what path names, when it is of the kind asked for.
bool stampOf(const std::string& path, FolderStamp& stamp, bool folder = true) {
  struct stat info {};
  // stat follows symbolic links, so a linked bundle gets its target's time and inode under the
  // link's own path. On failure stamp keeps its old contents.
  if (stat(path.c_str(), &info) != 0 || (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) return false;
  stamp = {path, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec, info.st_ino};
  return true;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // readdir promises no order; sorting gives an unchanged folder the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> lv2SearchPath() {
  const char* set = std::getenv("LV2_PATH");
  // An LV2_PATH that is set but empty yields no folders rather than the default ones.
  const std::string path = set ? set : kDefaultLv2Path;
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further colon, find gives npos and min cuts it to the path's end. "a::b" gives a,
    // skips the empty piece at 2, gives b, then start is 5 and the loop ends.
    const std::size_t end = std::min(path.find(':', start), path.size());
    if (end > start) folders.push_back(expandHome(path.substr(start, end - start)));
    start = end + 1;
  }
  return folders;
}

std::vector<FolderStamp> stampLv2Folders() {
  std::vector<FolderStamp> stamps;
  FolderStamp stamp;
  for (const std::string& folder : lv2SearchPath()) {
    if (!stampOf(folder, stamp)) continue;
    // A folder's own time changes when an entry is added or removed, so it is stamped besides the
    // bundles in it.
    stamps.push_back(stamp);
    for (const std::string& name : namesIn(folder)) {
      if (stampOf(folder + "/" + name, stamp)) stamps.push_back(stamp);
    }
  }
  return stamps;
}

std::vector<FolderStamp> stampFilesIn(const std::vector<FolderStamp>& folders) {
  std::vector<FolderStamp> stamps;
  FolderStamp stamp;
  for (const FolderStamp& folder : folders) {
    for (const std::string& name : namesIn(folder.path)) {
      // Editing a file in place leaves its folder's time alone, so only the file's own stamp shows
      // it. Subfolders are not entered.
      if (stampOf(folder.path + "/" + name, stamp, /*folder=*/false)) stamps.push_back(stamp);
    }
  }
  return stamps;
}

}  // namespace tonewhirl
