// SPDX-License-Identifier: ISC
#include "client/file_bytes.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/unique_fd.hpp"

namespace tonewhirl {
namespace {

// Reads and writes whole files for the client, turning system failures into FileError. A write
// first follows symbolic links to the real target, then picks a way by what is there: replacement
// by rename for a new file or one with a single name, writing in place for the rest. The path the
// caller gave is passed along as named, so that errors from these steps speak of it and not of the
// target or temporary file.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

FileError cantRead(const std::string& path, int error) {
  return FileError("Can't read " + path + ": " + g_strerror(error) + ".");
}

FileError cantWrite(const std::string& path, int error) {
  return FileError("Can't write " + path + ": " + g_strerror(error) + ".");
}

}  // namespace

std::vector<std::uint8_t> readFileBytes(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read before any other call can change it.
  if (!fd) throw cantRead(path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = read(fd.get(), chunk, sizeof chunk);
    if (count == 0) return bytes;
    if (count > 0) {
      // Reads until end of file and doesn't ask for a size first, so a pipe works too; an empty
      // file gives an empty vector.
      bytes.insert(bytes.end(), chunk, chunk + count);
    } else if (errno != EINTR) {
      throw cantRead(path, errno);
    }
  }
}

namespace {

constexpr int kMostLinksFollowed = 40;

// The file a chain of symbolic links ends at, existing or not.
std::string linkTarget(std::string path) {
  for (int hop = 0; hop < kMostLinksFollowed; ++hop) {
    g_autofree gchar* target = g_file_read_link(path.c_str(), nullptr);
    // Not a link, or nothing there: the chain ends here.
    if (!target) return path;
    if (g_path_is_absolute(target)) {
      path = target;
    } else {
      // A relative target counts from the link's own folder: /a/link pointing to b/c leads to
      // /a/b/c.
      g_autofree gchar* folder = g_path_get_dirname(path.c_str());
      g_autofree gchar* joined = g_build_filename(folder, target, nullptr);
      path = joined;
    }
  }
  // Links that form a loop end here too.
  throw cantWrite(path, ELOOP);
}

// 0 when every byte went, else the system's reason.
int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  // A write may take only part of the bytes, so each turn goes on from where the last one stopped.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

void writeInPlace(const std::string& named, const std::string& target, std::span<const std::uint8_t> bytes,
                  bool truncate) {
  const UniqueFd fd(open(target.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
  if (!fd) throw cantWrite(named, errno);
  int error = writeAll(fd.get(), bytes);
  // A device or a FIFO can't be synced; a regular file must reach the disk.
  if (error == 0 && truncate && fsync(fd.get()) != 0) error = errno;
  if (error != 0) throw cantWrite(named, error);
}

void replace(const std::string& named, const std::string& target, std::span<const std::uint8_t> bytes,
             const struct stat* old) {
  // In the target's own folder, since rename can't cross file systems.
  std::string temporary = target + ".XXXXXX";
  const UniqueFd fd(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) throw cantWrite(named, errno);
  // A new file keeps 0666 less the umask; an old one passes on its permission bits, with the file
  // type masked off.
  int error = old && fchmod(fd.get(), old->st_mode & 07777) != 0 ? errno : 0;
  if (error == 0) error = writeAll(fd.get(), bytes);
  // On disk before the name points at it: a crash leaves the old file or the new one.
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    // Every failure up to the rename leaves the target untouched, so only the temporary file has
    // to go.
    unlink(temporary.c_str());
    throw cantWrite(named, error);
  }
}

}  // namespace

void writeFileNamed(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string target = linkTarget(path);
  struct stat old {};
  if (stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) throw cantWrite(path, errno);
    // Also the case of a link whose target doesn't exist: the target is created and the link
    // stays.
    replace(path, target, bytes, nullptr);
  } else if (!S_ISREG(old.st_mode)) {
    writeInPlace(path, target, bytes, /*truncate=*/false);
  } else if (old.st_nlink > 1) {
    writeInPlace(path, target, bytes, /*truncate=*/true);
  } else {
    replace(path, target, bytes, &old);
  }
}

}  // namespace tonewhirl
