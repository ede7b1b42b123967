// SPDX-License-Identifier: ISC
#include "client/file_bytes.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/unique_fd.hpp"

namespace tonewhirl {
namespace {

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
  if (!fd) throw cantRead(path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = read(fd.get(), chunk, sizeof chunk);
    if (count == 0) return bytes;
    if (count > 0) {
      bytes.insert(bytes.end(), chunk, chunk + count);
    } else if (errno != EINTR) {
      throw cantRead(path, errno);
    }
  }
}

void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string temporary = path + ".XXXXXX";
  const UniqueFd fd(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) throw cantWrite(path, errno);
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size() && error == 0) {
    const ssize_t count = write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  // On disk before the name points at it: a crash leaves the old file or the new one.
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    throw cantWrite(path, error);
  }
}

}  // namespace tonewhirl
