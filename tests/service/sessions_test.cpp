// SPDX-License-Identifier: ISC
// Session counting against a main queue that only records what it is given.
#include "service/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tonewhirl {
namespace {

class RecordingMainQueue final : public MainQueue {
 public:
  void async(std::function<void()> work) override { submitted.push_back(std::move(work)); }
  void sync(const std::function<void()>& work) override { work(); }
  void after(std::chrono::milliseconds, std::function<void()> work) override { submitted.push_back(std::move(work)); }
  std::vector<std::function<void()>> submitted;
};

struct Lifecycle {
  const char* steps;  // a: a session accepted, e: the end of one
  std::size_t stopsSubmitted;
};

class SessionsTest : public ::testing::TestWithParam<Lifecycle> {};

TEST_P(SessionsTest, TheEndOfTheLastOpenSessionSubmitsTheStop) {
  RecordingMainQueue mainQueue;
  int stopsRun = 0;
  Sessions sessions(
      mainQueue, [](const SoundHostRequest&, const auto&) { return std::nullopt; }, [&] { ++stopsRun; });
  std::vector<SessionHandlers> accepted;
  for (const char step : std::string(GetParam().steps)) {
    if (step == 'a') {
      accepted.push_back(sessions.acceptSession());
    } else {
      accepted.back().onEnd();
      accepted.pop_back();
    }
  }
  ASSERT_EQ(mainQueue.submitted.size(), GetParam().stopsSubmitted);
  EXPECT_EQ(stopsRun, 0);  // submitted, never run in place
  for (const auto& work : mainQueue.submitted) work();
  EXPECT_EQ(stopsRun, static_cast<int>(GetParam().stopsSubmitted));
}

INSTANTIATE_TEST_SUITE_P(Lifecycles, SessionsTest,
                         ::testing::Values(Lifecycle{"", 0}, Lifecycle{"a", 0}, Lifecycle{"ae", 1}, Lifecycle{"aae", 0},
                                           Lifecycle{"aaee", 1}, Lifecycle{"aeae", 2},
                                           // accepted after the stop was submitted: the stop still stands
                                           Lifecycle{"aea", 1}),
                         [](const ::testing::TestParamInfo<Lifecycle>& info) {
                           return *info.param.steps ? std::string(info.param.steps) : std::string("none");
                         });

}  // namespace
}  // namespace tonewhirl
