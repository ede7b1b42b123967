// SPDX-License-Identifier: ISC
#include "platform/loop/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tonewhirl {
namespace {

// Submits 1000 numbered tasks and checks, once the queue is destroyed, that they ran in order on
// its own thread.
TEST(SerialQueueTest, RunsWorkOneAtATimeInSubmissionOrderOnItsOwnThread) {
  // Both outlive the queue's block, and the plain vector relies on tasks running one at a time.
  std::vector<int> order;
  std::atomic<int> offThread = 0;
  {
    SerialQueue queue("test.serial");
    for (int i = 0; i < 1000; ++i) {
      queue.async([&, i] {
        if (!queue.isCurrent()) ++offThread;
        order.push_back(i);
      });
    }
  }  // the destructor lets everything submitted run first
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(offThread, 0);
}

}  // namespace
}  // namespace tonewhirl
