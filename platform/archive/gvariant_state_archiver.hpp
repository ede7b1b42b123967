// SPDX-License-Identifier: ISC
// The state blob on GVariant: one serialized v (little-endian, normal form)
// whose value is the dictionary as a{sv}. Like an archive's root object it
// names its own type, so restoring reads exactly what capturing wrote.
// Property-list values map one kind each way: boolean b, integer x, float
// d, text s, data ay, array av, dictionary a{sv}. Any thread.
#pragma once

#include "rack/state_archiver.hpp"

namespace tonewhirl {

class GVariantStateArchiver final : public StateArchiver {
 public:
  std::vector<std::uint8_t> archive(const StateDictionary& dictionary) const override;
  std::optional<StateDictionary> unarchiveDictionary(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace tonewhirl
