// SPDX-License-Identifier: ISC
// The instrument's editor against a real service on an X server of the
// bench's own (Xvfb, no window manager), with the service's clocked null
// output: how soon a window shows, what an open editor costs the idle
// service, and how soon a control moved in the editor is heard. Prints the
// numbers; fails only when something never happened.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.hpp"
#include "plugins/whirl/whirl_ui_layout.hpp"
#include "tests/service/service_harness.hpp"
#include "tests/x11/xvfb_display.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 7;
// Long enough for any editor this machine can show; only a window that
// never comes meets it.
constexpr auto kMapPatience = 15s;
constexpr auto kHearingPatience = 5s;
constexpr auto kCpuWindow = 3s;
// Lets start-up work (first draws, first taps) pass before CPU is counted.
constexpr auto kSettle = 300ms;
// Each longer than a meter tap (4096 frames at 48 kHz is 85 ms) and than
// Whirl's volume glide: the level has settled, and a read covers whole taps.
constexpr auto kLevelSettle = 150ms;
constexpr auto kLevelRead = 200ms;
constexpr int kTapMilliseconds = 85;
// A change of 20 dB counts as heard once half of it shows.
constexpr double kQuietDecibels = -20.0;
constexpr double kLoudDecibels = 0.0;
constexpr double kHeardStep = 10.0;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One column of a figure: a value per round, none where it never happened.
struct Series {
  std::string name;
  std::vector<std::optional<double>> values;
};

std::optional<double> minimum(const Series& s) {
  std::optional<double> result;
  for (const auto& v : s.values)
    if (v && (!result || *v < *result)) result = v;
  return result;
}

std::optional<double> median(const Series& s) {
  std::vector<double> present;
  for (const auto& v : s.values)
    if (v) present.push_back(*v);
  if (present.empty()) return std::nullopt;
  std::sort(present.begin(), present.end());
  const std::size_t n = present.size();
  return n % 2 ? present[n / 2] : (present[n / 2 - 1] + present[n / 2]) / 2;
}

using Row = std::vector<std::optional<double>>;

constexpr int kLabelWidth = 20;

void printCell(std::optional<double> value, int width, int precision) {
  if (value)
    std::printf("%*.*f", width, precision, *value);
  else
    std::printf("%*s", width, "never");
}

void printHeading(const std::vector<Series>& columns, int width) {
  std::printf("  %-*s", kLabelWidth, "round");
  for (const Series& s : columns) std::printf("%*s", width, s.name.c_str());
  std::printf("\n");
}

void printRow(const std::string& label, const Row& row, int width, int precision) {
  std::printf("  %-*s", kLabelWidth, label.c_str());
  for (const auto& value : row) printCell(value, width, precision);
  std::printf("\n");
  std::fflush(stdout);
}

void record(std::vector<Series>& columns, const Row& row) {
  for (std::size_t c = 0; c < columns.size(); ++c) columns[c].values.push_back(row[c]);
}

void printSummary(const std::string& what, const std::vector<Series>& columns, int width, int precision) {
  Row lowest, middle;
  for (const Series& s : columns) {
    lowest.push_back(minimum(s));
    middle.push_back(median(s));
  }
  printRow("min" + what, lowest, width, precision);
  printRow("median" + what, middle, width, precision);
}

// --- X ---------------------------------------------------------------------

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

void setTitle(Display* display, Window window, const std::string& title) {
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

std::string windowTitle(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return title;
  }
  char* legacy = nullptr;
  if (XFetchName(display, window, &legacy) && legacy) {
    title = legacy;
    XFree(legacy);
  }
  return title;
}

