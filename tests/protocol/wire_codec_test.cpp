// SPDX-License-Identifier: ISC
// The direct codec against GLib's own serialiser and normal-form reader:
// the same bytes for every message we write, and for any payload at all the
// same outcome: the same request, or the same error.
#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ipc/gvariant_tree.hpp"
#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/request_reader.hpp"
#include "tests/protocol/wire_samples.hpp"

namespace tonewhirl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fullStatus;
using testing::payloadOf;

// Each byte becomes two lower-case digits and a space, so 0x0a 0xff reads "0a ff ".
std::string hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // The format yields three characters and a terminator, which fills the four exactly; a wider
    // format would be cut short by snprintf.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", byte);
    text += pair;
  }
  return text;
}

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, wrapping at i = 37 from 262 to 6. As 7 is
// odd, the pattern repeats only after 256 bytes, so a shifted, dropped or swapped byte shows in a
// comparison.
Bytes sequence(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Times climb from 5000000 in steps of 1000. The middle byte is masked to seven bits, so event 127
// carries 0x7f and event 128 starts again at 0.
std::vector<SoundHostEvent> events(std::size_t count) {
  std::vector<SoundHostEvent> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({5000000u + i * 1000u, {0x90, static_cast<std::uint8_t>(i & 0x7f), 0x64}});
  }
  return list;
}

// Every request kind, with payloads long enough for each width of offset.
std::vector<SoundHostRequest> requests() {
  // Values that compare badly as numbers: NaN differs from itself and -0.0 equals 0.0. The tests
  // compare encoded bytes, where NaN can match and the sign of zero counts.
  SoundHostConfig odd;
  odd.plugin = "Ünïcode Synth";
  odd.outputDeviceUID = "";
  odd.outputChannel = std::numeric_limits<std::int64_t>::min();
  odd.level = std::numeric_limits<double>::quiet_NaN();
  odd.offsetSeconds = -0.0;
  SoundHostConfig named;
  // A GVariant container longer than 255 bytes needs offsets of two bytes, and 300 characters pass
  // that bound.
  named.plugin = std::string(300, 'k');
  named.outputDeviceUID = "system";
  named.outputChannel = 2;
  return {
      SoundHostRequest::status(),
      SoundHostRequest::listInstruments(),
      SoundHostRequest::start({}),
      SoundHostRequest::start(odd),
      SoundHostRequest::start(named),
      SoundHostRequest::stop(),
      SoundHostRequest::midi({}),
      SoundHostRequest::midi(events(1)),
      SoundHostRequest::midi(events(64)),
      SoundHostRequest::midi(events(3000)),
      SoundHostRequest::midi({{0, {}}, {std::numeric_limits<std::uint64_t>::max(), sequence(300)}}),
      // Each length read as a whole, and both sides of what an event keeps inline.
      SoundHostRequest::midi({{1, {0xF8}}, {2, {0xC0, 5}}, {3, {0x90, 60, 100}}, {4, sequence(16)}, {5, sequence(17)}}),
      SoundHostRequest::panic(),
      SoundHostRequest::captureState(),
      SoundHostRequest::restoreState({}),
      SoundHostRequest::restoreState(sequence(4)),
      SoundHostRequest::restoreState(sequence(300)),
      SoundHostRequest::restoreState(sequence(70000)),
      SoundHostRequest::showEditor(),
  };
}

// Every reply field present and absent, texts GVariant cannot carry as
// they are, and lists long enough for each width of offset.
std::vector<SoundHostReply> replies() {
  // The first reply has only a default status and the second has the status filled in; the ones
  // below each change one aspect.
  std::vector<SoundHostReply> list{SoundHostReply(SoundHostStatus{}), SoundHostReply(fullStatus())};
  SoundHostStatus extreme = fullStatus();
  extreme.bufferFrames = -256;
  extreme.peakDecibels = -std::numeric_limits<double>::infinity();
  list.emplace_back(extreme);
  // GVariant strings must be valid UTF-8 without inner NULs. These two texts break one rule each,
  // so both serialisers have to repair them, and to the same bytes.
  SoundHostStatus repaired;
  repaired.pluginName = "bad \xff byte";
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  repaired.problem = std::string("a\0b", 3);
  list.emplace_back(repaired);
  SoundHostReply empty(SoundHostStatus{});
  // Emplacing gives fields that are present but empty, which must be written differently from
  // absent ones.
  empty.instruments.emplace();
  empty.state.emplace();
  empty.error = "";
  list.push_back(empty);
  SoundHostReply listing(fullStatus());
  listing.instruments.emplace();
  // An entry takes 20 to 23 bytes with its terminator, about 67900 bytes for all 3000. That passes
  // 65535, so the list needs offsets of four bytes.
  for (int i = 0; i < 3000; ++i) listing.instruments->push_back("Maker " + std::to_string(i) + ": Instrument");
  list.push_back(listing);
  // One size for each width of offset: 4 bytes leave room for one-byte offsets, 300 need two and
  // 70000 need four.
  for (const std::size_t size : {4, 300, 70000}) {
    SoundHostReply captured(fullStatus());
    captured.state = sequence(size);
    captured.error = "That sound couldn't be read.";
    list.push_back(captured);
  }
  return list;
}

