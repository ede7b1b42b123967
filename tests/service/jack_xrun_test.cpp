// SPDX-License-Identifier: ISC
// xruns on a real JACK server: a service stopped for a while misses its
// cycles, and its log says so once it runs again.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <regex>

#include "client/connection.hpp"
#include "tests/service/dummy_jack_server.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

TEST(JackXrunTest, MissedCyclesAreCountedAndLogged) {
  TempFolder folder;
  DummyJackServer jack(folder, 256);
  jack_client_close(jack.openClient("probe"));  // the server answers
  ServiceProcess service(folder, {"--socket", folder / "s.sock", "--audio", "jack"}, "service.log", TEST_LV2_PATH);
  ASSERT_TRUE(service.waitForLog("sound host up")) << service.log();
  SoundHostConnection session = SoundHostConnection::open(folder / "s.sock");
  SoundHostConfig config;
  config.plugin = "Testbed: Click";
  ASSERT_TRUE(session.request(SoundHostRequest::start(config)).status.running);

  const pid_t instrument = service.instrumentProcess();  // the JACK client
  kill(instrument, SIGSTOP);
  std::this_thread::sleep_for(300ms);
  kill(instrument, SIGCONT);
  ASSERT_TRUE(service.waitForLog(" on the JACK output in the last ")) << service.log();
  session.close();
  EXPECT_EQ(service.process().waitForExit(), 0) << service.log();

  const std::regex told(R"(\[audio\] error: (\d+) xruns? on the JACK output in the last \d+\.\d s$)");
  std::int64_t xruns = 0;
  for (const std::string& line : lines(service.log())) {
    if (line.find(" on the JACK output ") == std::string::npos) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, told)) << line;
    xruns += std::stoll(match[1]);
  }
  EXPECT_GE(xruns, 1);
}

}  // namespace
}  // namespace tonewhirl