// Sees top-level windows map, through the root's SubstructureNotify on the
// bench's own connection.
class MapWatcher {
 public:
  explicit MapWatcher(Display* display) : display_(display) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }

  // Forgets what happened before a measurement.
  void drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  struct Mapped {
    Window window;
    Clock::time_point when;
  };

  std::optional<Mapped> waitFor(const std::string& title, Clock::duration patience) {
    // A window may be gone again by the time its title is read.
    testing::QuietXErrors quiet(display_);
    const auto deadline = Clock::now() + patience;
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MapNotify || event.xmap.override_redirect) continue;
        if (windowTitle(display_, event.xmap.window) == title) return Mapped{event.xmap.window, Clock::now()};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

 private:
  Display* display_;
};

// The floor of any window: another client creates, titles and maps a plain
// top-level window, and the watcher sees it mapped.
std::optional<double> plainWindowMap(Display* maker, MapWatcher& watcher) {
  static const std::string title = "Plain — Tonewhirl bench";
  watcher.drain();
  const auto start = Clock::now();
  const Window window = XCreateSimpleWindow(maker, DefaultRootWindow(maker), 0, 0, 420, 260, 0, 0, 0);
  setTitle(maker, window, title);
  XMapWindow(maker, window);
  XFlush(maker);
  const auto mapped = watcher.waitFor(title, kMapPatience);
  XDestroyWindow(maker, window);
  XSync(maker, False);
  if (!mapped) return std::nullopt;
  return milliseconds(mapped->when - start);
}

// Where a press lands: the window under a point of a top-level window, and
// the point in that window's own coordinates.
struct PressTarget {
  Window window = None;
  int x = 0, y = 0;
};

std::optional<PressTarget> targetAt(Display* display, Window topLevel, int x, int y) {
  testing::QuietXErrors quiet(display);
  Window child = None;
  int unused = 0;
  if (!XTranslateCoordinates(display, topLevel, topLevel, x, y, &unused, &unused, &child) || child == None)
    return std::nullopt;
  PressTarget target;
  target.window = child;
  Window ignored = None;
  if (!XTranslateCoordinates(display, topLevel, child, x, y, &target.x, &target.y, &ignored)) return std::nullopt;
  return target;
}

// A left click, sent straight to the window as if the pointer were there.
void click(Display* display, const PressTarget& target) {
  const Window root = DefaultRootWindow(display);
  int rootX = 0, rootY = 0;
  Window ignored = None;
  XTranslateCoordinates(display, target.window, root, target.x, target.y, &rootX, &rootY, &ignored);
  XEvent event{};
  XButtonEvent& button = event.xbutton;
  button.type = ButtonPress;
  button.display = display;
  button.window = target.window;
  button.root = root;
  button.subwindow = None;
  button.time = CurrentTime;
  button.x = target.x;
  button.y = target.y;
  button.x_root = rootX;
  button.y_root = rootY;
  button.button = Button1;
  button.same_screen = True;
  XSendEvent(display, target.window, False, ButtonPressMask, &event);
  button.type = ButtonRelease;
  button.state = Button1Mask;
  XSendEvent(display, target.window, False, ButtonReleaseMask, &event);
  XFlush(display);
}

// --- CPU -------------------------------------------------------------------

// utime + stime of all the threads of a process, in seconds (clock ticks).
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  // After the name come the state (field 3) ... utime (14) and stime (15).
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A thread's time on CPU, in seconds, to the nanosecond.
double threadCpuSeconds(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  unsigned long long nanoseconds = 0;
  in >> nanoseconds;
  return static_cast<double>(nanoseconds) / 1e9;
}

struct CpuTimes {
  double process = 0;     // utime + stime
  double allThreads = 0;  // the same, finer, from each live thread's schedstat
  double mainThread = 0;  // the first thread, which runs the main loop
};

CpuTimes cpuTimes(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  CpuTimes times;
  times.process = processCpuSeconds(pid);
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored))
    times.allThreads += threadCpuSeconds(task.path());
  times.mainThread = threadCpuSeconds(tasks / std::to_string(pid));
  return times;
}

// --- the services ----------------------------------------------------------

struct Instrument {
  std::string plugin;  // as a client asks for it
  std::string title;   // of its editor window
  std::string column;
};

