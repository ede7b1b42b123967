// SPDX-License-Identifier: ISC
// What it costs to render the instrument in a child process: the parent
// hands each cycle (64 frames unless told) over through a shared block and wakes the child
// with a futex or an eventfd, once each way; the reference renders the same
// instrument in this process by the same code (InstrumentRunner). Paths run
// interleaved, in a rotating order, round after round, back to back and
// clocked like the null output. Also: start-up, memory, and whether notes
// still go into run() at the frames the parent computed.
//
//   isolation_bench [--uri URI] [--lv2-path PATH] [--rounds N] [--cycles N]
//                   [--paced N] [--deadline-share X] [--spin-us X] [--frames N]
//                   [--no-fifo]
//
// Exits 1 only when a child fails (or the instrument can't be loaded at all).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/isolation/handover.hpp"
#include "bench/isolation/instrument_runner.hpp"
#include "realtime/denormals.hpp"

namespace tonewhirl::isolation {
namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kNoteGrid = 64;  // notes fall on a 64-frame grid whatever the cycle

// The cycle's length, set once from the options before anything runs.
std::uint32_t cycleFrames = 64;
double periodUs() { return cycleFrames * 1e6 / kRate; }
constexpr std::uint32_t kSeed = 20240611;

struct Options {
  std::string uri = "http://distrho.sf.net/plugins/Kars";
  std::string lv2Path = "/usr/lib/lv2";
  int rounds = 10;
  int cycles = 20000;  // back to back, per path and round
  int paced = 2000;    // clocked, per path and round
  double deadlineShare = 0.5;
  double spinUs = 250;  // the spinning path's limit
  std::uint32_t frames = 64;
  bool fifo = true;
};

class ChildFailed : public std::runtime_error {
  using runtime_error::runtime_error;
};

enum class Wake { futex, eventfd };

// The host time of a cycle's first frame, counted in frames from a start
// so that cycles never drift, as the null output does.
std::uint64_t cycleTime(std::uint64_t start, std::uint64_t cycle) {
  return start + cycle * cycleFrames * 1000000000ull / static_cast<std::uint64_t>(kRate);
}

// ---- the child process ---------------------------------------------------

Fd makeBlockFd() {
  Fd fd(static_cast<int>(::syscall(SYS_memfd_create, "tonewhirl-cycle", MFD_CLOEXEC)));
  if (!fd || ::ftruncate(fd.get(), sizeof(CycleBlock)) != 0) throw std::runtime_error("memfd failed");
  return fd;
}

Fd makeEventFd(int flags) {
  Fd fd(::eventfd(0, EFD_CLOEXEC | flags));
  if (!fd) throw std::runtime_error("eventfd failed");
  return fd;
}

// The process itself: killed and reaped when it goes, unless it was reaped.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<int>& inherited) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int fd : inherited) ::fcntl(fd, F_SETFD, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("pidfd_open failed");
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (!reaped_) stop(0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return !exitedWithin(0); }
  // Waits up to timeoutMs for it to end, kills it if it doesn't, and reaps
  // it. Returns the wait status.
  int stop(int timeoutMs) {
    if (!exitedWithin(timeoutMs)) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  bool exitedWithin(int timeoutMs) const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  pid_t pid_ = -1;
  Fd pidfd_;
  bool reaped_ = false;
};

// One instrument in a child, and the block we share with it.
class Child {
 public:
  Child(Wake wake, const std::string& lv2Path, const std::string& uri, bool fifo)
      : wake_(wake),
        blockFd_(makeBlockFd()),
        mapping_(blockFd_.get()),
        toChild_(wake == Wake::eventfd ? makeEventFd(0) : Fd()),
        toParent_(wake == Wake::eventfd ? makeEventFd(EFD_NONBLOCK) : Fd()) {
    std::vector<std::string> args{ISOLATION_CHILD};
    if (!fifo) args.emplace_back("--no-fifo");
    args.push_back(std::to_string(blockFd_.get()));
    args.emplace_back(wake == Wake::futex ? "futex" : "eventfd");
    args.push_back(lv2Path);
    args.push_back(uri);
    std::vector<int> inherited{blockFd_.get()};
    if (wake == Wake::eventfd) {
      args.push_back(std::to_string(toChild_.get()));
      args.push_back(std::to_string(toParent_.get()));
      inherited.push_back(toChild_.get());
      inherited.push_back(toParent_.get());
    }
    process_.emplace(args, inherited);
    awaitReady();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  CycleBlock& block() const { return mapping_.block(); }
  pid_t pid() const { return process_->pid(); }
  bool realtime() const { return block().realtime != 0; }
  // The block is ours to write only while the child has answered every cycle.
  bool idle() const { return word(block().done).load(std::memory_order_acquire) == asked_; }

  // Render thread: hands the filled block over and waits for the answer
  // until the deadline, first spinning for up to spinNs. False when it
  // didn't come in time.
  bool handOver(std::uint64_t deadlineNs, std::uint64_t spinNs = 0) {
    const std::uint32_t cycle = ++asked_;
    CycleBlock& b = block();
    word(b.asked).store(cycle, std::memory_order_release);
    if (wake_ == Wake::futex) {
      futexWake(b.asked);
      // A CPU that keeps running needs no waking when the answer comes.
      for (const std::uint64_t until = std::min(nowNs() + spinNs, deadlineNs); spinNs > 0 && nowNs() < until;) {
        if (word(b.done).load(std::memory_order_acquire) == cycle) return true;
        _mm_pause();
      }
      const timespec deadline = toTimespec(deadlineNs);
      for (;;) {
        const std::uint32_t done = word(b.done).load(std::memory_order_acquire);
        if (done == cycle) return true;
        if (nowNs() >= deadlineNs) return false;
        futexWait(b.done, done, &deadline);
      }
    }
    const std::uint64_t one = 1;
    if (::write(toChild_.get(), &one, sizeof one) < 0) return false;
    for (;;) {
      if (word(b.done).load(std::memory_order_acquire) == cycle) return true;
      const std::uint64_t now = nowNs();
      if (now >= deadlineNs) return false;
      pollfd p{toParent_.get(), POLLIN, 0};
      const timespec wait = toTimespec(deadlineNs - now);
      ::ppoll(&p, 1, &wait, nullptr);
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(toParent_.get(), &count, sizeof count);  // drains late answers too
    }
  }

  void checkAlive() const {
    if (!process_->alive()) throw ChildFailed("the child process " + std::to_string(pid()) + " died");
  }

  // Asks the child to end and reaps it; kills it if it doesn't end by itself.
  void quit() {
    bool asked = false;
    if (idle()) {
      block().command = CycleCommand::quit;
      block().frames = 0;
      asked = handOver(nowNs() + 2000000000ull);
    }
    const int status = process_->stop(2000);
    process_.reset();
    if (!asked || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw ChildFailed("the child didn't end cleanly");
  }

 private:
  void awaitReady() {
    const std::uint64_t giveUp = nowNs() + 60000000000ull;
    for (;;) {
      const auto status = static_cast<ChildStatus>(word(block().status).load(std::memory_order_acquire));
      if (status == ChildStatus::ready) return;
      if (status == ChildStatus::failed) throw ChildFailed("the child couldn't load the instrument");
      checkAlive();
      if (nowNs() > giveUp) throw ChildFailed("the child didn't get ready in 60 s");
      const timespec soon = toTimespec(nowNs() + 50000000ull);
      futexWait(block().status, static_cast<std::uint32_t>(ChildStatus::starting), &soon);
    }
  }

  Wake wake_;
  Fd blockFd_;
  BlockMapping mapping_;
  Fd toChild_, toParent_;
  std::uint32_t asked_ = 0;
  std::optional<Process> process_;  // last: the child goes before what it shares
};

// ---- what each cycle carries ---------------------------------------------

// Notes as a client would send them, by host time: one every 256 frames at
// frames that wander through the 64-frame grid, a few microseconds past a
// frame's start, each released 160 frames later.
struct NoteSchedule {
  static std::uint64_t noteTime(std::uint64_t start, std::uint64_t j, std::uint64_t laterFrames) {
    const std::uint64_t frames = j * 4 * kNoteGrid + (j * 37) % kNoteGrid + laterFrames;
    return start + frames * 1000000000ull / static_cast<std::uint64_t>(kRate) + 7000;
  }

  // The service's part: the events due in this cycle, at frames computed
  // from their host times and the cycle's.
  static void fill(CycleBlock& b, std::uint64_t cycle) {
    constexpr std::uint64_t kStart = 1000000000ull;
    const std::uint64_t from = cycleTime(kStart, cycle), to = cycleTime(kStart, cycle + 1);
    std::uint32_t count = 0;
    const std::uint64_t firstFrame = cycle * cycleFrames, notes = 4 * kNoteGrid;
    const std::uint64_t first = firstFrame >= 2 * notes ? firstFrame / notes - 1 : 0;
    for (std::uint64_t j = first; j <= (firstFrame + cycleFrames) / notes + 1; ++j) {
      const auto pitch = static_cast<std::uint8_t>(48 + (j * 5) % 36);
      const std::uint64_t on = noteTime(kStart, j, 0), off = noteTime(kStart, j, 160);
      const auto frameOf = [&](std::uint64_t t) {
        return static_cast<std::uint32_t>((t - from) * static_cast<std::uint64_t>(kRate) / 1000000000ull);
      };
      if (on >= from && on < to) b.events[count++] = {frameOf(on), 3, {0x90, pitch, 100}};
      if (off >= from && off < to) b.events[count++] = {frameOf(off), 3, {0x80, pitch, 0}};
    }
    // Frame order, equal frames in the order they came.
    for (std::uint32_t i = 1; i < count; ++i) {
      for (std::uint32_t k = i; k > 0 && b.events[k].frame < b.events[k - 1].frame; --k) {
        std::swap(b.events[k], b.events[k - 1]);
      }
    }
    b.eventCount = count;
    b.hostTime = from;
  }
};

// The control values the render thread takes over: the defaults, with the
// last one moved every 500 cycles.
void fillRequest(CycleBlock& b, std::uint64_t cycle, CycleCommand command, const std::vector<float>& defaults) {
  b.command = command;
  b.frames = cycleFrames;
  NoteSchedule::fill(b, cycle);
  b.controlCount = static_cast<std::uint32_t>(defaults.size());
  std::copy(defaults.begin(), defaults.end(), b.controls);
  if (!defaults.empty() && (cycle / 500) % 2 == 1) b.controls[defaults.size() - 1] *= 0.9f;
}

std::vector<float> controlDefaults(const InstrumentRunner& runner) {
  std::vector<float> values;
  for (std::uint32_t k = 0; k < runner.controlCount(); ++k) values.push_back(runner.controlDefault(k));
  return values;
}

// ---- measuring -----------------------------------------------------------

struct Memory {
  long rss = 0, pss = 0, privateKb = 0;
};

Memory readMemory(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") m.rss = kb;
    if (key == "Pss:") m.pss = kb;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.privateKb += kb;
  }
  return m;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

std::uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Time on a CPU of a (single-threaded) child, from the scheduler.
std::uint64_t processCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

struct Stats {
  double min, median, p99, max;
};

Stats statsOf(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

double medianOf(std::vector<double> v) { return statsOf(std::move(v)).median; }

// One way of rendering a cycle, with what it measured.
struct Path {
  const char* name;
  const char* shortName;
  Child* child;              // none: in-process
  InstrumentRunner* runner;  // in-process only
  CycleBlock* local;         // in-process only
  CycleCommand command;
  const std::vector<float>* controls;
  std::uint64_t spinNs = 0;
  std::uint64_t cycle = 0;  // its own count, so each instrument hears a steady stream of notes
  std::vector<double> all[2]{};
  std::vector<double> roundMedians[2]{};
  std::vector<double> lateWake{};  // clocked: how late the render thread itself woke, us
  std::uint64_t misses[2] = {0, 0};
  std::uint64_t dropouts[2] = {0, 0};  // runs of missed cycles: what a listener hears
  std::uint64_t overBudget[2] = {0, 0};
  std::uint64_t recorded[2] = {0, 0};
  std::uint64_t renderCpuNs[2] = {0, 0}, childCpuNs[2] = {0, 0};
};

struct Output {
  float left[kMaxCycleFrames], right[kMaxCycleFrames];
};

// One cycle as the render thread would do it; returns its time in µs.
double runCycle(Path& p, std::uint64_t budgetNs, Output& out, bool& missed) {
  const std::uint64_t t0 = nowNs();
  CycleBlock& b = p.child ? p.child->block() : *p.local;
  missed = false;
  if (p.child && !p.child->idle()) {
    missed = true;  // still on an earlier cycle: the block isn't ours
  } else {
    fillRequest(b, p.cycle++, p.command, *p.controls);
    if (p.child) {
      missed = !p.child->handOver(t0 + budgetNs, p.spinNs);
    } else {
      p.runner->render(b);
    }
  }
  if (missed) {
    std::memset(out.left, 0, cycleFrames * sizeof(float));
    std::memset(out.right, 0, cycleFrames * sizeof(float));
  } else {
    std::memcpy(out.left, b.left, cycleFrames * sizeof(float));
    std::memcpy(out.right, b.right, cycleFrames * sizeof(float));
  }
  return static_cast<double>(nowNs() - t0) / 1000.0;
}

// mode 0: back to back; mode 1: clocked every 64 frames.
void runPath(Path& p, int mode, int cycles, std::uint64_t budgetNs, bool record) {
  const std::uint64_t renderCpu = threadCpuNs(), childCpu = p.child ? processCpuNs(p.child->pid()) : 0;
  Output out;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(cycles));
  const auto periodNs = static_cast<std::uint64_t>(periodUs() * 1000);
  std::uint64_t start = nowNs() + periodNs, k = 0;
  bool missedBefore = false;
  for (int i = 0; i < cycles; ++i, ++k) {
    if (mode == 1) {
      std::uint64_t due = start + k * periodNs;
      if (nowNs() > due + 2 * periodNs) start = due = nowNs(), k = 0;  // late: start again from now
      const timespec wake = toTimespec(due);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
      if (record) p.lateWake.push_back(static_cast<double>(nowNs() - due) / 1000.0);
    }
    bool missed = false;
    // Back to back measures the hand-over itself: it waits for every answer.
    const double us = runCycle(p, mode == 0 ? 1000000000ull : budgetNs, out, missed);
    if (!record) continue;
    times.push_back(us);
    if (missed) ++p.misses[mode];
    if (missed && !missedBefore) ++p.dropouts[mode];
    missedBefore = missed;
    if (us * 1000 > static_cast<double>(budgetNs)) ++p.overBudget[mode];
  }
  if (p.child) p.child->checkAlive();
  if (!record) return;
  p.recorded[mode] += static_cast<std::uint64_t>(cycles);
  p.renderCpuNs[mode] += threadCpuNs() - renderCpu;
  if (p.child) p.childCpuNs[mode] += processCpuNs(p.child->pid()) - childCpu;
  p.roundMedians[mode].push_back(medianOf(times));
  p.all[mode].insert(p.all[mode].end(), times.begin(), times.end());
}

// ---- the parts of the report ---------------------------------------------

void startUp(const Options& o, int rounds) {
  std::vector<double> inProcess, bare, loaded;
  std::vector<Memory> bareMemory, loadedMemory;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const int which = (k + r) % 3;
      const std::uint64_t t0 = nowNs();
      if (which == 0) {
        InstrumentRunner runner(o.lv2Path, o.uri, kRate, kMaxCycleFrames);
        inProcess.push_back(static_cast<double>(nowNs() - t0) / 1e6);
      } else {
        Child child(Wake::futex, o.lv2Path, which == 1 ? "-" : o.uri, false);
        (which == 1 ? bare : loaded).push_back(static_cast<double>(nowNs() - t0) / 1e6);
        (which == 1 ? bareMemory : loadedMemory).push_back(readMemory(std::to_string(child.pid())));
        child.quit();
      }
    }
  }
  std::printf("\nstart-up, ms (%d rounds, rotating order; the child's includes memfd, fork+exec and loading):\n",
              rounds);
  std::printf("  %-44s %8s %8s %8s\n", "", "min", "median", "max");
  const auto line = [](const char* name, const std::vector<double>& v) {
    const Stats s = statsOf(v);
    std::printf("  %-44s %8.2f %8.2f %8.2f\n", name, s.min, s.median, s.max);
  };
  line("reference: lilv world + instance in-process", inProcess);
  line("child, no instrument (fork+exec, map, answer)", bare);
  line("child with the instrument, ready to render", loaded);

