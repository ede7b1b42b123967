// SPDX-License-Identifier: ISC
// Records through the real GVariant binding: round trips, the exact tree on
// the wire, and every way a received message can fail.
#include "platform/ipc/message_codec.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/ipc/gvariant_tree.hpp"
#include "protocol/record_coding.hpp"
#include "tests/protocol/wire_samples.hpp"

namespace tonewhirl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = DecodingError::Kind;
using Case = SoundHostRequest::Case;
using testing::fullStatus;
using testing::payloadOf;
using testing::serialized;

// The payload read back as a tree and printed with its types, so that kinds
// are compared as well as values.
std::string printedPayload(const Bytes& payload) {
  // GBytes takes its own copy of the payload, and the variant made from it holds its own
  // reference, so dropping ours right after construction is fine. The new variant is floating;
  // sinking it gives VariantPtr a full reference to own.
  GBytes* bytes = g_bytes_new(payload.data(), payload.size());
  const VariantPtr tree(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE)));
  g_bytes_unref(bytes);
  // GVariant replaces malformed parts with default values when they are read, so a broken payload
  // could still print as something plausible. This check makes such a payload fail.
  EXPECT_TRUE(g_variant_is_normal_form(tree.get()));
  // TRUE asks for type annotations: an int64 zero prints as "int64 0", and an empty variant list
  // as "@av []". Without them, values of different integer types could print alike.
  gchar* text = g_variant_print(tree.get(), TRUE);
  std::string result(text);
  g_free(text);
  return result;
}

// Expected text takes the same route as the real payload: built into bytes, read back and printed.
// Differences in spacing or number notation between a handwritten tree and GLib's printer thus
// drop out, leaving types, values and entry order to compare.
std::string printedText(const std::string& text) { return printedPayload(payloadOf(text)); }

// Call this only once both kinds are known to be equal, since the switch looks at a alone and then
// reads the same payload from b. Kinds that fall to the default have no payload compared here, so
// for them the caller's check of the kind is the whole test.
bool samePayload(const SoundHostRequest& a, const SoundHostRequest& b) {
  switch (a.kind()) {
    case Case::start:
      return a.config() == b.config();
    case Case::midi:
      return a.events() == b.events();
    case Case::restoreState:
      return a.state() == b.state();
    default:
      return true;
  }
}

// Fields not passed in keep their defaults. Passing nullopt leaves a field absent, which is a
// different state from an empty text or channel 0.
SoundHostConfig configWith(std::optional<std::string> uid, std::optional<std::int64_t> channel) {
  SoundHostConfig config;
  config.outputDeviceUID = std::move(uid);
  config.outputChannel = channel;
  return config;
}