const Instrument kNekobi{"Nekobi", "Nekobi — Tonewhirl", "Nekobi"};
const Instrument kSetBfree{"setBfree", "setBfree DSP Tonewheel Organ — Tonewhirl", "setBfree"};
const Instrument kSynthv1{"synthv1", "synthv1 — Tonewhirl", "synthv1"};
const Instrument kWhirl{"Tonewhirl: Whirl", "Whirl — Tonewhirl", "Whirl"};

SoundHostReply checked(SoundHostReply reply, const std::string& what) {
  if (reply.error) throw std::runtime_error(what + ": " + *reply.error);
  return reply;
}

// A service of the bench's own on the null output, in a runtime folder of
// its own, with one session. It ends by itself when the session closes.
class Host {
 public:
  explicit Host(const std::string& name)
      : service_(folder_, {"--socket", folder_ / "bench.sock", "--audio", "null"}, name + ".log", BENCH_LV2_PATH) {
    if (!service_.waitForLog("sound host up")) throw std::runtime_error("a service did not start:\n" + service_.log());
    session_.emplace(SoundHostConnection::open(folder_ / "bench.sock"));
  }
  ~Host() {
    session_.reset();
    service_.process().waitForExit(5s);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  SoundHostConnection& session() { return *session_; }
  pid_t pid() { return service_.process().pid(); }
  std::string log() const { return service_.log(); }

  void start(const Instrument& instrument) {
    SoundHostConfig config;
    config.plugin = instrument.plugin;
    checked(session().request(SoundHostRequest::start(config)), "start " + instrument.plugin);
  }
  void stop() { checked(session().request(SoundHostRequest::stop()), "stop"); }

 private:
  harness::TempFolder folder_;
  harness::ServiceProcess service_;
  std::optional<SoundHostConnection> session_;
};

// Loading an instrument lists every installed one first, which takes
// seconds here: the services load side by side, and nothing is timed
// meanwhile.
void startAll(const std::vector<std::pair<Host*, const Instrument*>>& loads) {
  std::vector<std::future<void>> done;
  done.reserve(loads.size());
  for (const auto& load : loads)
    done.push_back(std::async(std::launch::async, [load] { load.first->start(*load.second); }));
  for (auto& d : done) d.get();
}

struct Shown {
  double milliseconds;
  Window window;
};

// The window may map before the reply or after it, so the request goes
// from another thread while this one watches the screen.
std::optional<Shown> showEditor(Host& host, MapWatcher& watcher, const Instrument& instrument) {
  watcher.drain();
  std::promise<Clock::time_point> sent;
  std::future<Clock::time_point> sentAt = sent.get_future();
  auto answered = std::async(std::launch::async, [&host, &sent] {
    sent.set_value(Clock::now());
    return host.session().request(SoundHostRequest::showEditor());
  });
  const auto mapped = watcher.waitFor(instrument.title, kMapPatience);
  const Clock::time_point start = sentAt.get();
  const SoundHostReply reply = checked(answered.get(), "showEditor for " + instrument.plugin);
  if (!mapped) {
    std::fprintf(stderr, "editor_bench: %s's editor never mapped%s%s\n", instrument.plugin.c_str(),
                 reply.status.problem ? ": " : "", reply.status.problem ? reply.status.problem->c_str() : "");
    return std::nullopt;
  }
  return Shown{milliseconds(mapped->when - start), mapped->window};
}

// --- 1. showEditor -> window mapped ----------------------------------------

bool windowsMap(std::vector<std::unique_ptr<Host>>& hosts, MapWatcher& watcher, Display* maker) {
  std::printf(
      "\n1. showEditor -> window mapped (ms): from sending the request until the bench's own X connection sees\n"
      "   the top-level window with the editor's title mapped (MapNotify on the root). Each instrument has a\n"
      "   service of its own; each round loads all four side by side, then in turn: showEditor, wait for the\n"
      "   window, stop (the window goes with it). Reference, in the same round: a second connection of the\n"
      "   bench creates, titles and maps a plain top-level window, seen the same way: the floor of any\n"
      "   window. The first round also opens each service's X connection and loads each editor's\n"
      "   libraries; it is shown, not counted.\n");
  const std::vector<const Instrument*> instruments{&kNekobi, &kSetBfree, &kSynthv1, &kWhirl};
  std::vector<Series> columns{{"plain window", {}}};
  for (const Instrument* i : instruments) columns.push_back({i->column, {}});
  std::vector<bool> neverMapped(instruments.size(), false);
  bool plainMissed = false;
  constexpr int kWidth = 14;
  printHeading(columns, kWidth);
  for (int round = 0; round <= kRounds; ++round) {
    std::vector<std::pair<Host*, const Instrument*>> loads;
    for (std::size_t i = 0; i < instruments.size(); ++i)
      // One that never came is not waited for again.
      if (!neverMapped[i]) loads.emplace_back(hosts[i].get(), instruments[i]);
    startAll(loads);
    Row row{plainWindowMap(maker, watcher)};
    plainMissed |= !row.front();
    for (std::size_t i = 0; i < instruments.size(); ++i) {
      std::optional<Shown> shown;
      if (!neverMapped[i]) {
        shown = showEditor(*hosts[i], watcher, *instruments[i]);
        hosts[i]->stop();
        neverMapped[i] = !shown;
      }
      row.push_back(shown ? std::optional<double>(shown->milliseconds) : std::nullopt);
    }
    printRow(round == 0 ? "warm-up" : std::to_string(round), row, kWidth, 1);
    if (round > 0) record(columns, row);
  }
  printSummary("", columns, kWidth, 1);
  return !plainMissed && std::find(neverMapped.begin(), neverMapped.end(), true) == neverMapped.end();
}

// --- 2. the main loop's idle cost with an editor open ----------------------

// Leaves hosts[1] with Whirl loaded and its editor open, returned.
std::optional<Shown> idleCost(std::vector<std::unique_ptr<Host>>& hosts, MapWatcher& watcher) {
  std::printf(
      "\n2. Idle cost of an open editor (ms of CPU per s, over %.0f s): four services, the instrument loaded\n"
      "   and silent in each, its editor open in one of each pair; the same windows count all four at once,\n"
      "   so nothing drifts between them. Rounds show utime+stime from /proc/<pid>/stat (10 ms ticks);\n"
      "   below, the same from each thread's schedstat (ns), and the main thread's alone.\n",
      std::chrono::duration<double>(kCpuWindow).count());
  const std::vector<const Instrument*> instruments{&kWhirl, &kWhirl, &kNekobi, &kNekobi};
  startAll({{hosts[0].get(), instruments[0]},
            {hosts[1].get(), instruments[1]},
            {hosts[2].get(), instruments[2]},
            {hosts[3].get(), instruments[3]}});
  const std::optional<Shown> whirl = showEditor(*hosts[1], watcher, kWhirl);
  const std::optional<Shown> nekobi = showEditor(*hosts[3], watcher, kNekobi);
  if (!whirl || !nekobi) return std::nullopt;
  std::this_thread::sleep_for(kSettle);

  std::vector<Series> process, allThreads, mainThread;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const std::string name = instruments[i]->column + (i % 2 ? " open" : " none");
    process.push_back({name, {}});
    allThreads.push_back({name, {}});
    mainThread.push_back({name, {}});
  }
  constexpr int kWidth = 13;
  printHeading(process, kWidth);
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<CpuTimes> before;
    before.reserve(hosts.size());
    for (const auto& host : hosts) before.push_back(cpuTimes(host->pid()));
    const auto start = Clock::now();
    std::this_thread::sleep_for(kCpuWindow);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Row processRow, allRow, mainRow;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const CpuTimes after = cpuTimes(hosts[i]->pid());
      processRow.push_back((after.process - before[i].process) * 1000 / seconds);
      allRow.push_back((after.allThreads - before[i].allThreads) * 1000 / seconds);
      mainRow.push_back((after.mainThread - before[i].mainThread) * 1000 / seconds);
    }
    printRow(std::to_string(round), processRow, kWidth, 1);
    record(process, processRow);
    record(allThreads, allRow);
    record(mainThread, mainRow);
  }
  printSummary("", process, kWidth, 1);
  printSummary(" all threads", allThreads, kWidth, 2);
  printSummary(" main thread", mainThread, kWidth, 2);
  return whirl;
}