  const auto medianMemory = [](const std::vector<Memory>& v) {
    std::vector<double> rss, pss, priv;
    for (const Memory& m : v) rss.push_back(m.rss), pss.push_back(m.pss), priv.push_back(m.privateKb);
    return Memory{static_cast<long>(medianOf(rss)), static_cast<long>(medianOf(pss)),
                  static_cast<long>(medianOf(priv))};
  };
  const Memory b = medianMemory(bareMemory), l = medianMemory(loadedMemory);
  std::printf("\nmemory of a child, kB (median over those rounds, /proc/PID/smaps_rollup):\n");
  std::printf("  %-44s %8s %8s %8s\n", "", "Rss", "Pss", "private");
  std::printf("  %-44s %8ld %8ld %8ld\n", "child, no instrument", b.rss, b.pss, b.privateKb);
  std::printf("  %-44s %8ld %8ld %8ld\n", "child with the instrument", l.rss, l.pss, l.privateKb);
}

// Renders the same cycles in a child and in-process from the same seed;
// returns false when the child put an event into run() at another frame
// than the one computed here, or played other samples.
bool checkSampleAccuracy(const Options& o, int cycles) {
  InstrumentRunner runner(o.lv2Path, o.uri, kRate, kMaxCycleFrames);
  const std::vector<float> defaults = controlDefaults(runner);
  auto local = std::make_unique<CycleBlock>();
  Child child(Wake::futex, o.lv2Path, o.uri, false);
  CycleBlock& shared = child.block();
  std::srand(kSeed);  // the instrument's noise comes from rand()
  shared.command = CycleCommand::seed;
  shared.seed = kSeed;
  if (!child.handOver(nowNs() + 2000000000ull)) throw ChildFailed("the child didn't answer");

  std::uint64_t events = 0, atTheirFrame = 0, sameAsInProcess = 0, samples = 0, identical = 0;
  float maxDifference = 0;
  for (int n = 0; n < cycles; ++n) {
    fillRequest(*local, static_cast<std::uint64_t>(n), CycleCommand::render, defaults);
    runner.render(*local);
    fillRequest(shared, static_cast<std::uint64_t>(n), CycleCommand::render, defaults);
    if (!child.handOver(nowNs() + 2000000000ull)) throw ChildFailed("the child didn't answer");
    for (std::uint32_t k = 0; k < shared.eventCount; ++k) {
      ++events;
      if (shared.delivered[k] == shared.events[k].frame) ++atTheirFrame;
      if (shared.delivered[k] == local->delivered[k]) ++sameAsInProcess;
    }
    for (std::uint32_t i = 0; i < cycleFrames; ++i) {
      for (const auto& [a, b] :
           {std::pair{local->left[i], shared.left[i]}, std::pair{local->right[i], shared.right[i]}}) {
        ++samples;
        if (std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b)) ++identical;
        maxDifference = std::max(maxDifference, std::fabs(a - b));
      }
    }
  }
  child.quit();
  std::printf("\nsample accuracy (%d cycles from the same seed; frames computed here from host times):\n", cycles);
  std::printf("  events put into run() at the frame computed here:  child %llu/%llu, same as in-process %llu/%llu\n",
              static_cast<unsigned long long>(atTheirFrame), static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(sameAsInProcess), static_cast<unsigned long long>(events));
  std::printf("  child's samples identical to in-process:           %llu/%llu, max |difference| %g\n",
              static_cast<unsigned long long>(identical), static_cast<unsigned long long>(samples), maxDifference);
  return atTheirFrame == events && identical == samples;
}

