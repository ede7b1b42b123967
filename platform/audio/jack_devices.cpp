// SPDX-License-Identifier: ISC
#include "platform/audio/jack_devices.hpp"

#include <jack/metadata.h>
#include <jack/uuid.h>

#include <algorithm>

namespace tonewhirl {
namespace {

// Groups the server's audio input ports by owning client, so that each client becomes one device.
// PortList owns the array jack_get_ports() returns and frees it after its names are copied out.
struct PortList {
  const char** names;
  explicit PortList(const char** n) : names(n) {}
  ~PortList() { jack_free(names); }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;
  std::vector<std::string> all() const {
    std::vector<std::string> ports;
    for (std::size_t i = 0; names && names[i]; ++i) ports.emplace_back(names[i]);
    return ports;
  }
};

// "synth:in_1" gives "synth"; a name without a colon comes back whole, as find() then returns
// npos.
std::string clientOf(const std::string& port) { return port.substr(0, port.find(':')); }

// A failure at any step, or an empty pretty name, leaves the client's name as the result.
std::string prettyName(jack_client_t* client, const std::string& clientName) {
  std::string name = clientName;
  char* uuidText = jack_get_uuid_for_client_name(client, clientName.c_str());
  jack_uuid_t uuid{};
  if (uuidText && jack_uuid_parse(uuidText, &uuid) == 0) {
    char* value = nullptr;
    char* type = nullptr;
    if (jack_get_property(uuid, JACK_METADATA_PRETTY_NAME, &value, &type) == 0 && value && *value) name = value;
    jack_free(value);
    jack_free(type);
  }
  jack_free(uuidText);
  return name;
}

}  // namespace

std::vector<JackDevice> listJackDevices(jack_client_t* client) {
  const PortList inputs(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput));
  const std::string self = jack_get_client_name(client);
  std::vector<JackDevice> devices;
  for (const std::string& port : inputs.all()) {
    const std::string owner = clientOf(port);
    if (owner == self) continue;
    auto device = std::find_if(devices.begin(), devices.end(), [&](const JackDevice& d) { return d.uid == owner; });
    // The uid stands in as the name until the loop below, which looks names up once per device,
    // not per port.
    if (device == devices.end()) device = devices.insert(devices.end(), JackDevice{owner, owner, {}});
    device->ports.push_back(port);
  }
  for (JackDevice& device : devices) device.name = prettyName(client, device.uid);
  return devices;
}

std::vector<std::string> physicalPlaybackPorts(jack_client_t* client) {
  // The temporary PortList lives until the full expression ends, so the names are copied before
  // they are freed.
  return PortList(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)).all();
}

}  // namespace tonewhirl
