// SPDX-License-Identifier: ISC
// Instruments that go wrong on purpose (Testbed: Faulty) in a real service.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "client/connection.hpp"
#include "client/session_recovery.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "tests/service/dummy_jack_server.hpp"
#include "tests/service/service_harness.hpp"
#include "tests/service/wav_recording.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// A service playing Testbed: Faulty (or another instrument) on an output.
class InstrumentFaultTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a function that returns a value can't use gtest's fatal
  // assertions. After a failed start the code still goes on to open the socket.
  SoundHostConnection startService(const std::string& output = "null", std::vector<std::string> more = {}) {
    // The JACK server has to be up before the service looks for it, so a probe client is opened
    // and closed first.
    if (output == "jack") {
      jack_.emplace(folder_, 256);
      jack_client_close(jack_->openClient("probe"));  // once the server answers
    }
    // The fixed arguments go in front and the caller's follow: with {"--record", wav} the service
    // gets --socket, its path, --audio, null, --record, wav.
    more.insert(more.begin(), {"--socket", folder_ / "s.sock", "--audio", output});
    service_.emplace(folder_, more, "service.log", TEST_LV2_PATH);
    EXPECT_TRUE(service_->waitForLog("sound host up")) << service_->log();
    return SoundHostConnection::open(folder_ / "s.sock");
  }
  // Waits for the reply and expects the instrument to be running already. The level of 1.0 leaves
  // the output unscaled, which the test that reads a recording's peak relies on.
  SoundHostStatus start(SoundHostConnection& session, const std::string& plugin) {
    SoundHostConfig config;
    config.plugin = plugin;
    config.level = 1.0;
    SoundHostStatus started = session.request(SoundHostRequest::start(config)).status;
    EXPECT_TRUE(started.running) << started.problem.value_or("") << "\n" << service_->log();
    return started;
  }
  // The status once its problem reads problem and it plays again in a
  // process other than gone.
  SoundHostStatus waitForProblem(SoundHostConnection& session, const std::string& problem, pid_t gone,
                                 bool running = true) {
    // Polls until the problem text, the running flag and the process list all fit in the same
    // round, or until kPatience is over. Both ways out return the last status read.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      SoundHostStatus status = session.request(SoundHostRequest::status()).status;
      const std::vector<pid_t> processes = service_->instrumentProcesses();
      // The pid matters because a second crash leaves the same problem text as the first: only a
      // process other than gone shows that the new recovery is done. With running false the rule
      // is that no instrument process is left, and gone plays no part.
      const bool fresh = running ? processes.size() == 1 && processes[0] != gone : processes.empty();
      if ((status.problem == problem && status.running == running && fresh) ||
          std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(status.problem, problem) << service_->log();
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // The session passed in must be the last one open, since the service exits by itself only when
  // no session is left. Callers with a second session close it first.
  void expectStopEndsTheServiceWithItsProcesses(SoundHostConnection& session) {
    session.request(SoundHostRequest::stop());
    EXPECT_TRUE(service_->instrumentProcesses().empty()) << "the instrument's process goes with it";
    session.close();
    EXPECT_EQ(service_->process().waitForExit(), 0) << service_->log();
  }

  // Members are destroyed in reverse order: the service goes first, then the JACK server it may be
  // a client of, and last the folder with the socket and the log.
  TempFolder folder_;
  std::optional<DummyJackServer> jack_;
  std::optional<ServiceProcess> service_;
};

// Here problem must equal the status text exactly, while howItEnded is only the part of a log line
// that follows "Testbed: Faulty's ".
struct Fault {
  const char* name;
  std::function<void(SoundHostConnection&, pid_t instrument)> cause;
  const char* problem;
  const char* howItEnded;
};

// The note number picks the fault: note 1 crashes the instrument and note 2 makes it hang. The
// hang and the outside kill both end by signal 9, so only the problem text tells them apart.
const Fault kFaults[] = {
    {"a crash in run()",
     [](SoundHostConnection& session, pid_t) {
       session.post(SoundHostRequest::midi({{0, {0x90, 1, 100}}}));
     },
     "Testbed: Faulty crashed and was started again.", "process was ended by signal 11 (SIGSEGV)"},
    {"a run() that never returns",
     [](SoundHostConnection& session, pid_t) {
       session.post(SoundHostRequest::midi({{0, {0x90, 2, 100}}}));
     },
     "Testbed: Faulty stopped responding and was started again.", "process was ended by signal 9 (SIGKILL)"},
    {"a kill from outside", [](SoundHostConnection&, pid_t instrument) { kill(instrument, SIGKILL); },
     "Testbed: Faulty crashed and was started again.", "process was ended by signal 9 (SIGKILL)"},
};

// All the faults run in one service and over one session. The unchanged instance after each
// recovery is what shows that only the instrument's process was replaced.
TEST_F(InstrumentFaultTest, AFaultCostsOnlyTheInstrumentWhichPlaysAgain) {
  // The crash is the point here: under AddressSanitizer it must end the
  // instrument's process as it would, not be reported and kept going.
  letCrashesEndTheirProcess();
  SoundHostConnection session = startService();
  const SoundHostStatus started = start(session, "Testbed: Faulty");
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    const pid_t instrument = service_->instrumentProcess();
    // Read before the fault is caused, so the fault's own note may be counted on top. From 10, a
    // crash note and the two events posted later could give 13, hence the check for at least 12
    // and not for equality.
    const std::int64_t received = session.request(SoundHostRequest::status()).status.midiReceived;
    fault.cause(session, instrument);
    const SoundHostStatus after = waitForProblem(session, fault.problem, instrument);
    EXPECT_EQ(after.instance, started.instance) << "the same service and session";
    session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}, {0, {0x80, 60, 0}}}));
    EXPECT_GE(session.request(SoundHostRequest::status()).status.midiReceived, received + 2);
    // The log is read once, without waiting, so the line on how the process ended must be written
    // by the time the status shows the recovery.
    EXPECT_NE(service_->log().find(std::string("Testbed: Faulty's ") + fault.howItEnded), std::string::npos)
        << service_->log();
    // The next fault counts anew.
    session.request(SoundHostRequest::stop());
    start(session, "Testbed: Faulty");
  }
  expectStopEndsTheServiceWithItsProcesses(session);
}

