// The meter tap's hand-over: whole blocks in order, nothing changed, and a
// render thread that never waits for a tap thread that is behind.
#include "platform/audio/block_tap.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tonewhirl {
namespace {

constexpr std::uint32_t kBlock = 1024;

// What the tap's callback saw: the size of each block and every frame.
struct Delivered {
  std::mutex lock;
  std::vector<std::uint32_t> blockSizes;
  std::vector<float> left, right;

  BlockTap::Block callback(std::shared_future<void> release = {}) {
    return [this, release](const float* const* channels, std::uint32_t count, std::uint32_t frames) {
      EXPECT_EQ(count, 2u);
      if (release.valid()) release.wait();
      std::lock_guard<std::mutex> guard(lock);
      blockSizes.push_back(frames);
      left.insert(left.end(), channels[0], channels[0] + frames);
      right.insert(right.end(), channels[1], channels[1] + frames);
    };
  }
};

// Pushes frames numbered from `first` (left n, right -n) as a render would,
// in cycles of `cycle` frames; unless told to wait, what finds no room is
// dropped. Returns how many went in.
std::uint32_t push(BlockTap& tap, std::uint32_t first, std::uint32_t frames, std::uint32_t cycle,
                   bool waitForRoom = false) {
  std::uint32_t taken = 0;
  for (std::uint32_t done = 0; done < frames; done += cycle) {
    std::uint32_t wanted = std::min(cycle, frames - done);
    for (std::uint32_t at = first + done; wanted > 0;) {
      const BlockTap::Room room = tap.reserve_rt(wanted);
      if (room.frames == 0 && waitForRoom) {
        std::this_thread::yield();
        continue;
      }
      if (room.frames == 0) break;
      for (std::uint32_t i = 0; i < room.frames; ++i) {
        room.left[i] = static_cast<float>(at + i);
        room.right[i] = -static_cast<float>(at + i);
      }
      tap.commit_rt(room.frames);
      taken += room.frames;
      at += room.frames;
      wanted -= room.frames;
    }
  }
  return taken;
}

std::vector<float> numbered(std::uint32_t from, std::uint32_t to, float sign = 1) {
  std::vector<float> frames;
  for (std::uint32_t n = from; n < to; ++n) frames.push_back(sign * static_cast<float>(n));
  return frames;
}

TEST(BlockTapTest, BlocksArriveWholeInOrderAndTheRestComesLast) {
  // Cycles that don't divide the block, past the end of the tap's memory
  // several times; the tap's thread keeps up, so nothing is dropped.
  Delivered delivered;
  constexpr std::uint32_t kFrames = 20 * kBlock + 300;
  {
    BlockTap tap(kBlock, delivered.callback());
    ASSERT_EQ(push(tap, 0, kFrames, 700, true), kFrames);
  }
  std::vector<std::uint32_t> sizes(20, kBlock);
  sizes.push_back(300);
  EXPECT_EQ(delivered.blockSizes, sizes);
  EXPECT_EQ(delivered.left, numbered(0, kFrames));
  EXPECT_EQ(delivered.right, numbered(0, kFrames, -1));
}

TEST(BlockTapTest, ARenderThatFindsTheTapBehindDropsWhatDoesNotFitAndGoesOn) {
  Delivered delivered;
  std::promise<void> release;
  {
    BlockTap tap(kBlock, delivered.callback(release.get_future().share()));
    // The tap's thread is held in its first block: the render fills the
    // tap's memory, then drops the rest without waiting.
    EXPECT_EQ(push(tap, 0, 6 * kBlock, 256), 4 * kBlock);
    release.set_value();
    // Once the tap's thread has caught up, frames go in again.
    EXPECT_EQ(push(tap, 100'000, kBlock + 10, 256, true), kBlock + 10);
  }
  EXPECT_EQ(delivered.blockSizes, (std::vector<std::uint32_t>{kBlock, kBlock, kBlock, kBlock, kBlock, 10}));
  std::vector<float> expected = numbered(0, 4 * kBlock);
  const std::vector<float> after = numbered(100'000, 100'000 + kBlock + 10);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(delivered.left, expected);
}

// Pins the calling thread to one processor.
void runOn(int cpu) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof only, &only), 0);
}

TEST(BlockTapTest, BlocksAreHandledOnTheProcessorThatWroteThem) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";

  std::mutex lock;
  std::vector<int> handledOn;
  BlockTap tap(kBlock, [&](const float* const*, std::uint32_t, std::uint32_t) {
    std::lock_guard<std::mutex> guard(lock);
    handledOn.push_back(sched_getcpu());
  });
  const auto handled = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return handledOn.size();
  };
  std::vector<int> writtenOn;
  std::thread render([&] {
    for (int cpu : cpus) {
      runOn(cpu);
      for (int block = 0; block < 3; ++block) {
        push(tap, 0, kBlock, 256, true);
        writtenOn.push_back(cpu);
        // One block at a time, each handed over to a tap thread that is
        // asleep again, so that no block rides along with the one before.
        while (handled() < writtenOn.size()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  render.join();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(handledOn, writtenOn);
}

}  // namespace
}  // namespace tonewhirl
