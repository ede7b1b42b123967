#include "platform/audio/jack_port_table.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// jackd2's segments; the registry and the control blocks are a few pages.
constexpr std::string_view kSegmentPrefix = "/dev/shm/jack-";
constexpr std::uintptr_t kSmallestPortTable = std::uintptr_t{1} << 20;

const LogChannel& portTableLog() {
  static const LogChannel channel("jack");
  return channel;
}

void remap(void* start, std::size_t length) {
  // Kernels before 5.18 can't unmap locked pages: the table stays as it is.
  if (madvise(start, length, MADV_DONTNEED_LOCKED) != 0) {
    if (errno != EINVAL) {
      portTableLog().log(LogLevel::error, "couldn't unmap JACK's port table: %s", std::strerror(errno));
    }
    return;
  }
  if (madvise(start, length, MADV_POPULATE_READ) != 0) {
    portTableLog().log(LogLevel::error, "couldn't map JACK's port table again: %s", std::strerror(errno));
  }
}

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool shared = false;
  std::string path;
};

// A line of /proc/self/maps: "start-end perms offset device inode path".
std::optional<Mapping> readMapping(const std::string& line) {
  Mapping mapping;
  char permissions[5] = {};
  int pathAt = 0;
  const char* format = "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %*s %n";
  if (std::sscanf(line.c_str(), format, &mapping.start, &mapping.end, permissions, &pathAt) < 3 || pathAt == 0) {
    return std::nullopt;
  }
  mapping.shared = permissions[3] == 's';
  mapping.path = line.substr(static_cast<std::size_t>(pathAt));
  return mapping;
}

}  // namespace

void remapJackPortTable() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::optional<Mapping> mapping = readMapping(line);
    // Only a shared mapping gets its pages back as they were.
    if (mapping && mapping->shared && mapping->path.starts_with(kSegmentPrefix) &&
        mapping->end - mapping->start >= kSmallestPortTable) {
      remap(reinterpret_cast<void*>(mapping->start), mapping->end - mapping->start);
    }
  }
}

}  // namespace tonewhirl
