// SPDX-License-Identifier: ISC
// encode/decode of every record against the keyed tree. Encoding writes
// the keys in declaration order and skips absent optionals; decoding never
// substitutes a default and throws DecodingError on the first failure.
#pragma once

#include "protocol/keyed_tree.hpp"
#include "protocol/records.hpp"

namespace tonewhirl {

inline constexpr const char* kInvalidEnvelopeText = "Invalid number of keys found, expected one.";

void encode(const SoundHostConfig& config, KeyedWriter& out);
void encode(const SoundHostEvent& event, KeyedWriter& out);
void encode(const SoundHostStatus& status, KeyedWriter& out);
void encode(const SoundHostRequest& request, KeyedWriter& out);
void encode(const SoundHostReply& reply, KeyedWriter& out);

SoundHostConfig decodeConfig(const KeyedReader& in);
SoundHostEvent decodeEvent(const KeyedReader& in);
SoundHostStatus decodeStatus(const KeyedReader& in);
SoundHostRequest decodeRequest(const KeyedReader& in);
SoundHostReply decodeReply(const KeyedReader& in);

}  // namespace tonewhirl