TEST(RecordRoundTrip, EveryRequestComesBackWithItsPayload) {
  // Ordinary values sit beside extremes: the largest uint64 host time, an event with no bytes, a
  // negative channel, non-ASCII text, and state holding zero bytes, which a codec treating it as a
  // C string would cut short.
  const struct {
    const char* name;
    SoundHostRequest request;
  } cases[] = {
      {"status", SoundHostRequest::status()},
      {"listInstruments", SoundHostRequest::listInstruments()},
      {"start with defaults", SoundHostRequest::start({})},
      {"start with empty device and channel 0", SoundHostRequest::start(configWith("", 0))},
      {"start with everything", SoundHostRequest::start({.plugin = "Ünïcode Synth",
                                                         .outputDeviceUID = "jack:system",
                                                         .outputChannel = -7,
                                                         .level = 0.25,
                                                         .offsetSeconds = -0.012})},
      {"stop", SoundHostRequest::stop()},
      {"midi without events", SoundHostRequest::midi({})},
      {"midi of varied lengths",
       SoundHostRequest::midi({{5000000, {0x90, 0x3c, 0x64}},
                               {0, {}},
                               {std::numeric_limits<std::uint64_t>::max(), {0xf0, 0x7e, 0x00, 0x09, 0xf7}}})},
      {"panic", SoundHostRequest::panic()},
      {"captureState", SoundHostRequest::captureState()},
      {"restoreState empty", SoundHostRequest::restoreState({})},
      {"restoreState bytes", SoundHostRequest::restoreState({0x00, 0xff, 0x00, 0x80})},
      {"showEditor", SoundHostRequest::showEditor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundHostRequest decoded = decodeRequestMessage(encodeRequestMessage(c.request));
    // This has to be an ASSERT: samePayload reads the decoded request by the expected kind, so it
    // must not run on a mismatch.
    ASSERT_EQ(decoded.kind(), c.request.kind());
    EXPECT_TRUE(samePayload(decoded, c.request));
  }
}

TEST(RecordRoundTrip, EmptyAndAbsentStayApart) {
  const SoundHostConfig absent = decodeRequestMessage(encodeRequestMessage(SoundHostRequest::start({}))).config();
  EXPECT_FALSE(absent.outputDeviceUID.has_value());
  EXPECT_FALSE(absent.outputChannel.has_value());

  // An empty text and a zero are real values. An encoder that left out "empty-looking" fields
  // would turn them into nullopt and fail here.
  const SoundHostConfig present =
      decodeRequestMessage(encodeRequestMessage(SoundHostRequest::start(configWith("", 0)))).config();
  EXPECT_EQ(present.outputDeviceUID, std::optional<std::string>(""));
  EXPECT_EQ(present.outputChannel, std::optional<std::int64_t>(0));
}

TEST(RecordRoundTrip, NaNLevelStaysNaN) {
  SoundHostConfig config;
  config.level = std::numeric_limits<double>::quiet_NaN();
  const SoundHostRequest decoded = decodeRequestMessage(encodeRequestMessage(SoundHostRequest::start(config)));
  // NaN compares unequal to itself, so the equality used by the round-trip table would reject even
  // a correct result; hence a test of its own.
  EXPECT_TRUE(std::isnan(decoded.config().level));
}

TEST(RecordRoundTrip, EveryReplyComesBackFieldByField) {
  // Builds a reply from a status and lets the lambda fill in the optional parts, so that a table
  // row shows only what it changes. The auto parameter accepts the differing lambda types.
  auto reply = [](SoundHostStatus status, auto adjust) {
    SoundHostReply r(std::move(status));
    adjust(r);
    return r;
  };
  const struct {
    const char* name;
    SoundHostReply reply;
  } cases[] = {
      {"fresh status", SoundHostReply(SoundHostStatus{})},
      {"full status", SoundHostReply(fullStatus())},
      {"no instruments", reply({}, [](SoundHostReply& r) { r.instruments.emplace(); })},
      {"instruments", reply({},
                            [](SoundHostReply& r) {
                              r.instruments = {{"Acme: Organ", "", "Épinette"}};
                            })},
      {"empty state", reply(fullStatus(), [](SoundHostReply& r) { r.state.emplace(); })},
      {"state", reply({},
                      [](SoundHostReply& r) {
                        r.state = {{0x00, 0x01, 0xfe, 0xff}};
                      })},
      {"empty error", reply({}, [](SoundHostReply& r) { r.error = ""; })},
      {"error", reply({}, [](SoundHostReply& r) { r.error = "No instrument is loaded."; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SoundHostReply decoded = decodeReplyMessage(encodeReplyMessage(c.reply));
    // Comparing field by field lets a failure name the field. The optionals are compared whole, so
    // an empty list made by emplace() must come back present and empty, not as nullopt.
    EXPECT_EQ(decoded.status, c.reply.status);
    EXPECT_EQ(decoded.instruments, c.reply.instruments);
    EXPECT_EQ(decoded.state, c.reply.state);
    EXPECT_EQ(decoded.error, c.reply.error);
  }
}

TEST(RecordRoundTrip, ErrorMessageCarriesItsText) {
  EXPECT_EQ(decodeErrorMessage(encodeErrorMessage("Key \"level\" not found at start._0.")),
            "Key \"level\" not found at start._0.");
}

// Text that GVariant can't carry (not UTF-8, or holding a NUL) still
// encodes; each bad sequence arrives as U+FFFD instead of cutting the text.
TEST(RecordRoundTrip, UncarriableTextIsRepaired) {
  // The NUL case gives its length of 3 explicitly, because construction from a plain C string
  // would stop after "a". Its expected text is split into two literals because a hex escape takes
  // in as many hex digits as follow: "\xbdb" would be read as one escape.
  const struct {
    std::string sent;
    std::string received;
  } cases[] = {
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    SoundHostStatus status;
    status.problem = c.sent;
    const SoundHostReply decoded = decodeReplyMessage(encodeReplyMessage(SoundHostReply(status)));
    EXPECT_EQ(decoded.status.problem, std::optional<std::string>(c.received));
  }
}

// The tree of a default SoundHostStatus. Its four unset optionals, pluginName, deviceName,
// peakDecibels and problem, have no key at all rather than a null. Failure tests further down also
// use it as the valid part of a reply whose other field is wrong.
const std::string kFreshStatusText =
    "{'instance': <''>, 'loaded': <false>, 'running': <false>, 'sampleRate': <0.0>, "
    "'latencyMilliseconds': <0.0>, 'bufferFrames': <int64 0>, 'midiReceived': <int64 0>, "
    "'midiPlayed': <int64 0>}";

// Printing keeps the order of dictionary entries, so these texts pin the order in which fields are
// written as well as their names and types. Reordering the writes in a record breaks this test
// even though decoding would still work.
TEST(WireShape, RecordsWriteExactlyTheseTrees) {
  SoundHostReply listing{SoundHostStatus{}};
  listing.instruments.emplace();
  SoundHostReply captured{SoundHostStatus{}};
  captured.state = {{0x00, 0xff}};
  captured.error = "";
  SoundHostReply named{SoundHostStatus{}};
  named.instruments = {{"A", "B"}};

  // Two byte layouts appear here and must not be mixed up. MIDI event bytes are a list of
  // variants, each boxing one byte, as in [<byte 0x90>, <byte 0x3c>], while captured and restored
  // state is one packed byte array, as in [byte 0x01, 0x02]. Likewise host times are uint64, while
  // counters and channels are int64.
  const struct {
    const char* name;
    Bytes payload;
    std::string expected;
  } cases[] = {
      {"status reply on a fresh status", encodeReplyMessage(SoundHostReply(SoundHostStatus{})),
       "{'status': <" + kFreshStatusText + ">}"},
      {"status with every field", encodeReplyMessage(SoundHostReply(fullStatus())),
       "{'status': <{'instance': <'4242.1700000000123'>, 'loaded': <true>, "
       "'pluginName': <'Acme: Orgue à tuyaux'>, 'running': <true>, 'deviceName': <''>, "
       "'sampleRate': <48000.0>, 'latencyMilliseconds': <11.5>, 'bufferFrames': <int64 256>, "
       "'peakDecibels': <-3.25>, 'midiReceived': <int64 9223372036854775807>, 'midiPlayed': <int64 -1>, "
       "'problem': <'That output has gone; playing on the default one.'>}>}"},
      {"empty instrument list", encodeReplyMessage(listing),
       "{'status': <" + kFreshStatusText + ">, 'instruments': <@av []>}"},
      {"instrument names", encodeReplyMessage(named),
       "{'status': <" + kFreshStatusText + ">, 'instruments': <[<'A'>, <'B'>]>}"},
      {"state and empty error", encodeReplyMessage(captured),
       "{'status': <" + kFreshStatusText + ">, 'state': <[byte 0x00, 0xff]>, 'error': <''>}"},
      {"midi note-on", encodeRequestMessage(SoundHostRequest::midi({{5000000, {0x90, 0x3c, 0x64}}})),
       "{'midi': <{'_0': <[<{'hostTime': <uint64 5000000>, "
       "'bytes': <[<byte 0x90>, <byte 0x3c>, <byte 0x64>]>}>]>}>}"},
      {"midi without events", encodeRequestMessage(SoundHostRequest::midi({})), "{'midi': <{'_0': <@av []>}>}"},
      {"stop", encodeRequestMessage(SoundHostRequest::stop()), "{'stop': <@a{sv} {}>}"},
      {"start with empty device and channel 0", encodeRequestMessage(SoundHostRequest::start(configWith("", 0))),
       "{'start': <{'_0': <{'plugin': <'Equator2'>, 'outputDeviceUID': <''>, 'outputChannel': <int64 0>, "
       "'level': <0.8>, 'offsetSeconds': <0.0>}>}>}"},
      {"start with defaults", encodeRequestMessage(SoundHostRequest::start({})),
       "{'start': <{'_0': <{'plugin': <'Equator2'>, 'level': <0.8>, 'offsetSeconds': <0.0>}>}>}"},
      {"restoreState", encodeRequestMessage(SoundHostRequest::restoreState({0x01, 0x02})),
       "{'restoreState': <{'_0': <[byte 0x01, 0x02]>}>}"},
      {"error frame", encodeErrorMessage("Nope."), "{'error': <'Nope.'>}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printedPayload(c.payload), printedText(c.expected));
  }
}

TEST(WireShape, EachCaseIsAnEnvelopeKeyHoldingAContainer) {
  // The requests without a payload. They must still carry an empty dictionary under their key, not
  // a null or a boolean; "showEditor" holding true is rejected in the failure table below.
  const SoundHostRequest payloadless[] = {SoundHostRequest::status(),       SoundHostRequest::listInstruments(),
                                          SoundHostRequest::stop(),         SoundHostRequest::panic(),
                                          SoundHostRequest::captureState(), SoundHostRequest::showEditor()};
  for (const SoundHostRequest& request : payloadless) {
    const std::string name = caseName(request.kind());
    SCOPED_TRACE(name);
    EXPECT_EQ(printedPayload(encodeRequestMessage(request)), printedText("{'" + name + "': <@a{sv} {}>}"));
  }
}

TEST(RequestEnvelope, AnythingButOneCaseKeyIsTheEnvelopeError) {
  // Only known case names count towards the one allowed key. "reboot" and "Status" are both
  // unknown, leaving zero, while "stop" with "panic" leaves two; either count gives the same error
  // at an empty path.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty envelope", "@a{sv} {}"},
      {"two cases", "{'stop': <@a{sv} {}>, 'panic': <@a{sv} {}>}"},
      {"only an unknown key", "{'reboot': <@a{sv} {}>}"},
      {"case name in other letter case", "{'Status': <@a{sv} {}>}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeRequestMessage(payloadOf(c.text));
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), Kind::typeMismatch);
      EXPECT_EQ(error.codingPath(), "");
      EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
    }
  }
}

TEST(RequestEnvelope, ExtraEntriesAreIgnored) {
  // The counterpart of the table above: unknown keys are skipped before counting, so "status" with
  // "reboot" counts as one. The contents of a payloadless case's container don't matter either,
  // nor does an entry such as "_1" beside the expected "_0".
  const struct {
    const char* name;
    const char* text;
    Case expected;
  } cases[] = {
      {"status plus an unknown key", "{'status': <@a{sv} {}>, 'reboot': <true>}", Case::status},
      {"status container with unrelated entries", "{'status': <{'x': <1>, 'y': <'z'>}>}", Case::status},
      {"showEditor container with unrelated entries", "{'showEditor': <{'_0': <true>}>}", Case::showEditor},
      {"restoreState with an extra entry", "{'restoreState': <{'_0': <@ay []>, '_1': <5>}>}", Case::restoreState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeRequestMessage(payloadOf(c.text)).kind(), c.expected);
  }
}

TEST(RequestEnvelope, NullOrMissingOptionalsDecodeAsAbsent) {
  // "@mv nothing" is how a null is spelled in these trees. For an optional field it means the same
  // as a missing key, whereas a required field such as level rejects it with valueNotFound. The
  // unknown "colour" entry must be passed over.
  const SoundHostConfig config =
      decodeRequestMessage(
          payloadOf("{'start': <{'_0': <{'plugin': <'x'>, 'outputDeviceUID': <@mv nothing>, "
                    "'outputChannel': <@mv nothing>, 'level': <0.5>, 'offsetSeconds': <0.0>, 'colour': <'red'>}>}>}"))
          .config();
  EXPECT_FALSE(config.outputDeviceUID.has_value());
  EXPECT_FALSE(config.outputChannel.has_value());
  // The default level is 0.8, so 0.5 shows that the value came from the message.
  EXPECT_EQ(config.level, 0.5);
}

// These wrappers drop the decoded result, giving both decoders one signature so that tables and
// loops can hold either.
void decodeAsRequest(const Bytes& payload) { decodeRequestMessage(payload); }
void decodeAsReply(const Bytes& payload) { decodeReplyMessage(payload); }

// A valid event to put ahead of a broken one, so that the expected error must report index 1 and a
// reader that reports 0 regardless is caught.
const std::string kEvent = "<{'hostTime': <uint64 0>, 'bytes': <@av []>}>";

// Puts the given tree text in as the "bytes" value of a single event. Faults inside it are
// therefore reported at midi._0.0: the case, its payload, then the event's index.
std::string midiWithBytes(const std::string& bytes) {
  return "{'midi': <{'_0': <[<{'hostTime': <uint64 1>, 'bytes': <" + bytes + ">}>]>}>}";
}

// The entries become the configuration dictionary itself, so callers must supply the required keys
// they don't mean to test. Faults in it are reported at start._0.
std::string startWith(const std::string& entries) { return "{'start': <{'_0': <{" + entries + "}>}>}"; }

TEST(DecodingFailure, ReaderRejectsTreesThatDoNotHoldTheRecord) {
  // The path names the container being read, and the description names the key or element that
  // failed in it: a missing level gives start._0 and "level". An event that isn't a container
  // can't be entered, so its path stops at midi and the text says element 1 of "_0". A missing key
  // is keyNotFound, a null in a required place valueNotFound, a wrong type typeMismatch and a
  // repeated key dataCorrupted. Numbers aren't converted: uint16 60 would fit a byte but is still
  // refused.
  const struct {
    const char* name;
    std::function<void(const Bytes&)> decode;
    std::string text;
    Kind kind;
    const char* path;
    const char* mentions;  // the description must name what failed
  } cases[] = {
      {"case holding a boolean", decodeAsRequest, "{'showEditor': <true>}", Kind::typeMismatch, "", "\"showEditor\""},
      {"start with empty case container", decodeAsRequest, "{'start': <@a{sv} {}>}", Kind::keyNotFound, "start",
       "\"_0\""},
      {"configuration without level", decodeAsRequest, startWith("'plugin': <'x'>, 'offsetSeconds': <0.0>"),
       Kind::keyNotFound, "start._0", "\"level\""},
      {"null level", decodeAsRequest, startWith("'plugin': <'x'>, 'level': <@mv nothing>, 'offsetSeconds': <0.0>"),
       Kind::valueNotFound, "start._0", "\"level\""},
      {"integer level", decodeAsRequest, startWith("'plugin': <'x'>, 'level': <int64 1>, 'offsetSeconds': <0.0>"),
       Kind::typeMismatch, "start._0", "\"level\""},
      {"text channel", decodeAsRequest,
       startWith("'plugin': <'x'>, 'outputChannel': <'2'>, 'level': <1.0>, 'offsetSeconds': <0.0>"), Kind::typeMismatch,
       "start._0", "\"outputChannel\""},
      {"configuration not a container", decodeAsRequest, "{'start': <{'_0': <[<'x'>]>}>}", Kind::typeMismatch, "start",
       "\"_0\""},
      {"byte 256", decodeAsRequest, midiWithBytes("[<byte 0x90>, <uint16 256>]"), Kind::typeMismatch, "midi._0.0",
       "element 1 of \"bytes\""},
      {"byte as a plain integer", decodeAsRequest, midiWithBytes("[<256>]"), Kind::typeMismatch, "midi._0.0",
       "element 0"},
      {"byte in range but of another integer kind", decodeAsRequest, midiWithBytes("[<uint16 60>]"), Kind::typeMismatch,
       "midi._0.0", "element 0"},
      {"null byte", decodeAsRequest, midiWithBytes("[<@mv nothing>]"), Kind::valueNotFound, "midi._0.0", "element 0"},
      {"bytes as a byte string", decodeAsRequest, midiWithBytes("[byte 0x90]"), Kind::typeMismatch, "midi._0.0",
       "\"bytes\""},
      {"signed host time", decodeAsRequest, "{'midi': <{'_0': <[<{'hostTime': <int64 1>, 'bytes': <@av []>}>]>}>}",
       Kind::typeMismatch, "midi._0.0", "\"hostTime\""},
      {"second event without bytes", decodeAsRequest,
       "{'midi': <{'_0': <[" + kEvent + ", <{'hostTime': <uint64 0>}>]>}>}", Kind::keyNotFound, "midi._0.1",
       "\"bytes\""},
      {"event that is not a container", decodeAsRequest, "{'midi': <{'_0': <[" + kEvent + ", <'x'>]>}>}",
       Kind::typeMismatch, "midi", "element 1 of \"_0\""},
      {"state as a list", decodeAsRequest, "{'restoreState': <{'_0': <@av []>}>}", Kind::typeMismatch, "restoreState",
       "\"_0\""},
      {"duplicate envelope key", decodeAsRequest, "{'status': <@a{sv} {}>, 'status': <@a{sv} {}>}", Kind::dataCorrupted,
       "", "\"status\""},
      {"duplicate configuration key", decodeAsRequest,
       startWith("'plugin': <'x'>, 'level': <1.0>, 'level': <0.5>, 'offsetSeconds': <0.0>"), Kind::dataCorrupted,
       "start._0", "\"level\""},
      {"reply without status", decodeAsReply, "{'error': <'x'>}", Kind::keyNotFound, "", "\"status\""},
      {"status without midiPlayed", decodeAsReply,
       "{'status': <{'instance': <''>, 'loaded': <false>, 'running': <false>, 'sampleRate': <0.0>, "
       "'latencyMilliseconds': <0.0>, 'bufferFrames': <int64 0>, 'midiReceived': <int64 0>}>}",
       Kind::keyNotFound, "status", "\"midiPlayed\""},
      {"instrument name not a text", decodeAsReply,
       "{'status': <" + kFreshStatusText + ">, 'instruments': <[<'A'>, <7>]>}", Kind::typeMismatch, "",
       "element 1 of \"instruments\""},
      {"state as text", decodeAsReply, "{'status': <" + kFreshStatusText + ">, 'state': <'x'>}", Kind::typeMismatch, "",
       "\"state\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode(payloadOf(c.text));
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.description();
      EXPECT_EQ(error.codingPath(), c.path) << error.description();
      // Only a fragment is searched for, so rewording a message doesn't break these rows; the full
      // wording is pinned by the next test.
      EXPECT_NE(error.description().find(c.mentions), std::string::npos) << error.description();
    }
  }
}

TEST(DecodingFailure, ReaderTextsTellWhatAndWhere) {
  // One row each for a missing key, a wrong type and a null. The last also shows that an empty
  // coding path is worded as "the top level".
  const struct {
    std::string text;
    const char* description;
  } cases[] = {
      {startWith("'plugin': <'x'>, 'offsetSeconds': <0.0>"), "Key \"level\" not found at start._0."},
      {startWith("'plugin': <'x'>, 'level': <'loud'>, 'offsetSeconds': <0.0>"),
       "Expected a float for \"level\" at start._0, found a text."},
      {"{'showEditor': <@mv nothing>}", "Expected a keyed container for \"showEditor\" at the top level, found null."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      decodeRequestMessage(payloadOf(c.text));
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

TEST(DecodingFailure, MalformedBytesAreRefusedBeforeAnyRecordIsRead) {
  const Bytes midi = encodeRequestMessage(SoundHostRequest::midi({{5000000, {0x90, 0x3c, 0x64}}}));
  Bytes badBoolean = payloadOf("{'loaded': <true>}");
  // "loaded" and its terminating NUL fill bytes 0 to 6, and the variant after it is aligned to 8,
  // so the boolean sits at index 8. The assertion makes sure that the patch below hits that byte
  // and nothing else.
  ASSERT_EQ(badBoolean[8], 0x01);
  badBoolean[8] = 0x02;  // a boolean must be 0 or 1

  // Serialized GVariant data doesn't record its own outer type, so the text array and the integer,
  // though valid as themselves, are simply bad bytes when read as a dictionary. The truncated rows
  // lose data from the tail, where GVariant keeps the offsets that delimit a container's children.
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"garbage", {0xff, 0xfe, 'g', 'a', 'r', 'b', 'a', 'g', 'e', 0x01, 0x02}},
      {"truncated by one byte", Bytes(midi.begin(), midi.end() - 1)},
      {"truncated to half", Bytes(midi.begin(), midi.begin() + static_cast<std::ptrdiff_t>(midi.size() / 2))},
      {"an array of texts", serialized(VariantPtr(g_variant_ref_sink(g_variant_new_parsed("['a', 'b']"))).get())},
      {"a lone integer", serialized(VariantPtr(g_variant_ref_sink(g_variant_new_int32(7))).get())},
      {"not in normal form", badBoolean},
  };
  const auto decoders = {decodeAsRequest, decodeAsReply};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both decoders must give the same error. "loaded" is neither a request case nor a reply
    // field, so getting this text rather than a complaint about keys shows that the form is
    // checked before any field is looked up.
    for (const auto& decode : decoders) {
      try {
        decode(c.payload);
        ADD_FAILURE() << "decoded";
      } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_EQ(error.codingPath(), "");
        EXPECT_EQ(error.description(), "The message is not a well-formed dictionary.");
      }
    }
  }
}

}  // namespace
}  // namespace tonewhirl
