// SPDX-License-Identifier: ISC
// Any bytes at all as a request payload: the direct reader takes only what
// GLib's normal-form reader takes, gives the same request, and every
// payload gets the same request or the same error either way; a request
// read is written back out exactly as GLib's serialiser writes it. The
// seeds are requests in GVariant text form, serialised by GLib.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/request_reader.hpp"
#include "protocol/keyed_tree.hpp"

namespace {

using tonewhirl::DecodingError;
using tonewhirl::SoundHostRequest;
using Payload = std::span<const std::uint8_t>;

// The request written back out, or the error with its kind and place.
struct Outcome {
  std::vector<std::uint8_t> request;
  std::string error;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome(Payload payload, SoundHostRequest (*decode)(Payload)) {
  try {
    return {tonewhirl::encodeRequestWithGLib(decode(payload)), ""};
  } catch (const DecodingError& error) {
    return {{}, std::to_string(static_cast<int>(error.kind())) + error.codingPath() + ": " + error.description()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Payload payload(data, size);
  const Outcome reference = outcome(payload, tonewhirl::decodeRequestWithGLib);
  if (!(outcome(payload, tonewhirl::decodeRequestMessage) == reference)) std::abort();
  if (const std::optional<SoundHostRequest> direct = tonewhirl::readRequestDirectly(payload)) {
    if (!reference.error.empty() || tonewhirl::encodeRequestMessage(*direct) != reference.request) std::abort();
  }
  return 0;
}
