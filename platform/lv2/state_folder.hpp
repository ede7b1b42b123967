// SPDX-License-Identifier: ISC
// The private folder in which one instrument keeps files of its own
// (state:makePath), and how paths in its saved state are written: a path
// inside the folder is kept relative to it, so that the file can travel in
// the blob and land in another folder on restore; any other path (a
// user's sample library) stays as it is.
//
// Threads: any; instruments call the path features from their own threads.
#pragma once

#include <lv2/state/state.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rack/state_dictionary.hpp"

namespace tonewhirl {

class StateFolder {
 public:
  // The most bytes of files a saved sound may carry: what fits in one message.
  static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

  // Makes a fresh folder.
  StateFolder();
  // Removes every folder it made, with what the instrument left there.
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  LV2_State_Make_Path* makePathFeature() { return &makePath_; }
  LV2_State_Map_Path* mapPathFeature() { return &mapPath_; }
  LV2_State_Free_Path* freePathFeature() { return &freePath_; }

  std::string current() const;
  // The path as saved state holds it, and back.
  std::string abstractPath(const std::string& absolute) const;
  std::string absolutePath(const std::string& abstract) const;

  // Every regular file under the folder, by its path relative to it. Links
  // are not followed. Throws with a text for the user when they hold more
  // than kMaxFileBytes.
  StateDictionary readFiles() const;
  // A fresh folder holding files, as readFiles() gives them; the current
  // folder stays until switchTo. Throws with a text for the user when a
  // file can't be written; nothing is left behind then.
  std::string prepare(const StateDictionary& files);
  void switchTo(const std::string& folder);

  // Whether name is a relative path of plain components: no "..", ".",
  // empty or overlong piece, not absolute.
  static bool isPlainRelativePath(const std::string& name);

 private:
  std::string makeFolder();

  mutable std::mutex lock_;
  std::string current_;
  std::vector<std::string> made_;
  LV2_State_Make_Path makePath_;
  LV2_State_Map_Path mapPath_;
  LV2_State_Free_Path freePath_;
};

}  // namespace tonewhirl