// On JACK the server also gives up on the stuck client.
TEST_F(InstrumentFaultTest, AStuckRenderOnJackIsStartedAgainAndStopStillEndsTheService) {
  SoundHostConnection session = startService("jack");
  start(session, "Testbed: Faulty");
  const pid_t stuck = service_->instrumentProcess();
  session.post(SoundHostRequest::midi({{0, {0x90, 2, 100}}}));
  waitForProblem(session, "Testbed: Faulty stopped responding and was started again.", stuck);
  // The replacement process is hung in the same way, so that stop meets an instrument that can't
  // answer. No second recovery is awaited here.
  session.post(SoundHostRequest::midi({{0, {0x90, 2, 100}}}));
  std::this_thread::sleep_for(200ms);  // stuck again, not yet told
  expectStopEndsTheServiceWithItsProcesses(session);
}

// One session sends notes to the frozen instrument while another asks for the status, so a wait
// caused by either would show in the time measured.
TEST_F(InstrumentFaultTest, AStoppedInstrumentHoldsUpNoStatus) {
  SoundHostConnection session = startService();
  start(session, "Testbed: Click");
  SoundHostConnection other = SoundHostConnection::open(folder_ / "s.sock");
  const pid_t instrument = service_->instrumentProcess();
  // SIGSTOP freezes the process without ending it: it still exists, but it can neither play nor
  // reply. The final stop must get rid of it in this state too.
  kill(instrument, SIGSTOP);
  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(other.request(SoundHostRequest::status()).status.loaded);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "status waited for the instrument";
    session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}}));
  }
  other.close();
  expectStopEndsTheServiceWithItsProcesses(session);
}

