// SPDX-License-Identifier: ISC
#include "client/user_path.hpp"

#include <glib.h>
#include <pwd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tonewhirl {
namespace {

// Makes a user's path absolute in two steps: expandTilde replaces a leading ~ or ~NAME, then
// absoluteUserPath joins what is still relative to the current folder. The tilde has to go first,
// because ~/x does not itself count as absolute. The one-argument overload takes both folders from
// GLib and passes them on.
std::optional<std::string> homeOfUser(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1024);
  // ERANGE means the entry's strings did not fit, so retry with twice the room. Other failures
  // leave found null.
  while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) return std::nullopt;
  // pw_dir points into buffer, so it is copied out before buffer is freed.
  return found->pw_dir;
}

std::string expandTilde(const std::string& path, const std::string& home) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  // For ~ann/x the slash is at 4, giving the 3 characters "ann"; for ~/x the name is empty, which
  // selects home.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::optional<std::string> folder = user.empty() ? home : homeOfUser(user);
  if (!folder) return path;
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  g_autofree gchar* expanded = g_build_filename(folder->c_str(), rest.c_str(), nullptr);
  return expanded;
}

}  // namespace

std::string absoluteUserPath(const std::string& path, const std::string& home, const std::string& currentFolder) {
  std::string expanded = expandTilde(path, home);
  if (expanded.empty() || g_path_is_absolute(expanded.c_str())) return expanded;
  g_autofree gchar* absolute = g_build_filename(currentFolder.c_str(), expanded.c_str(), nullptr);
  return absolute;
}

std::string absoluteUserPath(const std::string& path) {
  g_autofree gchar* currentFolder = g_get_current_dir();
  return absoluteUserPath(path, g_get_home_dir(), currentFolder);
}

}  // namespace tonewhirl
