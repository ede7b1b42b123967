// SPDX-License-Identifier: ISC
// The output devices a JACK server offers: each client that owns audio
// playback (input) ports, the caller's own client aside. Shared by the
// service and soundhostctl, so both name the same devices the same way.
//
// Threads: any non-real-time thread holding the client.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace tonewhirl {

struct JackDevice {
  std::string uid;                 // the client's name
  std::string name;                // its pretty name where it set one, else its name
  std::vector<std::string> ports;  // its playback ports, in their order: its channels
};

// In the order of each device's first port.
std::vector<JackDevice> listJackDevices(jack_client_t* client);

// The physical playback ports: the default output.
std::vector<std::string> physicalPlaybackPorts(jack_client_t* client);

}  // namespace tonewhirl
