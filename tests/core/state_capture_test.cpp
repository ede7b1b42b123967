// SPDX-License-Identifier: ISC
// Capturing and restoring an instrument's state through the rack, with the
// real archive and a stand-in instrument.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/glib/variant_handles.hpp"
#include "rack/instrument_rack.hpp"
#include "rack/rack_error.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::LogCapture;

// Captures and restores a fake instrument's state through InstrumentRack, using the real GVariant
// archiver for the bytes. Capture tests set the unit's `document` and `full` dictionaries, call
// captureState and read the blob back through the same archiver. Restore tests archive a
// dictionary themselves, call restoreState and look at what the unit recorded. The value under
// kMarker joins the two directions: capture writes true for document state and false for full
// state, and restore picks its path by it. The fixture loads the instrument before each test, so a
// test begins with a filled rack.
constexpr const char* kMarker = InstrumentRack::kDocumentStateMarker;

// The text of what fn throws, or empty.
template <class Fn>
std::string failureOf(Fn fn) {
  // An empty result means fn returned normally, so comparing with an expected message fails both
  // for a wrong error and for none. Exceptions not derived from std::exception pass through to the
  // test runner.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The bytes of a GVariant written in its text form, as a blob.
std::vector<std::uint8_t> serialized(const char* text) {
  // g_variant_new_parsed returns a floating reference; sinking it gives the handle a reference of
  // its own to release. The text is a format string, so a percent sign in it would ask for further
  // arguments.
  const VariantPtr value(g_variant_ref_sink(g_variant_new_parsed(text)));
  std::vector<std::uint8_t> bytes(g_variant_get_size(value.get()));
  // The stored bytes don't name their own type. A test that wants a readable blob therefore writes
  // its text inside <...>, which makes the outermost value a variant that carries its type.
  g_variant_store(value.get(), bytes.data());
  return bytes;
}

// The rack is declared after the host, archiver, queue and windows it is given, so it is built
// after them and destroyed before them.
struct StateTest : ::testing::Test {
  LogCapture log;
  FakeHost host;
  GVariantStateArchiver archiver;
  testing::InlineMainQueue mainQueue;
  testing::FakeWindows windows;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  // Points into the unit that the rack owns once SetUp has run; not to be used after
  // rack.unload().
  FakeUnit* unit = nullptr;

  void SetUp() override {
    auto u = std::make_unique<FakeUnit>();
    // The address is taken before the move, which leaves u empty.
    unit = u.get();
    rack.loadUnit(std::move(u), "Pianoteq", {});
  }

  // base with a padding entry that makes its archive exactly `size` bytes.
  // It sorts last, where the archive aligns nothing after it.
  StateDictionary paddedTo(StateDictionary base, std::size_t size) const {
    // Tries paddings from size - 1 down to 0 and stops at the first exact fit. The padding alone
    // can't fill the archive, because the key, the framing and the base entries take room too: for
    // 900 bytes the search starts at 899 and goes down past that overhead.
    for (std::size_t pad = size; pad-- > 0;) {
      base["~pad"] = StateData(pad, 7);
      if (archiver.archive(base).size() == size) return base;
    }
    // Reached when the base is already too big, or when no padding length gives exactly this size.
    throw std::logic_error("no dictionary archives to that size");
  }
  StateDictionary archivingTo(std::size_t size, const char* tag) const { return paddedTo({{"tag", tag}}, size); }

  StateDictionary captured() {
    // The result still holds the marker the rack added, so expected dictionaries must include it.
    const auto state = archiver.unarchiveDictionary(rack.captureState());
    return state.value();
  }
};

// The larger archive wins and a tie goes to the document form: 900 against 1200 gives full with
// marker false, 1000 against 1000 gives document with marker true. A missing form loses to the one
// present.
TEST_F(StateTest, CaptureChoosesTheLargerFormAndMarksIt) {
  struct Case {
    const char* name;
    std::optional<std::size_t> document, full;
    const char* chosen;  // tag of the captured form
    bool marker;
  };
  const Case cases[] = {
      {"full state larger", 900, 1200, "full", false},        {"document state larger", 1200, 900, "document", true},
      {"equal sizes", 1000, 1000, "document", true},          {"no document state", std::nullopt, 1200, "full", false},
      {"no full state", 900, std::nullopt, "document", true},
  };
  for (const Case& c : cases) {
    unit->document = c.document ? std::optional(archivingTo(*c.document, "document")) : std::nullopt;
    unit->full = c.full ? std::optional(archivingTo(*c.full, "full")) : std::nullopt;
    // The marker column also says which form to expect, and in each row that form is present, so
    // the dereference is valid.
    StateDictionary expected = c.marker ? *unit->document : *unit->full;
    expected[kMarker] = c.marker;
    EXPECT_EQ(captured(), expected) << c.name;
    // The dictionary is built afresh for the comparison, so a marker written into the unit's own
    // copy would show up as a difference.
    EXPECT_EQ(unit->document, c.document ? std::optional(archivingTo(*c.document, "document")) : std::nullopt)
        << c.name << ": the instrument's own dictionary is not changed";
  }
}

// An empty dictionary counts as state, unlike an absent one. Two empty ones have equal sizes, so
// the tie rule picks the document form.
TEST_F(StateTest, EmptyDictionariesAreStillState) {
  unit->document = StateDictionary{};
  unit->full = StateDictionary{};
  EXPECT_EQ(captured(), (StateDictionary{{kMarker, true}}));
}

// The text under the marker key gives way to the boolean, while the other entries are kept.
TEST_F(StateTest, CaptureReplacesAMarkerOfTheInstrumentsOwn) {
  unit->full = StateDictionary{{kMarker, "mine"}, {"cutoff", 0.5}};
  EXPECT_EQ(captured(), (StateDictionary{{kMarker, false}, {"cutoff", 0.5}}));
}

TEST_F(StateTest, NoStateIsAnError) {
  EXPECT_EQ(failureOf([&] { rack.captureState(); }), "Pianoteq returned no state.");
}

// Only a boolean true leads to the document path. The number 1, the text "true" and a missing
// marker all lead to the full path.
TEST_F(StateTest, RestoreTakesThePathTheMarkerNames) {
  struct Case {
    const char* name;
    std::optional<StateValue> marker;
    const char* form;
  };
  const Case cases[] = {
      {"marked document", StateValue(true), "document"},
      {"marked full", StateValue(false), "full"},
      {"unmarked", std::nullopt, "full"},
      {"marked with a number", StateValue(std::int64_t{1}), "full"},
      {"marked with a text", StateValue("true"), "full"},
  };
  const StateDictionary content{{"cutoff", 0.25}, {"name", "Soft"}, {"steps", StateArray{std::int64_t{1}, true}}};
  for (const Case& c : cases) {
    StateDictionary state = content;
    if (c.marker) state[kMarker] = *c.marker;
    const std::vector<std::uint8_t> blob = archiver.archive(state);
    // Cleared for each case, so the count of one below belongs to this restore alone.
    unit->restored.clear();
    rack.restoreState(blob);
    // Fatal, because the lines after it index the first entry.
    ASSERT_EQ(unit->restored.size(), 1u) << c.name;
    EXPECT_EQ(unit->restored[0].form, c.form) << c.name;
    EXPECT_EQ(unit->restored[0].state, content) << c.name << ": handed over without the marker";
    EXPECT_EQ(log.lines.back().text, "restored " + std::to_string(blob.size()) + " bytes via " + c.form + " state")
        << c.name;
  }
}

TEST_F(StateTest, ALoggedSizeIsTheSizeReceived) {
  // The marker is part of the padded base, so the 1234 bytes include it even though the unit
  // receives the dictionary without it.
  const StateDictionary marked = paddedTo({{kMarker, true}}, 1234);
  const std::vector<std::uint8_t> blob = archiver.archive(marked);
  ASSERT_EQ(blob.size(), 1234u);
  rack.restoreState(blob);
  EXPECT_EQ(log.lines.back().text, "restored 1234 bytes via document state");
}

TEST_F(StateTest, BlobsThatAreNoDictionaryAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    const char* error;
  };
  // The message tells two failures apart: bytes that form a proper variant whose content can't be
  // used, and bytes that aren't such a variant at all.
  const Case cases[] = {
      {"an array", serialized("<@av [<'a'>]>"), "That sound couldn't be read."},
      {"a text", serialized("<'hello'>"), "That sound couldn't be read."},
      {"nothing of use", serialized("<@mv nothing>"), "That sound couldn't be read."},
      {"a dictionary with a value of no property-list kind", serialized("<@a{sv} {'a': <uint32 7>}>"),
       "That sound couldn't be read."},
      {"a dictionary nested with such a value", serialized("<@a{sv} {'a': <@a{sv} {'b': <(1, 2)>}>}>"),
       "That sound couldn't be read."},
      {"a dictionary with a key twice", serialized("<@a{sv} {'a': <1>, 'a': <2>}>"), "That sound couldn't be read."},
      {"an empty blob", {}, "That data isn't a saved sound."},
      {"a bare dictionary, not inside a variant", serialized("@a{sv} {'a': <'x'>}"), "That data isn't a saved sound."},
      {"random bytes", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}, "That data isn't a saved sound."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { rack.restoreState(c.blob); }), c.error) << c.name;
  }
  const std::vector<std::uint8_t> whole = archiver.archive({{"name", "Soft"}, {"data", StateData(300, 1)}});
  // A serialized variant ends with its type string, so even dropping the last byte damages it. The
  // cuts leave one byte, half, and all but one.
  for (std::size_t cut : {1ul, whole.size() / 2, whole.size() - 1}) {
    const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + static_cast<long>(cut));
    EXPECT_EQ(failureOf([&] { rack.restoreState(truncated); }), "That data isn't a saved sound.") << cut;
  }
  // Checked after all the refusals: none of them handed anything to the instrument.
  EXPECT_TRUE(unit->restored.empty());
}

