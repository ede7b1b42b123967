// SPDX-License-Identifier: ISC
#include "platform/lv2/state_folder.hpp"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tonewhirl {
namespace {

namespace fs = std::filesystem;

// Where instruments' folders live: one place per user, private to them.
std::string baseFolder() {
  // With XDG_RUNTIME_DIR at "/run/user/1000" this gives "/run/user/1000/tonewhirl-state"; without
  // it, user 1000 gets "/tmp/tonewhirl-1000/tonewhirl-state".
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::string base = runtime ? runtime : "/tmp/tonewhirl-" + std::to_string(getuid());
  return base + "/tonewhirl-state";
}

// The instrument hands these strings back through freePath_, which calls g_free(), so they have to
// come from GLib's allocator.
char* copyForPlugin(const std::string& path) { return g_strdup(path.c_str()); }

void writeFile(const fs::path& path, const StateData& data) {
  fs::create_directories(path.parent_path());
  // The folder is fresh and ours, and names are checked already; still,
  // never write through a link or over anything.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("can't create", path, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write() may take only part of the data or be interrupted by a signal, so it is repeated from
  // where it stopped.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, since close() may overwrite errno.
      const int error = errno;
      close(fd);
      throw fs::filesystem_error("can't write", path, std::error_code(error, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

StateData readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take the bytes as they are, whitespace included.
  return StateData(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

StateFolder::StateFolder()
    : makePath_{this,
                [](LV2_State_Make_Path_Handle handle, const char* path) -> char* {
                  // Uses current(), which keeps the reason in failure_, rather than ensure(),
                  // which would throw through the instrument's C code.
                  auto* self = static_cast<StateFolder*>(handle);
                  // A folder that can't be made leaves a path that can't be
                  // written: the instrument's save fails, and says so.
                  const std::string folder = self->current();
                  const fs::path full = fs::path(folder.empty() ? baseFolder() : folder) / path;
                  std::error_code ignored;
                  // Makes only the folders above the path; creating the file is left to the
                  // instrument.
                  fs::create_directories(full.parent_path(), ignored);
                  return copyForPlugin(full.string());
                }},
      mapPath_{this,
               [](LV2_State_Map_Path_Handle handle, const char* absolute) {
                 return copyForPlugin(static_cast<StateFolder*>(handle)->abstractPath(absolute));
               },
               [](LV2_State_Map_Path_Handle handle, const char* abstract) {
                 return copyForPlugin(static_cast<StateFolder*>(handle)->absolutePath(abstract));
               }},
      freePath_{nullptr, [](LV2_State_Free_Path_Handle, char* path) { g_free(path); }} {}

StateFolder::~StateFolder() {
  std::error_code ignored;
  // The locks in made_ are released only after this body, so no sweep can claim a folder while it
  // is being removed.
  for (const Made& folder : made_) fs::remove_all(folder.path, ignored);
}

// Made under a name no sweep looks at, locked, and only then given its
// name: a folder a sweep finds unlocked has no living owner.
std::string StateFolder::makeFolder() {
  // The caller holds lock_, because made_ changes below.
  const std::string base = baseFolder();
  const auto noRoom = [&base](int error) {
    return std::runtime_error("There's no room for the instrument's files in " + base + ": " + g_strerror(error));
  };
  // A failure here shows in mkdtemp() just after, which can't make its folder without the base.
  g_mkdir_with_parents(base.c_str(), 0700);
  std::string pattern = base + "/.making-XXXXXX";
  if (!mkdtemp(pattern.data())) throw noRoom(errno);
  UniqueFd lock(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Takes over the six characters mkdtemp() filled in: ".making-aB3xYz" becomes
  // "instrument-aB3xYz". The lock is on the open folder, not its name, so it outlasts the rename.
  std::string folder = base + "/instrument-" + pattern.substr(pattern.size() - 6);
  if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || rename(pattern.c_str(), folder.c_str()) != 0) {
    // Kept before rmdir(), which may change errno.
    const int error = errno;
    rmdir(pattern.c_str());
    throw noRoom(error);
  }
  made_.push_back({folder, std::move(lock)});
  return folder;
}

void removeUnownedStateFolders() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(baseFolder(), error)) {
    // Passes over the ".making-" folders, which may not be locked yet.
    if (entry.path().filename().string().rfind("instrument-", 0) != 0) continue;
    const UniqueFd folder(open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The lock belongs to the owner's open descriptor and goes when that closes, even if the
    // process crashed. Once taken here, it is held until the folder is gone.
    if (!folder || flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner lives
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Call with lock_ held. Makes the folder on first need; if that throws, current_ stays empty, so
// the next call tries again.
const std::string& StateFolder::currentLocked() {
  if (current_.empty()) current_ = makeFolder();
  failure_.reset();
  return current_;
}

bool StateFolder::exists() const {
  const std::lock_guard lock(lock_);
  return !current_.empty();
}

// Unlike current(), lets the error from makeFolder() reach the caller.
void StateFolder::ensure() {
  const std::lock_guard lock(lock_);
  currentLocked();
}

std::string StateFolder::current() {
  const std::lock_guard lock(lock_);
  try {
    return currentLocked();
  } catch (const std::runtime_error& e) {
    // Stays until a later call gets a folder, when currentLocked() clears it.
    failure_ = e.what();
    return {};
  }
}

std::optional<std::string> StateFolder::failure() const {
  const std::lock_guard lock(lock_);
  return failure_;
}

// A path inside a folder that was never made is none of ours.
std::string StateFolder::abstractPath(const std::string& absolute) const {
  const std::lock_guard lock(lock_);
  // The slash keeps a sibling from matching: with "/s/instrument-ab" current,
  // "/s/instrument-ab/x.wav" becomes "x.wav", but "/s/instrument-abc/x.wav" stays whole.
  const std::string folder = current_ + "/";
  return !current_.empty() && absolute.rfind(folder, 0) == 0 ? absolute.substr(folder.size()) : absolute;
}

std::string StateFolder::absolutePath(const std::string& abstract) const {
  const std::lock_guard lock(lock_);
  if (abstract.empty() || abstract.front() == '/') return abstract;
  // Only names a place; no folder is made for it.
  return (current_.empty() ? baseFolder() : current_) + "/" + abstract;
}

bool StateFolder::isPlainRelativePath(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.size() >= PATH_MAX) return false;
  std::size_t start = 0;
  for (;;) {
    // find() gives npos after the last slash, which min() turns into the end of the name.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view piece(name.data() + start, end - start);
    // Checks piece by piece: "a/b.wav" passes, while "a/../b", "a//b" and "a/" fail, the last two
    // for an empty piece.
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > NAME_MAX) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

StateDictionary StateFolder::readFiles() const {
  // Only the name is copied under the lock, so reading the files doesn't hold up other callers.
  const fs::path folder = [this] {
    const std::lock_guard lock(lock_);
    return current_;
  }();
  StateDictionary files;
  if (folder.empty()) return files;
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // is_regular_file() follows links, so links need a test of their own to be left out.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    total += it->file_size(error);
    // Tested before the file is read, so one beyond the limit is never loaded.
    if (total > kMaxFileBytes) {
      throw std::runtime_error("The instrument's own files take more than 64 MB, too much to save with its sound.");
    }
    files.emplace(it->path().lexically_relative(folder).string(), readWholeFile(it->path()));
  }
  return files;
}

// Writes the files into a new folder and leaves the current one alone until switchTo() is called
// with the result. Names must have passed isPlainRelativePath() and each value must hold
// StateData, as neither is checked here.
std::string StateFolder::prepare(const StateDictionary& files) {
  std::string folder = [&] {
    const std::lock_guard lock(lock_);
    return makeFolder();
  }();
  try {
    for (const auto& [name, data] : files) writeFile(fs::path(folder) / name, *data.as<StateData>());
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw std::runtime_error("The sound's files couldn't be written: " + e.code().message() + ".");
  }
  return folder;
}

void StateFolder::switchTo(const std::string& folder) {
  const std::lock_guard lock(lock_);
  const std::string before = current_;
  current_ = folder;
  std::error_code ignored;
  // Keeps the new folder and the one just left, and removes the rest, including prepared ones
  // never switched to. Going from A to B keeps A; going on to C removes it.
  std::erase_if(made_, [&](const Made& made) {
    if (made.path == current_ || made.path == before) return false;
    // Removed before its entry, and with it the lock, is dropped.
    fs::remove_all(made.path, ignored);
    return true;
  });
}

}  // namespace tonewhirl
