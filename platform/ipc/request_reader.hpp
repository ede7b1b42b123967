// SPDX-License-Identifier: ISC
// Reads a request straight from its serialized bytes, for the shapes our
// own writers produce: one request name, its payload under "_0", events of
// exactly hostTime and bytes, a configuration of known keys. The whole
// message is checked for normal form on the way. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/records.hpp"

namespace tonewhirl {

// The request, or nullopt when the message has another shape or is not
// well formed: then the general reader decides, with its error texts.
std::optional<SoundHostRequest> readRequestDirectly(std::span<const std::uint8_t> payload);

}  // namespace tonewhirl