// A request under way when the process crashes gets its answer, and the
// fresh process has the sound from before.
TEST_F(InstrumentFaultTest, ARequestUnderWayWhenTheProcessCrashesIsAnswered) {
  letCrashesEndTheirProcess();
  SoundHostConnection session = startService();
  start(session, "Testbed: Faulty");
  // The reference for both cases. The second case restores this same sound, so the expected state
  // after a recovery is the same whichever request was cut short.
  const std::vector<std::uint8_t> sound = *session.request(SoundHostRequest::captureState()).state;
  // The arming note doesn't crash the instrument by itself. Note 3 makes the next capture crash it
  // and note 4 the next restore, so the process dies while the request is under way.
  const struct {
    std::uint8_t arming;
    SoundHostRequest request;
    const char* error;
  } cases[] = {
      {3, SoundHostRequest::captureState(), "Testbed: Faulty crashed; its sound couldn't be saved."},
      {4, SoundHostRequest::restoreState(sound), "Testbed: Faulty crashed while its sound was being loaded."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const pid_t instrument = service_->instrumentProcess();
    session.post(SoundHostRequest::midi({{0, {0x90, c.arming, 100}}}));
    std::this_thread::sleep_for(100ms);  // played, and so armed
    // The reply must come over the same session and carry the error, which is checked before the
    // wait for the fresh process.
    EXPECT_EQ(session.request(c.request).error, c.error);
    waitForProblem(session, "Testbed: Faulty crashed and was started again.", instrument);
    EXPECT_EQ(session.request(SoundHostRequest::captureState()).state, sound);
    session.request(SoundHostRequest::stop());  // the next crash counts anew
    start(session, "Testbed: Faulty");
  }
  expectStopEndsTheServiceWithItsProcesses(session);
}

TEST_F(InstrumentFaultTest, ThreeCrashesInARowUnloadTheInstrument) {
  SoundHostConnection session = startService();
  start(session, "Testbed: Faulty");
  // Each crash waits for its recovery, so that the next note reaches a fresh process and counts as
  // a crash of its own. No stop comes in between, as that would reset the count.
  for (int crash = 1; crash <= 2; ++crash) {
    const pid_t crashing = service_->instrumentProcess();
    session.post(SoundHostRequest::midi({{0, {0x90, 1, 100}}}));
    waitForProblem(session, "Testbed: Faulty crashed and was started again.", crashing);
  }
  session.post(SoundHostRequest::midi({{0, {0x90, 1, 100}}}));
  // There is no process to tell apart this time, so -1 stands in for the pid, and running is
  // false: the wait ends once no instrument process is left.
  const SoundHostStatus status =
      waitForProblem(session, "Testbed: Faulty crashed three times in a row and was unloaded.", -1, false);
  EXPECT_FALSE(status.loaded);
  EXPECT_TRUE(service_->instrumentProcesses().empty());
  EXPECT_NE(service_->log().find("[rack] fault: Testbed: Faulty crashed its own process (signal 11)"),
            std::string::npos)
      << "the instrument's process reports its crash as it goes\n"
      << service_->log();
  EXPECT_TRUE(start(session, "Testbed: Faulty").loaded) << "a later start counts anew";
  expectStopEndsTheServiceWithItsProcesses(session);
}

// What a fresh process plays is the sound the service last knew: its
// control values and its files, read back through its worker.
TEST_F(InstrumentFaultTest, TheSoundComesBackAfterACrash) {
  const std::string wav = folder_ / "take.wav";
  SoundHostConnection session = startService("null", {"--record", wav});
  start(session, "Testbed: Memo");
  const GVariantStateArchiver archiver;
  // The test edits a captured sound instead of building one, so everything but the file and the
  // port keeps the form the instrument gave it. A missing key or a value of another type throws
  // and fails the test.
  StateDictionary sound =
      archiver.unarchiveDictionary(*session.request(SoundHostRequest::captureState()).state).value();
  std::get<StateDictionary>(sound.at("files").value)["memo/loudness.txt"] = StateData{'0', '.', '5', '\n'};
  std::get<StateDictionary>(sound.at("ports").value)["level"] = 0.5;
  ASSERT_FALSE(session.request(SoundHostRequest::restoreState(archiver.archive(sound))).error);
  // Captured again after the restore, so that the comparison after the crash is between two
  // captures and doesn't depend on how the archive edited here was laid out.
  const std::vector<std::uint8_t> restored = *session.request(SoundHostRequest::captureState()).state;

  const pid_t instrument = service_->instrumentProcess();
  kill(instrument, SIGKILL);
  waitForProblem(session, "Testbed: Memo crashed and was started again.", instrument);
  EXPECT_EQ(session.request(SoundHostRequest::captureState()).state, restored);
  // Gives the fresh process time to read its file back through the worker before the note is
  // played.
  std::this_thread::sleep_for(100ms);
  session.post(SoundHostRequest::midi({{0, {0x90, 60, 100}}}));
  std::this_thread::sleep_for(100ms);
  expectStopEndsTheServiceWithItsProcesses(session);
  // Read only after the service has exited, when nothing writes to the recording any more. The
  // peak follows from both restored values: 0.5 from the file times 0.5 from the port, at the
  // start level of 1.0, gives 0.25.
  const Recording recording = readWav(wav);
  EXPECT_FLOAT_EQ(*std::max_element(recording.left.begin(), recording.left.end()), 0.25f)
      << "a note after the crash sounds at the restored loudness and level";
}

// Recoveries leave nothing behind in the service: no descriptor, no
// process, no zombie.
TEST_F(InstrumentFaultTest, RecoveriesLeaveNothingBehind) {
  SoundHostConnection session = startService();
  start(session, "Testbed: Faulty");
  // Counts the entries of the service's own fd folder in /proc. The descriptor that the iterator
  // needs belongs to the test's process and doesn't change the count.
  const auto descriptors = [this] {
    const std::string fds = "/proc/" + std::to_string(service_->process().pid()) + "/fd";
    return std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
  };
  // Taken with one session open and one instrument running. The loop ends in the same state,
  // because its last round, i = 11, is odd and starts the instrument afresh, so the counts can be
  // compared exactly.
  const auto before = descriptors();
  for (int i = 0; i < 12; ++i) {
    const pid_t instrument = service_->instrumentProcess();
    kill(instrument, SIGKILL);
    waitForProblem(session, "Testbed: Faulty crashed and was started again.", instrument);
    if (i % 2 == 1) {  // two in a row, then a fresh count
      session.request(SoundHostRequest::stop());
      start(session, "Testbed: Faulty");
    }
  }
  EXPECT_EQ(descriptors(), before);
  EXPECT_EQ(service_->instrumentProcesses().size(), 1u) << "one process, and no zombie";
  expectStopEndsTheServiceWithItsProcesses(session);
}

// The service plays no instrument's code: a crash of its own blames no
// instrument, and ends the service by its signal.
TEST_F(InstrumentFaultTest, TheServicesOwnCrashIsLoggedAsItsOwn) {
  letCrashesEndTheirProcess();
  SoundHostConnection session = startService();
  start(session, "Testbed: Click");
  // The signal goes to the service itself and not to the instrument's process. With SIGSEGV as 11,
  // the exit value expected below is 139.
  kill(service_->process().pid(), SIGSEGV);
  EXPECT_EQ(service_->process().waitForExit(), 128 + SIGSEGV);
  EXPECT_NE(service_->log().find("[service] fault: the sound host crashed (signal 11)"), std::string::npos)
      << service_->log();
}

TEST(FaultyInstrumentTest, AnApplicationPicksUpWhereTheCrashLeftIt) {
  TempFolder folder;
  // The services the client library starts run in this process's environment.
  setenv("LV2_PATH", TEST_LV2_PATH, 1);
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  // The same plan serves the first start and the later recovery. Its state is filled in from the
  // first session, so the second call has a sound to bring back.
  RecoveryPlan plan{folder / "s.sock", SOUNDHOST_BINARY, "", std::chrono::seconds(10), {}, std::nullopt};
  plan.config.plugin = "Tonewhirl: Whirl";
  plan.config.level = 0.5;
  SoundHostConnection session = recoverSession(plan);  // nothing runs yet: a first start
  plan.state = *session.request(SoundHostRequest::captureState()).state;

  // The instance in the status is the service's pid as text, which gives the test the process to
  // kill, though the client library started it.
  const pid_t service = static_cast<pid_t>(std::stoll(session.request(SoundHostRequest::status()).status.instance));
  kill(service, SIGSEGV);
  // The signal takes effect a little later, so some requests may still be answered. The loop has
  // no other end than the exception.
  EXPECT_THROW(while (true) session.request(SoundHostRequest::status()), SessionLost);

  SoundHostConnection recovered = recoverSession(plan);
  const SoundHostStatus status = recovered.request(SoundHostRequest::status()).status;
  EXPECT_NE(status.instance, std::to_string(service)) << "a fresh service";
  EXPECT_EQ(status.pluginName, "Tonewhirl: Whirl");
  EXPECT_EQ(recovered.request(SoundHostRequest::captureState()).state, plan.state) << "in the sound kept";
}

// A service in which Testbed: Faulty never finishes being made.
ServiceProcess serviceWhoseFaultyHangs(const TempFolder& folder) {
  // The variable is set only while the ServiceProcess is constructed: the returned object is
  // complete before this local is destroyed. Services that later tests start don't get it.
  struct FaultyHangs {
    FaultyHangs() { setenv("TONEWHIRL_FAULTY_HANG", "instantiate", 1); }
    ~FaultyHangs() { unsetenv("TONEWHIRL_FAULTY_HANG"); }
  } const inItsEnvironment;
  return ServiceProcess(folder, {"--socket", folder / "s.sock", "--audio", "null"}, "service.log", TEST_LV2_PATH);
}

// The one test that waits out the minute an instantiation is given.
TEST(FaultyInstrumentTest, AHungInstantiationFailsAfterItsMinuteAndHoldsUpNoOtherSessionsStatus) {
  TempFolder folder;
  ServiceProcess service = serviceWhoseFaultyHangs(folder);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection starting = SoundHostConnection::open(folder / "s.sock");
  SoundHostConnection polling = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Faulty";
  const auto began = std::chrono::steady_clock::now();
  std::optional<SoundHostReply> started;
  // This request blocks for about a minute, so it runs in a thread of its own while this one
  // polls. The reply is written there and read here only after join.
  std::thread start([&] { started = starting.request(SoundHostRequest::start(config)); });
  // Waits until the listing is over, so that the polls below fall into the instantiation and not
  // into the work before it.
  ASSERT_TRUE(service.waitForLog("instruments listed after")) << service.log();

  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    const SoundHostReply reply = polling.request(SoundHostRequest::status());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "status waited for the instantiation";
    EXPECT_FALSE(reply.status.loaded);
    std::this_thread::sleep_for(200ms);
  }
  start.join();
  // The clock started before the request was sent, and the bound leaves a second of slack. A
  // failure much earlier would mean that something other than the time limit ended the load.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 59s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error, "Testbed: Faulty didn't load: Testbed: Faulty took more than a minute to load");
  EXPECT_FALSE(started->status.loaded);
  EXPECT_FALSE(polling.request(SoundHostRequest::status()).status.loaded);
  // The process may go a moment after the error reply, so its end is awaited and not expected at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!service.instrumentProcesses().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(service.instrumentProcesses().empty()) << "the hung process is killed";

  // Nothing of it is left in the way: the next start plays, and stop ends.
  config.plugin = "Testbed: Click";
  // The same session and service are used again. The service still has the hang variable in its
  // environment, but that concerns only Testbed: Faulty, so Click can load.
  const SoundHostReply next = starting.request(SoundHostRequest::start(config));
  EXPECT_FALSE(next.error) << next.error.value_or("");
  EXPECT_TRUE(next.status.running);
  starting.request(SoundHostRequest::stop());
  starting.close();
  polling.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
}

TEST(FaultyInstrumentTest, AServiceStoppedDuringAHungInstantiationLeavesNoProcessBehind) {
  TempFolder folder;
  ServiceProcess service = serviceWhoseFaultyHangs(folder);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection starting = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Faulty";
  // Posted without waiting for a reply, since none would come while the instantiation hangs.
  starting.post(SoundHostRequest::start(config));
  const pid_t hung = service.instrumentProcess();
  // A pid of 0 or below would make the kill calls further down address a process group or many
  // processes, and their result would say nothing about the hung one.
  ASSERT_GT(hung, 0);
  kill(service.process().pid(), SIGTERM);
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();
  // Signal 0 sends nothing and only tells whether the pid exists. A zombie still counts as
  // existing, so the loop also allows time for the orphaned process to be reaped after the service
  // has gone.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (kill(hung, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_NE(kill(hung, 0), 0) << "the hung process outlived the service";
}

}  // namespace
}  // namespace tonewhirl
