// SPDX-License-Identifier: ISC
// An LV2 instrument's state in the form the rack keeps, a dictionary of
//   "plugin"      the plug-in's URI;
//   "ports"       the control input values by port symbol;
//   "properties"  what its state interface saves, by key URI, each as
//                 {"type": atom type URI, "value": value}: integers, floats,
//                 booleans, texts, URIs, URIDs (by their URI) and paths in
//                 their own kind, anything else as its bytes;
//   "files"       the files in its state folder, by path relative to it.
// Paths inside the state folder are kept relative to it; others stay
// absolute.
//
// Threads: the instrument's main-thread operations.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/lv2/control_ports.hpp"
#include "platform/lv2/state_folder.hpp"
#include "platform/lv2/urid_map.hpp"
#include "rack/state_dictionary.hpp"

namespace tonewhirl {

namespace lv2_state_keys {
inline constexpr const char* plugin = "plugin";
inline constexpr const char* ports = "ports";
inline constexpr const char* properties = "properties";
inline constexpr const char* files = "files";
}  // namespace lv2_state_keys

// One property as the state interface stores and retrieves it.
struct Lv2Property {
  LV2_URID key = 0;
  LV2_URID type = 0;
  std::vector<std::uint8_t> body;
  bool relativePath = false;  // an atom:Path still to be placed in the state folder
};

// What the instrument's save() stores, as the "properties" dictionary.
StateDictionary savedProperties(const LV2_State_Interface& state, LV2_Handle instance, UridMap& urids,
                                const StateFolder& folder, const LV2_Feature* const* features);

// Everything a dictionary asks of an instrument, checked whole before
// anything changes.
struct Lv2StateChange {
  std::vector<std::pair<std::size_t, float>> ports;    // by index into ControlPorts::ports()
  std::optional<std::vector<Lv2Property>> properties;  // absent: the dictionary names none
  std::optional<StateDictionary> files;                // data by plain relative path
};

// Reads state for an instrument with these control ports. Ports it doesn't
// have are passed over. Throws std::runtime_error with
// "That sound couldn't be read." when anything is of the wrong kind or a
// file name reaches outside the folder.
Lv2StateChange readStateChange(const StateDictionary& state, const ControlPorts& ports, UridMap& urids);

// Gives relative paths their place in folder.
void placePaths(std::vector<Lv2Property>& properties, const std::string& folder);

// Hands properties to the instrument's restore().
void restoreProperties(const LV2_State_Interface& state, LV2_Handle instance,
                       const std::vector<Lv2Property>& properties, const LV2_Feature* const* features);

}  // namespace tonewhirl