// --- 3. a control moved in the editor -> heard -----------------------------

// The loudest the output was over a few meter taps, once settled, in dB;
// none in silence.
std::optional<double> levelNow(Host& host) {
  std::this_thread::sleep_for(kLevelSettle);
  // The meter keeps its peak until asked: what came before doesn't count.
  host.session().request(SoundHostRequest::status());
  std::this_thread::sleep_for(kLevelRead);
  return host.session().request(SoundHostRequest::status()).status.peakDecibels;
}

// From change() until a meter tap shows the level moved by kHeardStep from
// before, in ms; none when it never did.
std::optional<double> untilHeard(Host& host, const std::function<void()>& change, bool louder, double before) {
  host.session().request(SoundHostRequest::status());
  const auto start = Clock::now();
  change();
  while (Clock::now() - start < kHearingPatience) {
    const std::optional<double> peak = host.session().request(SoundHostRequest::status()).status.peakDecibels;
    if (peak && (louder ? *peak > before + kHeardStep : *peak < before - kHeardStep))
      return milliseconds(Clock::now() - start);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> capture(Host& host) {
  return checked(host.session().request(SoundHostRequest::captureState()), "captureState")
      .state.value_or(std::vector<std::uint8_t>{});
}

// host has Whirl loaded and its editor open in window.
bool controlHeard(Host& host, Window window, Display* display) {
  std::printf(
      "\n3. A control moved -> heard (ms): Whirl with its editor open holds a note; its Volume slider is\n"
      "   clicked at %.0f dB or %.0f dB (ButtonPress/Release sent to the editor's own window), and the time\n"
      "   runs until a status reply's peak has moved %.0f dB toward the new level. The peak comes from a\n"
      "   meter tap of 4096 frames (85 ms at 48 kHz), so what the render thread saw is known only to within\n"
      "   a tap: each figure carries up to one tap of wait, up to two when quieter (the tap holding the\n"
      "   change still holds the louder part). Changes start at a random point of the tap cycle; min is\n"
      "   nearest the render thread's own delay. Reference: the same change through the socket,\n"
      "   restoreState of the state captured at each volume, measured the same way. (start's level would\n"
      "   not do: the mixer applies it after the meter's tap.)\n",
      kQuietDecibels, kLoudDecibels, kHeardStep);
  constexpr int kVolume = 4;
  const int y = whirl_ui::sliderTrack(kVolume).centerY();
  const auto xFor = [](double decibels) {
    const double position = whirl_ui::sliderPosition(whirl_ui::kControls[kVolume], decibels);
    return static_cast<int>(std::lround(whirl_ui::thumbX(kVolume, position)));
  };
  const std::optional<PressTarget> quiet = targetAt(display, window, xFor(kQuietDecibels), y);
  const std::optional<PressTarget> loud = targetAt(display, window, xFor(kLoudDecibels), y);
  if (!quiet || !loud) {
    std::fprintf(stderr, "editor_bench: Whirl's editor has no window of its own inside the service's\n");
    return false;
  }
  host.session().post(SoundHostRequest::midi({SoundHostEvent{0, {0x90, 60, 100}}}));

  click(display, *quiet);
  const std::optional<double> quietLevel = levelNow(host);
  const std::vector<std::uint8_t> quietState = capture(host);
  click(display, *loud);
  const std::optional<double> loudLevel = levelNow(host);
  const std::vector<std::uint8_t> loudState = capture(host);
  if (!quietLevel || !loudLevel || *loudLevel - *quietLevel < kHeardStep) {
    std::fprintf(stderr, "editor_bench: the clicks on Whirl's Volume were never heard (peak %s, then %s dB)\n",
                 quietLevel ? std::to_string(*quietLevel).c_str() : "none",
                 loudLevel ? std::to_string(*loudLevel).c_str() : "none");
    return false;
  }
  std::printf("   the held note peaks at %.1f dB with the volume at %.0f dB, %.1f dB at %.0f dB\n", *quietLevel,
              kQuietDecibels, *loudLevel, kLoudDecibels);

  std::vector<Series> columns{
      {"click quieter", {}}, {"click louder", {}}, {"socket quieter", {}}, {"socket louder", {}}};
  const auto restore = [&host](const std::vector<std::uint8_t>& state) {
    checked(host.session().request(SoundHostRequest::restoreState(state)), "restoreState");
  };
  // Each change undoes the one before, so the editor's slider always moves.
  const std::vector<std::pair<std::function<void()>, bool>> changes{
      {[&] { click(display, *quiet); }, false},
      {[&] { click(display, *loud); }, true},
      {[&] { restore(quietState); }, false},
      {[&] { restore(loudState); }, true},
  };
  // Each change starts at a random point of the meter's cycle, so that the
  // wait for the tap spreads over the rounds rather than repeating one phase.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> phase(0, kTapMilliseconds);
  bool allHeard = true;
  constexpr int kWidth = 16;
  printHeading(columns, kWidth);
  for (int round = 1; round <= kRounds; ++round) {
    Row row;
    for (const auto& [change, louder] : changes) {
      const std::optional<double> before = levelNow(host);
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
      const std::optional<double> heard = before ? untilHeard(host, change, louder, *before) : std::nullopt;
      allHeard &= heard.has_value();
      row.push_back(heard);
    }
    printRow(std::to_string(round), row, kWidth, 1);
    record(columns, row);
  }
  printSummary("", columns, kWidth, 1);
  host.session().post(SoundHostRequest::midi({SoundHostEvent{0, {0x80, 60, 0}}}));
  host.stop();
  return allHeard;
}

}  // namespace
}  // namespace tonewhirl