// What a decoder made of a payload: the request written back out, or the
// error with its kind and place.
struct Outcome {
  // Empty whenever error is set; error in turn is empty after a successful decoding, and describe
  // relies on that to tell the two apart.
  Bytes request;
  std::string error;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Both decoders' results are written back by the same GLib encoder, so a difference between two
// outcomes comes from the decoding alone. Only DecodingError counts as an answer; any other
// exception escapes and fails the test.
Outcome outcome(const Bytes& payload, SoundHostRequest (*decode)(std::span<const std::uint8_t>)) {
  try {
    return {encodeRequestWithGLib(decode(payload)), ""};
  } catch (const DecodingError& error) {
    // Kind, place and description are joined into one text, so the right error at the wrong key
    // still counts as a disagreement.
    return {
        {},
        std::to_string(static_cast<int>(error.kind())) + " at '" + error.codingPath() + "': " + error.description()};
  }
}

std::string describe(const Outcome& outcome) {
  return outcome.error.empty() ? "request " + hex(outcome.request) : "error " + outcome.error;
}

// Empty when the codec and GLib agree on payload; else what differs.
std::string disagreement(const Bytes& payload) {
  // GLib's answer is the measure. The full decoder must match it in every case, errors included,
  // while the direct reader is held to it only where it gives a request.
  const Outcome reference = outcome(payload, decodeRequestWithGLib);
  const Outcome ours = outcome(payload, decodeRequestMessage);
  if (!(ours == reference)) return "GLib: " + describe(reference) + "\nours: " + describe(ours);
  // No value means that the direct reader declines the payload, which is allowed. A value where
  // GLib reports an error is a mismatch, because the reference then holds an error text and this
  // outcome has none.
  const std::optional<SoundHostRequest> direct = readRequestDirectly(payload);
  if (direct && !(Outcome{encodeRequestWithGLib(*direct), ""} == reference)) {
    return "the direct reader took what GLib reads otherwise: " + describe(reference);
  }
  return "";
}

// Comparing with an empty text makes a failure print both answers, and the hex dump gives the
// payload needed to repeat it.
void expectAgreement(const Bytes& payload) { EXPECT_EQ(disagreement(payload), "") << "payload: " << hex(payload); }

// Every single-byte change, every truncation and a byte too many.
void expectAgreementOnMutations(const Bytes& payload) {
  // A payload of n bytes leads to 7n + 3 checks: five flips, one zeroing and one truncation at
  // each position, then three longer payloads.
  for (std::size_t at = 0; at < payload.size(); ++at) {
    // The first four masks flip a single bit and the last flips all eight: 0x90 turns into 0x91,
    // 0x92, 0x98, 0x10 and 0x6f.
    for (const std::uint8_t flip : {0x01, 0x02, 0x08, 0x80, 0xff}) {
      Bytes changed = payload;
      changed[at] ^= flip;
      expectAgreement(changed);
    }
    Bytes zeroed = payload;
    zeroed[at] = 0;
    expectAgreement(zeroed);
    // Keeps the bytes before at, so the lengths run from 0, the empty payload, to one byte short
    // of the whole.
    expectAgreement(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(at)));
  }
  // GVariant finds a container's offsets from its end, so one more byte moves the place where they
  // are looked for.
  for (const std::uint8_t extra : {0x00, 0x07, 0xff}) {
    Bytes longer = payload;
    longer.push_back(extra);
    expectAgreement(longer);
  }
}

TEST(WireCodecAgainstGLib, EveryMessageWeWriteIsGLibsOwnBytes) {
  for (const SoundHostRequest& request : requests()) {
    SCOPED_TRACE(caseName(request.kind()));
    EXPECT_EQ(encodeRequestMessage(request), encodeRequestWithGLib(request));
  }
  for (const SoundHostReply& reply : replies()) {
    EXPECT_EQ(encodeReplyMessage(reply), encodeReplyWithGLib(reply));
  }
  // A short text, one too long for one-byte offsets, and one with invalid UTF-8 and two trailing
  // NULs, which only the explicit length of 9 keeps.
  for (const std::string& text :
       {std::string("No instrument is loaded."), std::string(400, 'x'), std::string("\xc3\x28 and \0\0", 9)}) {
    GVariantWriter reference;
    reference.writeText("error", text);
    const VariantPtr tree = reference.finish();
    // The data belongs to the tree, which has to stay alive until the bytes are copied below.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(tree.get()));
    EXPECT_EQ(encodeErrorMessage(text), Bytes(data, data + g_variant_get_size(tree.get())));
  }
}

TEST(WireCodecAgainstGLib, OurOwnRequestsAreReadDirectlyToTheSameRecord) {
  for (const SoundHostRequest& request : requests()) {
    SCOPED_TRACE(caseName(request.kind()));
    const Bytes payload = encodeRequestMessage(request);
    // The agreement check accepts a direct reader that declines, so without this line one that
    // declined everything would pass.
    EXPECT_TRUE(readRequestDirectly(payload).has_value());
    expectAgreement(payload);
  }
}

