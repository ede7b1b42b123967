// SPDX-License-Identifier: ISC
#include "platform/ipc/socket_path.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tonewhirl {
namespace {

// Settles the service id and the socket path by taking the first non-empty source in a fixed
// order. An unset variable and an empty one both read as an empty string, so empty() alone moves a
// resolver on to its next choice. Only the last choice for the path touches the file system.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// /tmp is shared with everybody: the folder must be a real folder of ours,
// or another user could read or replace our socket.
std::string privateTmpFolder() {
  std::string folder = "/tmp/tonewhirl-" + std::to_string(getuid());
  // EEXIST is no failure, since an earlier run may have made the folder; the checks below then
  // judge whatever is there.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Can't create the folder " + folder + ": " + g_strerror(errno) + ".");
  struct stat info {};
  // stat would follow a link and describe its target, so the symlink check could never match.
  if (lstat(folder.c_str(), &info) != 0)
    throw std::runtime_error("Can't look at the folder " + folder + ": " + g_strerror(errno) + ".");
  if (S_ISLNK(info.st_mode)) throw std::runtime_error(folder + " is a symbolic link; remove it and try again.");
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(folder + " is not a folder; remove it and try again.");
  if (info.st_uid != getuid()) throw std::runtime_error(folder + " belongs to another user; remove it and try again.");
  // A mode of 0755 leaves 055 under the mask and is tightened; 0700 leaves 0 and skips chmod.
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("Can't make the folder " + folder + " private: " + g_strerror(errno) + ".");
  return folder;
}

}  // namespace

std::string resolveServiceId(const std::string& fromOption) {
  if (!fromOption.empty()) return fromOption;
  const std::string fromEnvironment = environmentValue("TONEWHIRL_SERVICE_ID");
  return fromEnvironment.empty() ? kDefaultServiceId : fromEnvironment;
}

std::string resolveSocketPath(const std::string& fromOption, const std::string& serviceId) {
  if (!fromOption.empty()) return fromOption;
  const std::string fileName = serviceId + ".sock";
  const std::string runtimeFolder = environmentValue("XDG_RUNTIME_DIR");
  if (!runtimeFolder.empty()) return runtimeFolder + "/" + fileName;
  return privateTmpFolder() + "/" + fileName;
}

}  // namespace tonewhirl
