// SPDX-License-Identifier: ISC
#include "platform/isolation/process_spawner.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>

namespace tonewhirl {
namespace {

constexpr int kFirstGivenFd = 3;

// Between fork and exec in a process that has threads: async-signal-safe
// calls only, nothing that allocates or locks.
[[noreturn]] void becomeChild(char* const* argv, const std::vector<int>& descriptors, pid_t parent) {
  const int count = static_cast<int>(descriptors.size());
  // Out of the way first, so that no dup2 below lands on one still to move.
  int moved[8];
  for (int i = 0; i < count; ++i) {
    moved[i] = fcntl(descriptors[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, kFirstGivenFd + count);
    if (moved[i] < 0) _exit(127);
  }
  for (int i = 0; i < count; ++i) {
    if (dup2(moved[i], kFirstGivenFd + i) < 0) _exit(127);  // without close-on-exec
  }
  close_range(kFirstGivenFd + count, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

ProcessSpawner::ProcessSpawner() : thread_([this] { run(); }) {}

ProcessSpawner::~ProcessSpawner() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ProcessSpawner::run() {
  pthread_setname_np(pthread_self(), "Tonewhirl spawn");
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    guard.lock();
  }
}

SpawnedProcess ProcessSpawner::spawn(const std::vector<std::string>& argv, const std::vector<int>& descriptors) {
  if (descriptors.size() > 8) throw std::invalid_argument("too many descriptors for a child");
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);

  std::packaged_task<SpawnedProcess()> task([&] {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) becomeChild(arguments.data(), descriptors, parent);
    if (pid < 0) throw std::runtime_error(std::string("Couldn't start the instrument's process: ") + g_strerror(errno));
    // The pid can't be taken by another process before we reap it.
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (const int error = errno; !pidfd && error != ENOSYS) {
      kill(pid, SIGKILL);
      throw std::runtime_error(std::string("Couldn't watch the instrument's process: ") + g_strerror(error));
    }
    return SpawnedProcess{pid, std::move(pidfd)};
  });
  std::future<SpawnedProcess> result = task.get_future();
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.emplace_back([&task] { task(); });
  }
  wake_.notify_one();
  return result.get();
}

}  // namespace tonewhirl