int main() {
  using namespace tonewhirl;
  if (!testing::XvfbDisplay::available()) {
    std::fprintf(stderr, "editor_bench: needs Xvfb\n");
    return 1;
  }
  const auto began = Clock::now();
  // Sets DISPLAY, which the services inherit.
  testing::XvfbDisplay screen;
  const DisplayHandle maker(XOpenDisplay(screen.name().c_str()));
  if (!maker) {
    std::fprintf(stderr, "editor_bench: can't open a second connection to %s\n", screen.name().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Host>> hosts;
  bool everythingHappened = true;
  try {
    for (int i = 0; i < 4; ++i) hosts.push_back(std::make_unique<Host>("service" + std::to_string(i)));
    std::printf(
        "Editors in the sound host: Xvfb %s without a window manager; services on their null output (48 kHz,\n"
        "256 frames). %d counted rounds per figure, each beside its reference measured in the same rounds.\n",
        screen.name().c_str(), kRounds);
    MapWatcher watcher(screen.display());
    everythingHappened &= windowsMap(hosts, watcher, maker.get());
    const std::optional<Shown> whirl = idleCost(hosts, watcher);
    everythingHappened &= whirl.has_value();
    // Only the service with Whirl's editor open goes on.
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (i != 1) hosts[i]->stop();
    if (whirl) everythingHappened &= controlHeard(*hosts[1], whirl->window, screen.display());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "editor_bench: %s\n", e.what());
    for (const auto& host : hosts) std::fprintf(stderr, "service log:\n%s", host->log().c_str());
    return 1;
  }
  std::printf("\n%.0f s in all.\n", std::chrono::duration<double>(Clock::now() - began).count());
  return everythingHappened ? 0 : 1;
}
