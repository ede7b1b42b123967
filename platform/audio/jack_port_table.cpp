#include "platform/audio/jack_port_table.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// jackd2's segments; the registry and the control blocks are a few pages.
constexpr const char* kSegmentPrefix = "/dev/shm/jack-";
constexpr std::uintptr_t kSmallestPortTable = std::uintptr_t{1} << 20;

const LogChannel& portTableLog() {
  static const LogChannel channel("jack");
  return channel;
}

void remap(void* start, std::size_t length) {
  // Kernels before 5.18 can't unmap locked pages: the table stays as it is.
  if (madvise(start, length, MADV_DONTNEED_LOCKED) != 0) {
    if (errno != EINVAL)
      portTableLog().log(LogLevel::error, "couldn't unmap JACK's port table: %s", std::strerror(errno));
    return;
  }
  if (madvise(start, length, MADV_POPULATE_READ) != 0) {
    portTableLog().log(LogLevel::error, "couldn't map JACK's port table again: %s", std::strerror(errno));
  }
}

}  // namespace

void remapJackPortTable() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    char permissions[5] = {};
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %*s %n", &start, &end, permissions, &pathAt) <
            3 ||
        pathAt == 0) {
      continue;
    }
    // Only a shared mapping gets its pages back as they were.
    const bool shared = permissions[3] == 's';
    if (shared && line.compare(static_cast<std::size_t>(pathAt), std::strlen(kSegmentPrefix), kSegmentPrefix) == 0 &&
        end - start >= kSmallestPortTable) {
      remap(reinterpret_cast<void*>(start), end - start);
    }
  }
}

}  // namespace tonewhirl