// Shapes another peer may write: other orders, other kinds, nulls,
// duplicates, extra keys.
std::vector<Bytes> otherPeersPayloads() {
  const char* const texts[] = {
      "@a{sv} {}",
      "{'status': <@a{sv} {}>, 'status': <@a{sv} {}>}",
      "{'status': <@a{sv} {}>, 'reboot': <true>}",
      "{'status': <{'x': <1>}>}",
      "{'Status': <@a{sv} {}>}",
      "{'showEditor': <true>}",
      "{'showEditor': <@mv nothing>}",
      "{'midi': <{'_0': <[<{'bytes': <[<byte 0x80>]>, 'hostTime': <uint64 7>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <uint64 7>, 'bytes': <[<byte 0x80>]>, 'x': <1>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <uint64 7>, 'hostTime': <uint64 8>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <uint64 7>, 'bytes': <[<uint16 60>]>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <int64 7>, 'bytes': <@av []>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <uint64 7>, 'bytes': <[byte 0x90]>}>]>}>}",
      "{'midi': <{'_0': <[<{'hostTime': <uint64 7>, 'bytes': <[<@mv nothing>]>}>]>}>}",
      "{'midi': <{'_0': <@av []>, '_1': <1>}>}",
      "{'midi': <{'_1': <@av []>}>}",
      "{'midi': <{'_0': <[<'x'>]>}>}",
      "{'start': <{'_0': <{'offsetSeconds': <0.5>, 'level': <1.0>, 'plugin': <'x'>}>}>}",
      "{'start': <{'_0': <{'plugin': <'x'>, 'level': <1.0>}>}>}",
      ("{'start': <{'_0': <{'plugin': <'x'>, 'level': <1.0>, 'offsetSeconds': <0.0>, 'outputChannel': <@mv "
       "nothing>}>}>}"),
      "{'start': <{'_0': <{'plugin': <'x'>, 'level': <1.0>, 'level': <0.5>, 'offsetSeconds': <0.0>}>}>}",
      "{'start': <{'_0': <{'plugin': <'x'>, 'level': <int64 1>, 'offsetSeconds': <0.0>}>}>}",
      "{'start': <{'_0': <{'plugin': <'x'>, 'level': <1.0>, 'offsetSeconds': <0.0>, 'colour': <'red'>}>}>}",
      "{'start': <@a{sv} {}>}",
      "{'restoreState': <{'_0': <@av []>}>}",
      "{'restoreState': <{'_0': <@ay []>, '_1': <5>}>}",
  };
  std::vector<Bytes> payloads;
  // A text that doesn't parse is reported as a test failure and replaced by an empty dictionary,
  // so the list keeps its length.
  for (const char* text : texts) payloads.push_back(payloadOf(text));
  return payloads;
}

// Each is read directly or left to GLib, and either way comes out as GLib
// reads it.
TEST(WireCodecAgainstGLib, OtherPeersShapesComeOutAsGLibReadsThem) {
  for (const Bytes& payload : otherPeersPayloads()) expectAgreement(payload);
}

// The small requests reach every part of the format.
std::vector<Bytes> smallPayloads() {
  std::vector<Bytes> payloads;
  for (const SoundHostRequest& request : requests()) {
    Bytes payload = encodeRequestMessage(request);
    // Each mutation decodes the whole payload again, so the cost grows with the square of its
    // size: 2000 bytes already mean 14003 payloads. The 70000-byte state is among those left out.
    if (payload.size() <= 2000) payloads.push_back(std::move(payload));
  }
  return payloads;
}

TEST(WireCodecAgainstGLib, MutatedRequestsGetTheSameAnswer) {
  for (const Bytes& payload : smallPayloads()) expectAgreementOnMutations(payload);
  for (const Bytes& payload : otherPeersPayloads()) expectAgreementOnMutations(payload);
}

TEST(WireCodecAgainstGLib, RandomDamageGetsTheSameAnswer) {
  // With a fixed seed the generator gives the same numbers on each run, so a failing payload comes
  // back.
  std::mt19937 random(20261217);
  const std::vector<Bytes> payloads = smallPayloads();
  for (int round = 0; round < 20000; ++round) {
    Bytes payload = payloads[random() % payloads.size()];
    const int changes = 1 + static_cast<int>(random() % 4);
    // Positions may repeat and a byte may get its old value, so this is at most four changes. The
    // modulo needs a payload that isn't empty.
    for (int i = 0; i < changes; ++i) payload[random() % payload.size()] = static_cast<std::uint8_t>(random());
    expectAgreement(payload);
  }
  for (int round = 0; round < 5000; ++round) {
    // Pure noise of 0 to 47 bytes. Somewhat over a quarter of the bytes are zero, since GVariant
    // uses zeros for padding, string ends and the mark before a variant's type.
    Bytes payload(random() % 48);
    for (std::uint8_t& byte : payload) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
    expectAgreement(payload);
  }
}

}  // namespace
}  // namespace tonewhirl
