// SPDX-License-Identifier: ISC
// Starts the instruments' processes from one thread that lives as long as
// its owner: a child's PR_SET_PDEATHSIG follows the thread that forked it,
// so every child is killed once the owner (the service) is gone.
//
// Threads: spawn() from any thread; the fork happens on the spawner's own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/unique_fd.hpp"

namespace tonewhirl {

struct SpawnedProcess {
  pid_t pid = -1;
  // The process, until it is reaped through it; none where the system has
  // no pidfds (valgrind's), and then the pid alone names it until reaped.
  UniqueFd pidfd;
};

class ProcessSpawner {
 public:
  ProcessSpawner();
  // Its children are killed as it goes.
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Runs argv[0] with argv, with the descriptors given as 3, 4, ... and
  // none other of ours but 0, 1 and 2. Throws std::runtime_error with a
  // sentence when it can't.
  SpawnedProcess spawn(const std::vector<std::string>& argv, const std::vector<int>& descriptors);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_
  std::thread thread_;                      // last: starts once the rest exists
};

}  // namespace tonewhirl
