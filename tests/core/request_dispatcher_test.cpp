// SPDX-License-Identifier: ISC
#include "service/request_dispatcher.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fakes.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "rack/rack_error.hpp"

namespace tonewhirl {
namespace {

using testing::FakeHost;
using testing::FakeUnit;
using testing::FakeWindows;
using testing::InlineMainQueue;
using testing::LogCapture;

// Sends requests through a RequestDispatcher joined to a real rack and a fake host, then checks
// the replies, the log and how often the host was asked to list or instantiate. Tests install()
// catalogue entries, may replace host.instantiator to fail, stall or answer late, and then
// start(). The fixture's dispatcher has no scheduler, so a start blocks until its instrument
// arrives or the time limit passes. One test builds a second dispatcher with a scheduler and plays
// the message loop by hand. Requests within a test share one rack, so what an earlier one loaded
// is still there for the next.
SoundHostConfig named(std::string plugin) {
  SoundHostConfig c;
  c.plugin = std::move(plugin);
  return c;
}

// Members are built from top to bottom and destroyed in reverse, so the rack must stay below the
// host, archiver, queue and windows it is given, and the dispatcher below the rack.
struct DispatcherTest : ::testing::Test {
  LogCapture log;
  FakeHost host;
  GVariantStateArchiver archiver;
  InlineMainQueue mainQueue;
  FakeWindows windows;
  InstrumentRack rack{host, archiver, mainQueue, windows};
  // The time limit for an instrument to arrive. At 200 ms the time-out cases end quickly, though
  // the error text they expect speaks of a minute.
  RequestDispatcher dispatcher{rack, host, mainQueue, std::chrono::milliseconds(200)};

