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
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/unique_fd.hpp"
#include "rack/state_dictionary.hpp"

namespace tonewhirl {

class StateFolder {
 public:
  // The most bytes of files a saved sound may carry: what fits in one message.
  static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

  // Makes no folder yet: one is made when the instrument or a restore
  // first needs one.
  StateFolder();
  // Removes every folder it made, with what the instrument left there.
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  LV2_State_Make_Path* makePathFeature() { return &makePath_; }
  LV2_State_Map_Path* mapPathFeature() { return &mapPath_; }
  LV2_State_Free_Path* freePathFeature() { return &freePath_; }

  // Makes the folder now. Throws with a text for the user when it can't be.
  void ensure();
  // Whether there is a folder yet.
  bool exists() const;
  // Why the folder couldn't be made when the instrument asked for a path in
  // it, or nothing.
  std::optional<std::string> failure() const;
  // The folder, made if there is none yet; empty when it can't be made.
  std::string current();
  // The path as saved state holds it, and back.
  std::string abstractPath(const std::string& absolute) const;
  std::string absolutePath(const std::string& abstract) const;

  // Every regular file under the folder, by its path relative to it. Links
  // are not followed. Throws with a text for the user when they hold more
  // than kMaxFileBytes.
  StateDictionary readFiles() const;
  // A fresh folder holding files, as readFiles() gives them, and nothing
  // else; the current folder stays until switchTo. Throws with a text for
  // the user when a file can't be written; nothing is left behind then.
  std::string prepare(const StateDictionary& files);
  // The instrument reads folder from now on. The folder before it stays,
  // for work still reading it; the ones before that go.
  void switchTo(const std::string& folder);

  // Whether name is a relative path of plain components: no "..", ".",
  // empty or overlong piece, not absolute.
  static bool isPlainRelativePath(const std::string& name);

 private:
  // With lock_ held.
  std::string makeFolder();
  const std::string& currentLocked();

  mutable std::mutex lock_;
  std::string current_;
  std::optional<std::string> failure_;
  // Each folder made, locked for as long as this process keeps it.
  struct Made {
    std::string path;
    UniqueFd lock;
  };
  std::vector<Made> made_;
  LV2_State_Make_Path makePath_;
  LV2_State_Map_Path mapPath_;
  LV2_State_Free_Path freePath_;
};

// Removes the instruments' folders that no living process keeps: those of
// services that ended without removing them (a crash, a kill).
void removeUnownedStateFolders();

}  // namespace tonewhirl
