// SPDX-License-Identifier: ISC
// Instruments that go wrong on purpose (Testbed: Faulty) in a real service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "client/connection.hpp"
#include "client/session_recovery.hpp"
#include "rack/instrument_rack.hpp"
#include "tests/service/dummy_jack_server.hpp"
#include "tests/service/service_harness.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

TEST(FaultyInstrumentTest, ACrashIsLoggedWithTheInstrumentAndEndsTheServiceByItsSignal) {
  TempFolder folder;
  // The crash is the point here: under AddressSanitizer it must reach the
  // service's own handler, not the sanitizer's.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asanOptions ? asanOptions : "") + ":handle_segv=0").c_str(), 1);
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "null"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Faulty";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);

  session.post(SoundHostRequest::midi({{0, {0x90, 1, 100}}}));
  EXPECT_EQ(service.process().waitForExit(), 128 + SIGSEGV);
  EXPECT_NE(service.log().find("[service] fault: Testbed: Faulty crashed the sound host (signal 11)"),
            std::string::npos)
      << service.log();
  try {
    session.request(SoundHostRequest::status());
    ADD_FAILURE() << "the session outlived the service";
  } catch (const SessionLost& lost) {
    EXPECT_STREQ(lost.what(), "The sound host stopped unexpectedly.");
  }
}

// On JACK the server also gives up on the stuck client, which must not leave
// the service waiting for a thread that never returns.
class StuckRenderTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A session with Testbed: Faulty started, its render just sent spinning.
  SoundHostConnection startSpinning() {
    if (std::string(GetParam()) == "jack") {
      jack_.emplace(folder_, 256);
      jack_client_close(jack_->openClient("probe"));  // once the server answers
    }
    service_.emplace(folder_, std::vector<std::string>{"--socket", folder_ / "s.sock", "--audio", GetParam()},
                     "service.log", TEST_LV2_PATH);
    EXPECT_TRUE(service_->waitForLog("sound host up")) << service_->log();
    SoundHostConnection session = SoundHostConnection::open(folder_ / "s.sock");
    SoundHostConfig config;
    config.plugin = "Testbed: Faulty";
    const SoundHostStatus started = session.request(SoundHostRequest::start(config)).status;
    EXPECT_TRUE(started.running) << started.problem.value_or("") << "\n" << service_->log();
    session.post(SoundHostRequest::midi({{0, {0x90, 2, 100}}}));
    return session;
  }

  // The stop the session sends ends the process instead of waiting.
  void expectStopEndsTheProcess(SoundHostConnection& session) {
    EXPECT_THROW(session.request(SoundHostRequest::stop()), SessionLost) << "the process ends instead of waiting";
    EXPECT_EQ(service_->process().waitForExit(std::chrono::seconds(10)), InstrumentRack::kStalledExitStatus);
    EXPECT_NE(service_->log().find("Testbed: Faulty stopped responding — the sound host stops"), std::string::npos)
        << service_->log();
  }

  TempFolder folder_;
  std::optional<DummyJackServer> jack_;
  std::optional<ServiceProcess> service_;
};

TEST_P(StuckRenderTest, AnInstrumentStuckInItsRenderIsToldAndStopStillEnds) {
  SoundHostConnection session = startSpinning();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<std::string> problem;
  while (!problem && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    problem = session.request(SoundHostRequest::status()).status.problem;
  }
  EXPECT_EQ(problem, "Testbed: Faulty stopped responding.");
  SoundHostConnection other = SoundHostConnection::open(folder_ / "s.sock");
  EXPECT_TRUE(other.request(SoundHostRequest::status()).status.loaded) << "other sessions are answered";
  expectStopEndsTheProcess(session);
}

// Before the stall is told, a stop waits for the render rather than join a
// thread that never comes back or free the instrument under it.
TEST_P(StuckRenderTest, AStopThatComesBeforeTheStallIsToldEndsTheProcessToo) {
  SoundHostConnection session = startSpinning();
  std::this_thread::sleep_for(200ms);
  expectStopEndsTheProcess(session);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StuckRenderTest, ::testing::Values("null", "jack"));

TEST(FaultyInstrumentTest, AnApplicationPicksUpWhereTheCrashLeftIt) {
  TempFolder folder;
  // The services the client library starts run in this process's environment.
  setenv("LV2_PATH", TEST_LV2_PATH, 1);
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  RecoveryPlan plan{folder / "s.sock", SOUNDHOST_BINARY, "", std::chrono::seconds(10), {}, std::nullopt};
  plan.config.plugin = "Tonewhirl: Whirl";
  plan.config.level = 0.5;
  SoundHostConnection session = recoverSession(plan);  // nothing runs yet: a first start
  plan.state = *session.request(SoundHostRequest::captureState()).state;

  const pid_t service = static_cast<pid_t>(std::stoll(session.request(SoundHostRequest::status()).status.instance));
  kill(service, SIGSEGV);
  EXPECT_THROW(while (true) session.request(SoundHostRequest::status()), SessionLost);

  SoundHostConnection recovered = recoverSession(plan);
  const SoundHostStatus status = recovered.request(SoundHostRequest::status()).status;
  EXPECT_NE(status.instance, std::to_string(service)) << "a fresh service";
  EXPECT_EQ(status.pluginName, "Tonewhirl: Whirl");
  EXPECT_EQ(recovered.request(SoundHostRequest::captureState()).state, plan.state) << "in the sound kept";
}

// The one test that waits out the minute an instantiation is given.
TEST(FaultyInstrumentTest, AHungInstantiationFailsAfterItsMinuteAndHoldsUpNoOtherSessionsStatus) {
  TempFolder folder;
  setenv("TONEWHIRL_FAULTY_HANG", "instantiate", 1);
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "null"}, "service.log", TEST_LV2_PATH);
  unsetenv("TONEWHIRL_FAULTY_HANG");
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection starting = SoundHostConnection::open(folder / "s.sock");
  SoundHostConnection polling = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Faulty";
  const auto began = std::chrono::steady_clock::now();
  std::optional<SoundHostReply> started;
  std::thread start([&] { started = starting.request(SoundHostRequest::start(config)); });
  ASSERT_TRUE(service.waitForLog("instruments listed after")) << service.log();

  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const SoundHostReply reply = polling.request(SoundHostRequest::status());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "status waited for the instantiation";
    EXPECT_FALSE(reply.status.loaded);
    std::this_thread::sleep_for(200ms);
  }
  start.join();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 59s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error, "Testbed: Faulty didn't load: Testbed: Faulty took more than a minute to load");
  EXPECT_FALSE(started->status.loaded);
  EXPECT_FALSE(polling.request(SoundHostRequest::status()).status.loaded);
}

}  // namespace
}  // namespace tonewhirl