void printMode(std::vector<Path>& paths, int mode, int rounds, int cycles) {
  std::printf("\n%s %.1f us%s, %d rounds x %d cycles per path\n",
              mode == 0 ? "BACK TO BACK (the next cycle as soon as one is done; waits for every answer); cycle"
                        : "CLOCKED (a cycle every",
              periodUs(), mode == 0 ? "" : ", like the null output; the deadline applies)", rounds, cycles);
  std::printf("  median per round, us:\n  round");
  for (const Path& p : paths) std::printf(" %11s", p.shortName);
  std::printf("\n");
  for (int r = 0; r < rounds; ++r) {
    std::printf("  %5d", r + 1);
    for (const Path& p : paths) std::printf(" %11.2f", p.roundMedians[mode][static_cast<std::size_t>(r)]);
    std::printf("\n");
  }
  std::printf("  all cycles, us:%17s %7s %7s %8s %6s %6s %6s %7s %7s %8s %7s\n", "min", "median", "p99", "max",
              "missed", "drops", "over", "median", "p99", "CPU/cyc", "CPU/cyc");
  std::printf("  %32s %7s %7s %8s %6s %6s %6s %7s %7s %8s %7s\n", "", "", "", "", "", "", "budget", "%cycle", "%cycle",
              "render", "child");
  for (const Path& p : paths) {
    const Stats s = statsOf(p.all[mode]);
    const double n = static_cast<double>(std::max<std::uint64_t>(1, p.recorded[mode]));
    std::printf("  %-25s %6.2f %7.2f %7.2f %8.1f %6llu %6llu %6llu %6.2f%% %6.2f%% %8.2f", p.name, s.min, s.median,
                s.p99, s.max, static_cast<unsigned long long>(p.misses[mode]),
                static_cast<unsigned long long>(p.dropouts[mode]), static_cast<unsigned long long>(p.overBudget[mode]),
                100 * s.median / periodUs(), 100 * s.p99 / periodUs(),
                static_cast<double>(p.renderCpuNs[mode]) / n / 1000);
    if (p.child) {
      std::printf(" %7.2f\n", static_cast<double>(p.childCpuNs[mode]) / n / 1000);
    } else {
      std::printf(" %7s\n", "-");
    }
  }
  if (mode == 1) {
    // The machine's own noise, which every path meets alike: a late wake
    // is not part of a cycle's time above.
    std::printf("  the render thread's own wake after its clock, us (not in the times above):\n");
    std::printf("  %-25s %6s %7s %7s %8s %6s\n", "", "min", "median", "p99", "max", "> 1/2");
    for (const Path& p : paths) {
      const Stats s = statsOf(p.lateWake);
      const auto late =
          std::count_if(p.lateWake.begin(), p.lateWake.end(), [](double us) { return us > periodUs() / 2; });
      std::printf("  %-25s %6.2f %7.2f %7.2f %8.1f %6lld\n", p.name, s.min, s.median, s.p99, s.max,
                  static_cast<long long>(late));
    }
  }
  // The hand-over: each child path less its in-process reference of the
  // same round, so that a noisy round moves both.
  std::printf("  hand-over = child - in-process median of the same round, us: %6s %7s %7s\n", "min", "median", "max");
  for (const Path& path : paths) {
    if (!path.child) continue;
    const Path* reference = nullptr;
    for (const Path& p : paths) {
      if (!p.child && p.command == path.command) reference = &p;
    }
    std::vector<double> differences;
    for (int r = 0; r < rounds; ++r) {
      const auto round = static_cast<std::size_t>(r);
      differences.push_back(path.roundMedians[mode][round] - reference->roundMedians[mode][round]);
    }
    const Stats s = statsOf(differences);
    std::printf("    %-58s %6.2f %7.2f %7.2f  = %.2f%% of the cycle\n", path.name, s.min, s.median, s.max,
                100 * s.median / periodUs());
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--uri")
      o.uri = next();
    else if (a == "--lv2-path")
      o.lv2Path = next();
    else if (a == "--rounds")
      o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--cycles")
      o.cycles = std::max(1, std::atoi(next().c_str()));
    else if (a == "--paced")
      o.paced = std::max(0, std::atoi(next().c_str()));
    else if (a == "--deadline-share")
      o.deadlineShare = std::atof(next().c_str());
    else if (a == "--frames")
      o.frames = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::atoi(next().c_str())), 1, kMaxCycleFrames);
    else if (a == "--spin-us")
      o.spinUs = std::atof(next().c_str());
    else if (a == "--no-fifo")
      o.fifo = false;
  }
  return o;
}