  // Only for requests that are answered, because the reply is unwrapped here. Midi returns none
  // and goes to dispatcher.handle() directly.
  SoundHostReply send(const SoundHostRequest& request) {
    auto reply = dispatcher.handle(request);
    EXPECT_TRUE(reply);
    return std::move(*reply);
  }
  SoundHostReply start(const std::string& plugin) { return send(SoundHostRequest::start(named(plugin))); }
  void install(std::initializer_list<const char*> names) {
    // The identity comes from the name, so installing a name twice gives two equal identities
    // unless the test changes one.
    for (const char* n : names) host.entries.push_back({n, std::string("urn:") + n});
  }
};

TEST_F(DispatcherTest, RepliesCarryOnlyTheirFields) {
  const SoundHostReply status = send(SoundHostRequest::status());
  EXPECT_FALSE(status.instruments || status.state || status.error);
  EXPECT_EQ(status.status.instance, rack.instance());

  const SoundHostReply list = send(SoundHostRequest::listInstruments());
  // An empty catalogue gives a list that is present but empty, which tells "none installed" apart
  // from a reply that carries no list.
  ASSERT_TRUE(list.instruments);
  EXPECT_TRUE(list.instruments->empty());

  for (const auto& request : {SoundHostRequest::stop(), SoundHostRequest::panic(), SoundHostRequest::showEditor()}) {
    const SoundHostReply reply = send(request);
    EXPECT_FALSE(reply.instruments || reply.state || reply.error) << caseName(request.kind());
  }
}

TEST_F(DispatcherTest, MidiIsQueuedAndNeverAnswered) {
  EXPECT_FALSE(dispatcher.handle(SoundHostRequest::midi({})));
  EXPECT_FALSE(dispatcher.handle(SoundHostRequest::midi({{100, {0x90, 60, 1}}, {0, {0x80, 60, 0}}})));
  EXPECT_EQ(send(SoundHostRequest::status()).status.midiReceived, 2);
  // Panic's own messages pass through the same counter: 2 received before plus 176 makes 178.
  EXPECT_EQ(send(SoundHostRequest::panic()).status.midiReceived, 2 + 176);
}

TEST_F(DispatcherTest, ListsInCatalogueOrder) {
  install({"cherry", "Banana", "apple", "Banana"});
  // Index 3 is the second Banana. Its own identity lets the checks below tell the two apart.
  host.entries[3].identity = "urn:second-banana";
  const auto reply = send(SoundHostRequest::listInstruments());
  // Order ignores case; by bytes, the capital B would put Banana before apple.
  EXPECT_EQ(*reply.instruments, (std::vector<std::string>{"apple", "Banana", "Banana", "cherry"}));
  const auto catalogue = InstrumentCatalogue(host);
  EXPECT_EQ(catalogue[1].identity, "urn:Banana") << "equal names keep the registry's order";
  EXPECT_EQ(catalogue[2].identity, "urn:second-banana");
}

TEST_F(DispatcherTest, StartLoadsTheFirstMatchInCatalogueOrder) {
  // Two entries contain "kars". In catalogue order "DPF: Kars" comes before "Other: Kars Deluxe",
  // so it is the one loaded.
  install({"DPF: Nekobi", "DPF: Kars", "Other: Kars Deluxe"});
  const SoundHostReply reply = start("kars");
  EXPECT_FALSE(reply.error);
  EXPECT_TRUE(reply.status.loaded);
  EXPECT_EQ(reply.status.pluginName, "DPF: Kars");
  EXPECT_EQ(host.instantiated, (std::vector<std::string>{"DPF: Kars"}));

  const auto lines = log.texts();
  // Stops the test on a wrong count, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "start: kars");
  // The elapsed time varies from run to run, so only its shape is checked. The 3 counts the whole
  // catalogue, not the matches.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(start: 3 instruments listed after \d+\.\ds)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(start: instantiated after \d+\.\ds)"))) << lines[2];
  EXPECT_EQ(lines[3], "loaded DPF: Kars");
}

TEST_F(DispatcherTest, StartKeepsTheLoadedInstrumentWhenItsNameMatches) {
  install({"Equator2"});
  start("Equator2");
  // Taken after the first start, which had to list, so any further listing shows as a difference.
  const int listings = host.listings;
  log.lines.clear();

  // The name differs only in case and still matches the loaded instrument. The unit stays, but the
  // new config must take effect, as the level shows.
  SoundHostConfig config = named("equator2");
  config.level = 0.5;
  const SoundHostReply reply = send(SoundHostRequest::start(config));
  EXPECT_EQ(host.listings, listings) << "the catalogue is not listed again";
  EXPECT_EQ(host.instantiated.size(), 1u);
  EXPECT_EQ(rack.config().level, 0.5);
  EXPECT_EQ(reply.status.pluginName, "Equator2");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"start: equator2"}));
}

TEST_F(DispatcherTest, StartWithNothingLoadedAlwaysLists) {
  install({"Equator2"});
  // The default config already names Equator2 before anything is loaded. Deciding by the config's
  // name alone would wrongly skip the load.
  ASSERT_EQ(rack.config().plugin, "Equator2");
  start("Equator2");
  EXPECT_EQ(host.listings, 1);
}

