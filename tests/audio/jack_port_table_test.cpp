// JACK's port table mapped again: still all there for the process thread,
// present and locked as libjack left it, and holding the same ports.
#include "platform/audio/jack_port_table.hpp"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio/jack_devices.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl {
namespace {

struct Mapping {
  long sizeKib = 0, residentKib = 0;
  bool locked = false;
};

// The largest of this process's mappings of jackd's segments: the table.
Mapping portTableMapping() {
  std::ifstream smaps("/proc/self/smaps");
  Mapping largest, current;
  bool inSegment = false;
  std::string line;
  const auto keep = [&] {
    if (inSegment && current.sizeKib > largest.sizeKib) largest = current;
  };
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    fields >> key;
    if (key.find('-') != std::string::npos) {  // the first line of the next mapping
      keep();
      current = {};
      inSegment = line.find("/dev/shm/jack-") != std::string::npos;
    } else if (key == "VmFlags:") {
      for (std::string flag; fields >> flag;) current.locked = current.locked || flag == "lo";
    } else if (fields >> kib) {
      if (key == "Size:") current.sizeKib = kib;
      if (key == "Rss:") current.residentKib = kib;
    }
  }
  keep();
  return largest;
}

TEST(JackPortTableTest, MappedAgainItIsPresentLockedAndHoldsTheSamePorts) {
  testing::TempFolder folder;
  harness::DummyJackServer jack(folder, 256);
  jack_client_t* client = jack.openClient("port-table");
  ASSERT_NE(client, nullptr);
  const std::vector<std::string> ports = physicalPlaybackPorts(client);
  ASSERT_FALSE(ports.empty());
  // libjack's lock, which AddressSanitizer's mlock() doesn't take.
  const bool locked = portTableMapping().locked;

  remapJackPortTable();

  const Mapping table = portTableMapping();
  EXPECT_GE(table.sizeKib, 1024);
  EXPECT_EQ(table.residentKib, table.sizeKib);
  EXPECT_EQ(table.locked, locked);
  EXPECT_EQ(physicalPlaybackPorts(client), ports);
  jack_client_close(client);
}

}  // namespace
}  // namespace tonewhirl
