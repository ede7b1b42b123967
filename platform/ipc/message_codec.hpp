// SPDX-License-Identifier: ISC
// Whole messages on the wire: one serialized GVariant a{sv} (little-endian,
// normal form) per frame payload. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace tonewhirl {

std::vector<std::uint8_t> encodeRequestMessage(const SoundHostRequest& request);
std::vector<std::uint8_t> encodeReplyMessage(const SoundHostReply& reply);
// The payload of an error frame: {"error": <s>}.
std::vector<std::uint8_t> encodeErrorMessage(std::string_view text);

// These throw DecodingError (protocol/keyed_tree.hpp) when the payload is
// not a well-formed a{sv} or the tree does not hold the record.
SoundHostRequest decodeRequestMessage(std::span<const std::uint8_t> payload);
SoundHostReply decodeReplyMessage(std::span<const std::uint8_t> payload);
std::string decodeErrorMessage(std::span<const std::uint8_t> payload);

// The same messages through GLib's own serialiser and normal-form reader
// alone: the reader above falls back to it for any shape it does not read
// itself, and it is the reference the direct codec is compared with.
std::vector<std::uint8_t> encodeRequestWithGLib(const SoundHostRequest& request);
std::vector<std::uint8_t> encodeReplyWithGLib(const SoundHostReply& reply);
SoundHostRequest decodeRequestWithGLib(std::span<const std::uint8_t> payload);

}  // namespace tonewhirl