// The count lies outside the 32-bit range, and the list mixes kinds and nests a dictionary, so
// width and nesting must both survive the round trip.
TEST_F(StateTest, ArchivingKeepsEveryKindOfValue) {
  const StateDictionary state{
      {"yes", true},
      {"count", std::int64_t{-9'000'000'000}},
      {"gain", -0.125},
      {"name", "Ünïcode ✓"},
      {"data", StateData{0, 1, 2, 255}},
      {"list", StateArray{std::int64_t{1}, "two", StateDictionary{{"three", 3.0}}}},
      {"empty", StateDictionary{}},
  };
  EXPECT_EQ(archiver.unarchiveDictionary(archiver.archive(state)), state);
  // The bytes 0xff and 0xfe never occur in UTF-8, and GVariant strings must be UTF-8, so archiving
  // throws instead of writing a blob.
  EXPECT_EQ(failureOf([&] {
              archiver.archive({{"bad", std::string("\xff\xfe")}});
            }),
            "The sound holds text that isn't valid UTF-8, so it can't be saved.");
}

TEST_F(StateTest, NothingLoaded) {
  rack.unload();
  EXPECT_EQ(failureOf([&] { rack.captureState(); }), "Nothing is loaded.");
  // The blob is a well-formed empty dictionary, so the error comes from the empty rack and not
  // from the data.
  EXPECT_EQ(failureOf([&] { rack.restoreState(archiver.archive({})); }), "Nothing is loaded.");
}

}  // namespace
}  // namespace tonewhirl