TEST_F(DispatcherTest, StartFailures) {
  struct Case {
    const char* what;
    const char* plugin;
    // Null leaves the host's current instantiator in place, and replacements stay for later cases.
    // The cases without one therefore come first, and they match no entry anyway.
    std::function<void(const CatalogueEntry&, AudioHost::InstantiationCompletion)> instantiator;
    std::string error;
  };
  auto failWith = [](const std::string& text) {
    // Captures the text by value, because the returned function outlives the argument.
    return [text](const CatalogueEntry&, const AudioHost::InstantiationCompletion& done) {
      done(nullptr, std::make_exception_ptr(std::runtime_error(text)));
    };
  };
  // An empty name matches nothing, rather than the first entry, so its message starts with a
  // space. With neither unit nor error the fallback detail is itself "DPF: Kars didn't load",
  // which is why the name appears twice. The last instantiator never calls done, so that start
  // runs into the time limit.
  const Case cases[] = {
      {"no match", "Zebra", nullptr, "Zebra isn't installed on this Mac."},
      {"empty name", "", nullptr, " isn't installed on this Mac."},
      {"platform error passes unchanged", "kars", failWith("Missing feature urid:map."),
       "DPF: Kars didn't load: Missing feature urid:map."},
      {"neither unit nor error", "kars",
       [](const CatalogueEntry&, const AudioHost::InstantiationCompletion& done) { done(nullptr, nullptr); },
       "DPF: Kars didn't load: DPF: Kars didn't load"},
      {"no answer in time", "kars", [](const CatalogueEntry&, const AudioHost::InstantiationCompletion&) {},
       "DPF: Kars didn't load: DPF: Kars took more than a minute to load"},
  };
  install({"DPF: Kars"});
  for (const Case& c : cases) {
    if (c.instantiator) host.instantiator = c.instantiator;
    const SoundHostReply reply = start(c.plugin);
    EXPECT_EQ(reply.error, c.error) << c.what;
    EXPECT_FALSE(reply.status.loaded) << c.what;
  }
}

TEST_F(DispatcherTest, FailedStartLeavesTheLoadedInstrumentPlaying) {
  install({"DPF: Kars", "DPF: Nekobi"});
  start("Kars");
  // Replaced only after Kars has loaded, so just the second start fails.
  host.instantiator = [](const CatalogueEntry&, const AudioHost::InstantiationCompletion& done) {
    done(nullptr, std::make_exception_ptr(RackError("It broke.")));
  };
  log.lines.clear();
  const SoundHostReply reply = start("Nekobi");
  EXPECT_EQ(reply.error, "DPF: Nekobi didn't load: It broke.");
  EXPECT_EQ(reply.status.pluginName, "DPF: Kars");
  EXPECT_TRUE(reply.status.running);
  // The log holds the bare cause, while the reply puts the instrument's name in front of it.
  EXPECT_EQ(log.lines.back().text, "load failed: It broke.");
  EXPECT_EQ(log.lines.back().level, LogLevel::error);
}

TEST_F(DispatcherTest, LateInstantiationIsDiscarded) {
  install({"Slowpoke"});
  // Kept outside the instantiator so that the test can join it; destroying a thread that is still
  // joinable ends the program.
  std::thread late;
  host.instantiator = [&late](const CatalogueEntry&, const AudioHost::InstantiationCompletion& done) {
    late = std::thread([done] {
      // 400 ms is well past the 200 ms limit, so the unit arrives after the reply has gone out.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      done(std::make_unique<FakeUnit>(), nullptr);
    });
  };
  const SoundHostReply reply = start("slow");
  EXPECT_EQ(reply.error, "Slowpoke didn't load: Slowpoke took more than a minute to load");
  // Waits until the late completion has been called; without this the status check could run
  // before the unit arrives and prove nothing.
  late.join();
  EXPECT_FALSE(send(SoundHostRequest::status()).status.loaded);
}