int run(const Options& o) {
  cycleFrames = o.frames;
  const auto budgetNs = static_cast<std::uint64_t>(periodUs() * 1000 * o.deadlineShare);
  std::printf("Tonewhirl isolation bench: the instrument in a child process, per-cycle hand-over\n");
  std::printf("  instrument  %s from %s, %.0f Hz, %u-frame cycles (%.1f us)\n", o.uri.c_str(), o.lv2Path.c_str(), kRate,
              cycleFrames, periodUs());
  std::printf("  machine     %u CPUs, nothing pinned\n", std::thread::hardware_concurrency());
  std::printf("  block       %zu bytes shared (memfd + mmap): events, controls, 2 x %u frames of audio\n",
              sizeof(CycleBlock), kMaxCycleFrames);
  std::printf(
      "  deadline    the child's answer within %.1f us (%.0f%% of the cycle), else silence and a miss;\n"
      "              drops: runs of missed cycles, each one gap in the sound\n",
      static_cast<double>(budgetNs) / 1000, 100 * o.deadlineShare);
  std::printf(
      "  notes       one every 256 frames at wandering frames, released 160 frames later;\n"
      "              the last control moves every 500 cycles\n");
  std::printf(
      "  paths       in-process: the same runner code on this thread (the reference)\n"
      "              futex: a shared futex word each way; futex+spin: the render thread spins up to %.0f us\n"
      "              for the answer before it sleeps; eventfd: one eventfd each way\n"
      "              no DSP: the child answers without running the instrument\n",
      o.spinUs);
  std::printf("  rounds      %d, each: %d back-to-back, then %d clocked cycles per path, paths in rotating order\n",
              o.rounds, o.cycles, o.paced);

  // The growth of this process by one in-process instrument, before
  // anything else was made here.
  const Memory before = readMemory("self");
  std::optional<InstrumentRunner> first;
  first.emplace(o.lv2Path, o.uri, kRate, kMaxCycleFrames);
  const Memory after = readMemory("self");
  std::printf("\nmemory of the in-process reference, kB: this process grew by Rss %ld, private %ld\n",
              after.rss - before.rss, after.privateKb - before.privateKb);
  first.reset();

  startUp(o, 10);
  const bool accurate = checkSampleAccuracy(o, 4000);

  InstrumentRunner runner(o.lv2Path, o.uri, kRate, kMaxCycleFrames);
  auto silentBlock = std::make_unique<CycleBlock>(), renderBlock = std::make_unique<CycleBlock>();
  Child futexChild(Wake::futex, o.lv2Path, o.uri, o.fifo);
  Child eventChild(Wake::eventfd, o.lv2Path, o.uri, o.fifo);
  flushDenormalsToZero_rt();
  const bool parentFifo = o.fifo && tryRealtimePriority();
  std::printf("\nscheduling: parent's render thread %s; children's %s, %s\n",
              parentFifo ? "SCHED_FIFO 10" : "SCHED_OTHER", futexChild.realtime() ? "SCHED_FIFO 10" : "SCHED_OTHER",
              eventChild.realtime() ? "SCHED_FIFO 10" : "SCHED_OTHER");

  const std::vector<float> controls = controlDefaults(runner);
  const auto spinNs = static_cast<std::uint64_t>(o.spinUs * 1000);
  std::vector<Path> paths{
      {"in-process, no DSP", "in/none", nullptr, &runner, silentBlock.get(), CycleCommand::silence, &controls},
      {"child futex, no DSP", "futex/none", &futexChild, nullptr, nullptr, CycleCommand::silence, &controls},
      {"child futex+spin, no DSP", "spin/none", &futexChild, nullptr, nullptr, CycleCommand::silence, &controls,
       spinNs},
      {"child eventfd, no DSP", "efd/none", &eventChild, nullptr, nullptr, CycleCommand::silence, &controls},
      {"in-process, render", "in/render", nullptr, &runner, renderBlock.get(), CycleCommand::render, &controls},
      {"child futex, render", "futex/rend", &futexChild, nullptr, nullptr, CycleCommand::render, &controls},
      {"child futex+spin, render", "spin/rend", &futexChild, nullptr, nullptr, CycleCommand::render, &controls, spinNs},
      {"child eventfd, render", "efd/rend", &eventChild, nullptr, nullptr, CycleCommand::render, &controls},
  };
  std::printf("load average before the timed rounds: %s\n", loadAverage().c_str());
  for (Path& p : paths) runPath(p, 0, 500, budgetNs, false);  // warm up
  for (int r = 0; r < o.rounds; ++r) {
    for (int mode = 0; mode < 2; ++mode) {
      const int cycles = mode == 0 ? o.cycles : o.paced;
      if (cycles == 0) continue;
      for (std::size_t k = 0; k < paths.size(); ++k) {
        runPath(paths[(k + static_cast<std::size_t>(r)) % paths.size()], mode, cycles, budgetNs, true);
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, o.rounds);
  }
  std::printf("load average after them: %s\n", loadAverage().c_str());
  printMode(paths, 0, o.rounds, o.cycles);
  if (o.paced > 0) printMode(paths, 1, o.rounds, o.paced);
  futexChild.quit();
  eventChild.quit();
  std::printf("\nsample accuracy %s\n",
              accurate ? "kept: the same frames and the same samples" : "NOT kept (see above)");
  return 0;
}

}  // namespace
}  // namespace tonewhirl::isolation

int main(int argc, char** argv) {
  using namespace tonewhirl::isolation;
  try {
    return run(parse(argc, argv));
  } catch (const ChildFailed& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "isolation_bench: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "isolation_bench: %s\n", e.what());
    return 1;
  }
}