// With a message queue to finish on, a start answers once its instrument
// has come; a status is answered meanwhile, any other request waits for it.
TEST_F(DispatcherTest, AStartWaitingForItsInstrumentAnswersLaterAndKeepsTheOrder) {
  install({"Slowpoke"});
  // Holds the completion so that the test decides when, or whether, the instrument arrives.
  AudioHost::InstantiationCompletion arrive;
  host.instantiator = [&arrive](const CatalogueEntry&, AudioHost::InstantiationCompletion done) {
    arrive = std::move(done);
  };
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> messageWork;
  // The scheduler only records the work with its delay; nothing runs until the loops below call
  // it.
  RequestDispatcher later{rack, host, mainQueue, std::chrono::milliseconds(200),
                          [&](std::chrono::milliseconds delay, std::function<void()> work) {
                            messageWork.emplace_back(delay, std::move(work));
                          }};
  std::vector<std::string> journal;
  // The dispatcher calls this when it can't answer at once. It notes the deferral and returns the
  // function that takes the reply later, so the journal shows both events in order.
  const auto answerLater = [&]() -> RequestDispatcher::LateReply {
    journal.emplace_back("deferred");
    return [&](RequestDispatcher::Reply reply) {
      ASSERT_TRUE(reply);
      journal.push_back(reply->error.value_or(reply->status.loaded ? "loaded" : "not loaded"));
    };
  };

  EXPECT_FALSE(later.handle(SoundHostRequest::start(named("slow")), answerLater));
  // Answered directly while the start is pending, so the journal gains no second "deferred".
  EXPECT_FALSE(later.handle(SoundHostRequest::status(), answerLater)->status.loaded);
  arrive(std::make_unique<FakeUnit>(), nullptr);
  // The exchange takes the list out first, so work that schedules more doesn't grow the vector
  // being walked. Only work due at once runs here; delayed entries are dropped unrun.
  for (const auto& [delay, work] : std::exchange(messageWork, {}))
    if (delay.count() == 0) work();
  EXPECT_EQ(journal, (std::vector<std::string>{"deferred", "loaded"}));

  // Unloads the instrument, since a start with a matching one loaded would keep it and have
  // nothing to wait for.
  later.handle(SoundHostRequest::stop(), answerLater);
  journal.clear();
  EXPECT_FALSE(later.handle(SoundHostRequest::start(named("slow")), answerLater));
  // The instrument never arrives this time, so stop waits out the start's time limit. The start's
  // error must be delivered before this call returns, which puts it ahead of "stopped" in the
  // journal.
  const auto stopped = later.handle(SoundHostRequest::stop(), answerLater);
  journal.emplace_back("stopped");
  EXPECT_FALSE(stopped->status.loaded);
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "deferred", "Slowpoke didn't load: Slowpoke took more than a minute to load", "stopped"}));
  // Runs everything left over, delayed work included. None of it may answer the finished start
  // again, so the journal stays at three entries.
  for (const auto& [delay, work] : std::exchange(messageWork, {})) work();
  EXPECT_EQ(journal.size(), 3u) << "a start is answered once";
}

TEST_F(DispatcherTest, StateRequestsReportFailureWithAFreshStatus) {
  // Both need a loaded instrument and must fail with the same error, still carrying a full status.
  for (const auto& request : {SoundHostRequest::captureState(), SoundHostRequest::restoreState({1, 2, 3})}) {
    rack.meter().record(0.5f);
    const SoundHostReply reply = send(request);
    EXPECT_EQ(reply.error, "Nothing is loaded.");
    EXPECT_FALSE(reply.state);
    EXPECT_EQ(reply.status.instance, rack.instance());
  }
}

TEST_F(DispatcherTest, AnUnexpectedFailureStillEndsInAReply) {
  install({"DPF: Kars"});
  host.noEngines = true;
  const SoundHostReply reply = start("Kars");
  // This failure comes after a match was found, yet it reaches the reply without the "didn't load"
  // prefix and is logged as a failed request rather than a failed load.
  EXPECT_EQ(reply.error, "The sound system is gone.");
  EXPECT_EQ(log.lines.back().text, "request failed: The sound system is gone.");
  EXPECT_FALSE(send(SoundHostRequest::status()).error) << "the next request is served as usual";
}

TEST_F(DispatcherTest, StopUnloads) {
  install({"DPF: Kars"});
  start("Kars");
  const SoundHostReply reply = send(SoundHostRequest::stop());
  EXPECT_FALSE(reply.status.loaded);
  // The name goes with the instrument, so a stopped rack doesn't report the last one.
  EXPECT_FALSE(reply.status.pluginName);
}

}  // namespace
}  // namespace tonewhirl
