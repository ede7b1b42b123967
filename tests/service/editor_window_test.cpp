// SPDX-License-Identifier: ISC
// The instrument's editor as a user meets it: a real service on an Xvfb
// display of the test's own, with real instruments' user interfaces.
// Google Test comes before Xlib, whose None would break it.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <cmath>
#include <filesystem>
#include <set>

#include "client/connection.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "plugins/whirl/whirl_ui_layout.hpp"
#include "tests/service/service_harness.hpp"
#include "tests/x11/xvfb_display.hpp"

namespace tonewhirl {
namespace {

using namespace harness;

// What the test sees of the screen, through its own connection.
class Screen {
 public:
  // Borrows the connection and never closes it, so the display must outlive any use of it here.
  // The tests that take the display away drop the Screen first.
  explicit Screen(Display* display) : display_(display) {}

  // Top-level windows titled title.
  std::vector<Window> windowsTitled(const std::string& title) {
    // Looks only at direct children of the root window. Under a window manager that puts windows
    // into frames of its own, the titled ones would sit a level deeper and be missed.
    std::vector<Window> found;
    const testing::QuietXErrors quiet(display_);  // windows may go while we look
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      if (titleOf(children[i]) == title) found.push_back(children[i]);
    }
    // Xlib allocates the list, and leaves it null when the root has no children.
    if (children) XFree(children);
    return found;
  }

  // A window that has been destroyed fails the query and so counts as not viewable, the same
  // answer as for a hidden one.
  bool viewable(Window window) {
    const testing::QuietXErrors quiet(display_);
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // Waits for one viewable window titled title.
  std::optional<Window> waitForWindow(const std::string& title) {
    // A title may be set before the window is mapped, so both are looked at again every 20 ms;
    // nothing comes back once kPatience has run out.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Window window : windowsTitled(title)) {
        if (viewable(window)) return window;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The condition runs again after the loop, even when it has just held, so it must hold twice in
  // a row to give true. A condition that changes something, such as a status request that takes
  // the held peak, does so on both calls.
  template <class Condition>
  bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return condition();
  }

  // A window is fixed when its smallest and largest sizes are both given and equal. The flags
  // matter: without them the zeroed fields would compare equal, 0 with 0, and a window with no
  // limits would pass.
  bool fixedSize(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return false;
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height;
  }

  // The distinct colours of a part of a window (the whole one without a part).
  std::set<unsigned long> colours(Window window, std::optional<XRectangle> part = std::nullopt) {
    // Without a part, the window's current size decides the area, which starts at its own top left
    // corner.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    const XRectangle area = part.value_or(XRectangle{0, 0, static_cast<unsigned short>(attributes.width),
                                                     static_cast<unsigned short>(attributes.height)});
    std::set<unsigned long> seen;
    // X refuses to read from a window that isn't viewable, so callers wait for the window first.
    // No image gives an empty set, which a test for more than one colour takes as not drawn yet.
    XImage* image = XGetImage(display_, window, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!image) return seen;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return seen;
  }

  // Keeps every pixel row by row, so two readings of the same area can be compared place by place;
  // a set of colours would miss a slider that only moved.
  std::vector<unsigned long> pixels(Window window, XRectangle area) {
    std::vector<unsigned long> all;
    XImage* image = XGetImage(display_, window, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!image) return all;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) all.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return all;
  }

  // As a window manager's close button does.
  void askToClose(Window window) {
    // This only asks: the client that owns the window decides whether to hide it, destroy it or
    // ignore the message.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window, whatever
    // events it has selected.
    XSendEvent(display_, window, False, NoEventMask, &event);
    // Sending only queues the request; without the flush it could wait here until some later call
    // needs an answer from the server.
    XFlush(display_);
  }

 private:
  // Reads the UTF-8 title because the expected ones contain a long dash, which the Latin-1 text of
  // the older WM_NAME can't hold. A window without the property gets an empty title.
  std::string titleOf(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    std::string title;
    // The length is counted in units of four bytes, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return title;
  }

  Display* display_;
};

struct EditorWindowTest : ::testing::Test {
  // Skipping here also keeps the test body from running. The display has to exist before the
  // service starts, as the service takes DISPLAY from its environment.
  void SetUp() override {
    if (!testing::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    display.emplace();
    screen.emplace(display->display());
    startService(TEST_LV2_PATH);
  }

  // Also replaces a running service. The old session goes first, since the service ends with it
  // and the wait would otherwise have nothing to wait for; the new one then takes the same socket
  // path.
  void startService(const std::string& lv2Path) {
    session.reset();
    if (service) service->process().waitForExit();  // it gives up the socket once its session ends
    service = std::make_unique<ServiceProcess>(
        folder, std::vector<std::string>{"--socket", folder / "s.sock", "--audio", "null"}, "service.log", lv2Path);
    // A failed assertion leaves only this function, with session still empty. Connecting waits for
    // this log line because the socket may not be there before it.
    ASSERT_TRUE(service->waitForLog("sound host up")) << service->log();
    session.emplace(SoundHostConnection::open(folder / "s.sock"));
  }

  // A service that went down says why in its log, which the failure shows.
  SoundHostReply ask(const SoundHostRequest& request) {
    // The exception is passed on after the log is recorded, so the test stops here and doesn't go
    // on with a dead session.
    try {
      return session->request(request);
    } catch (const SessionLost&) {
      ADD_FAILURE() << "the sound host went down; its log:\n" << service->log();
      throw;
    }
  }
  // Sends the default configuration with just the plugin changed. A refusal is recorded as a fatal
  // failure, but that ends this helper and not the test that called it.
  void start(const std::string& plugin) {
    SoundHostConfig config;
    config.plugin = plugin;
    const SoundHostReply reply = ask(SoundHostRequest::start(config));
    ASSERT_FALSE(reply.error) << *reply.error;
  }
  // A problem shows in a status some time after the request.
  std::optional<std::string> problemAfterEditorRequest() {
    ask(SoundHostRequest::showEditor());
    std::optional<std::string> problem;
    // Each poll overwrites problem, so the result is what the last status said, or nothing if no
    // problem came within kPatience.
    screen->waitUntil([&] { return (problem = ask(SoundHostRequest::status()).status.problem).has_value(); });
    return problem;
  }
  // Each entry in that folder is one open descriptor of the service's process; the default-made
  // iterator marks the end.
  std::size_t openDescriptors() const {
    const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(service->process().pid()) + "/fd");
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
  }

  // Members are destroyed from the last to the first, and the order counts: the session closes
  // before its service goes, the Screen before the display it borrows, and the folder with the
  // socket and logs last.
  TempFolder folder;
  std::optional<testing::XvfbDisplay> display;
  std::optional<Screen> screen;
  std::unique_ptr<ServiceProcess> service;
  std::optional<SoundHostConnection> session;
};

TEST_F(EditorWindowTest, NekobisEditorIsOneFixedWindowThatClosesAndComesBack) {
  start("Nekobi");
  ask(SoundHostRequest::showEditor());
  const std::optional<Window> window = screen->waitForWindow("Nekobi — Tonewhirl");
  ASSERT_TRUE(window) << service->log();
  EXPECT_TRUE(screen->fixedSize(*window));
  // A window is viewable before its first drawing, so this polls until something stands out from a
  // plain background.
  EXPECT_TRUE(screen->waitUntil([&] { return screen->colours(*window).size() > 1; })) << "the editor draws";

  ask(SoundHostRequest::showEditor());
  // That a second window doesn't come can't be polled for, so the test gives it a fixed time to
  // appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(screen->windowsTitled("Nekobi — Tonewhirl"), std::vector<Window>{*window}) << "no second window";

  screen->askToClose(*window);
  // A destroyed window would pass here too; that the same window id becomes viewable again below
  // shows that it was only hidden.
  EXPECT_TRUE(screen->waitUntil([&] { return !screen->viewable(*window); })) << "closing hides it";
  ask(SoundHostRequest::showEditor());
  EXPECT_TRUE(screen->waitUntil([&] { return screen->viewable(*window); })) << "the same window comes back";
  EXPECT_FALSE(ask(SoundHostRequest::status()).status.problem);

  ask(SoundHostRequest::stop());
  EXPECT_TRUE(screen->waitUntil([&] { return screen->windowsTitled("Nekobi — Tonewhirl").empty(); }))
      << "stop takes the window away";
  // The service ends once its session closes, and an exit code of 0 shows that it shut down
  // normally after having had an editor open.
  session->close();
  EXPECT_EQ(service->process().waitForExit(), 0) << service->log();
}

TEST_F(EditorWindowTest, InstalledEditorsOpen) {
  // The title is not always the text asked for: setBfree opens under its full name, and
  // "Tonewhirl: Whirl" loses the part before the colon.
  const struct {
    std::string plugin, title;
  } cases[] = {
      {"setBfree", "setBfree DSP Tonewheel Organ — Tonewhirl"},
      {"synthv1", "synthv1 — Tonewhirl"},
      {"drumkv1", "drumkv1 — Tonewhirl"},  // writes its controls while it is made
      {"samplv1", "samplv1 — Tonewhirl"},
      {"Tonewhirl: Whirl", "Whirl — Tonewhirl"},
  };
  // One service for all: each instrument brings its toolkit into a process
  // of its own, so rncbc's instruments no longer share one Qt application.
  for (const auto& c : cases) {
    // Nothing stops the previous instrument first, so from the second case on this also replaces
    // one whose editor is still open.
    start(c.plugin);
    ask(SoundHostRequest::showEditor());
    const std::optional<Window> window = screen->waitForWindow(c.title);
    ASSERT_TRUE(window) << c.plugin << "\n" << service->log();
    EXPECT_TRUE(screen->waitUntil([&] { return screen->colours(*window).size() > 1; })) << c.plugin;
    EXPECT_FALSE(ask(SoundHostRequest::status()).status.problem) << c.plugin;
  }
  ask(SoundHostRequest::stop());
  session->close();
  EXPECT_EQ(service->process().waitForExit(), 0) << service->log();
}

TEST_F(EditorWindowTest, AnInstrumentWithoutAnEditorSaysSo) {
  start("Testbed: Click");
  EXPECT_EQ(problemAfterEditorRequest(), "Testbed: Click has no editor.");
}

TEST_F(EditorWindowTest, WithoutADisplayTheServiceAnswersAndSaysWhy) {
  // The Screen now holds a connection that is gone. Only its waitUntil may still be used, as the
  // helper below does, because that touches nothing but the clock.
  display.reset();  // DISPLAY goes with it
  startService(TEST_LV2_PATH);
  start("Tonewhirl: Whirl");
  EXPECT_EQ(problemAfterEditorRequest(), "No display is available to show the editor on.");
  // The missing display costs only the editor; the instrument stays loaded.
  EXPECT_TRUE(ask(SoundHostRequest::status()).status.loaded);
}

// Follows "ports" and then "volume" in the saved state, where the value is a double. A blob that
// can't be read gives NaN, which fails every comparison, so neither the equality nor the limit in
// the test below can pass by accident. A readable one must hold both keys.
float savedVolume(const std::vector<std::uint8_t>& blob) {
  const std::optional<StateDictionary> state = GVariantStateArchiver().unarchiveDictionary(blob);
  if (!state) return NAN;
  const auto* ports = state->at("ports").as<StateDictionary>();
  return static_cast<float>(*ports->at("volume").as<double>());
}

TEST_F(EditorWindowTest, WhirlsSlidersChangeTheSoundAndFollowARestoredSound) {
  start("Tonewhirl: Whirl");
  ask(SoundHostRequest::showEditor());
  const std::optional<Window> window = screen->waitForWindow("Whirl — Tonewhirl");
  ASSERT_TRUE(window) << service->log();
  // Kept as the sound to restore at the end, once the click has changed the volume.
  const std::vector<std::uint8_t> loud = *ask(SoundHostRequest::captureState()).state;
  ASSERT_FLOAT_EQ(savedVolume(loud), 0.0f);
  // A note-on for key 57 at velocity 110. No note-off follows, so the same note sounds for both
  // peak readings.
  session->post(SoundHostRequest::midi({{0, {0x90, 57, 110}}}));
  std::this_thread::sleep_for(300ms);
  ask(SoundHostRequest::status());  // the peak so far goes
  std::this_thread::sleep_for(200ms);
  // Covers just the time since the status above, after the note's beginning. A missing peak counts
  // as -200, far below any level expected here.
  const double before = ask(SoundHostRequest::status()).status.peakDecibels.value_or(-200);

  using namespace whirl_ui;
  const Rect track = sliderTrack(4);  // volume
  // The strip is as high as the slider's track but as wide as the window, so whatever the editor
  // redraws beside the track is compared too.
  const XRectangle row{0, static_cast<short>(track.y), kWidth, static_cast<unsigned short>(track.height)};
  const std::vector<unsigned long> drawnLoud = screen->pixels(*window, row);
  // Clicks two pixels in from the track's left end, at half its height, with coordinates counted
  // from the window's corner. The tool is a process of its own, so the editor gets the click
  // through the X server as it would from a user.
  Child click({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(*window), std::to_string(track.x + 2),
               std::to_string(track.centerY()), "click", "1"},
              testEnvironment(folder), Redirects{});
  ASSERT_EQ(click.waitForExit(), 0);
  float volume = 0;
  // The state is captured anew on each poll, because the editor's change reaches the instrument
  // some time after the click.
  EXPECT_TRUE(screen->waitUntil([&] {
    volume = savedVolume(*ask(SoundHostRequest::captureState()).state);
    return volume < -35;
  })) << "the click near the slider's minimum sets the volume, now "
      << volume;
  // Each status takes the peak held since the one before; the meter hears
  // the sound in blocks of 4096 frames on a thread of its own, so a block
  // from before the click may still come after it.
  double after = before;
  // If the peak was -10 dB before, it has to fall below -40. The volume has dropped by more than
  // 35 dB, which leaves some room for the note's own changes.
  EXPECT_TRUE(screen->waitUntil([&] {
    // At 48000 frames a second a block of 4096 lasts about 85 ms, so this pause gives each status
    // a new block to report.
    std::this_thread::sleep_for(100ms);
    after = ask(SoundHostRequest::status()).status.peakDecibels.value_or(-200);
    return after < before - 30;
  })) << "and the sound follows: "
      << before << " dB before, " << after << " dB now";

  // Taken before the restore, so that the wait below can look for any change from the quiet
  // drawing.
  const std::vector<unsigned long> drawnQuiet = screen->pixels(*window, row);
  ask(SoundHostRequest::restoreState(loud));
  EXPECT_TRUE(screen->waitUntil([&] { return screen->pixels(*window, row) != drawnQuiet; }))
      << "the restored volume shows in the editor";
  // Without this, an editor that ignored the click in its drawing could go unnoticed.
  EXPECT_NE(drawnLoud, drawnQuiet);
}

TEST_F(EditorWindowTest, ADisplayThatGoesLeavesTheServiceAndWhirlsEditorAlive) {
  start("Tonewhirl: Whirl");
  ask(SoundHostRequest::showEditor());
  ASSERT_TRUE(screen->waitForWindow("Whirl — Tonewhirl")) << service->log();
  // Goes before the server stops, as its connection is about to end. Requests still work
  // afterwards, since they travel over the service's own socket.
  screen.reset();
  display->stop();
  std::this_thread::sleep_for(500ms);  // the editor's idle meets the lost connections
  const SoundHostReply reply = ask(SoundHostRequest::status());
  EXPECT_TRUE(reply.status.loaded) << service->log();
  ask(SoundHostRequest::stop());
  session->close();
  EXPECT_EQ(service->process().waitForExit(), 0) << service->log();
}

// Nekobi's UI holds an X connection of its own; whether or not Xlib ends
// its process when that goes, the service and the sound stay.
TEST_F(EditorWindowTest, ADisplayThatGoesUnderNekobisEditorCostsAtMostItsProcess) {
  start("Nekobi");
  // Read before the display goes, to compare with the status afterwards: a service that had been
  // replaced would not be expected to answer with the same one.
  const std::string instance = ask(SoundHostRequest::status()).status.instance;
  ask(SoundHostRequest::showEditor());
  ASSERT_TRUE(screen->waitForWindow("Nekobi — Tonewhirl")) << service->log();
  screen.reset();
  display->stop();
  std::this_thread::sleep_for(1s);  // the editor's idle meets the lost connections
  // One status serves both checks, so they describe the same moment.
  const SoundHostStatus status = ask(SoundHostRequest::status()).status;
  EXPECT_EQ(status.instance, instance);
  EXPECT_TRUE(status.loaded && status.running) << status.problem.value_or("") << "\n" << service->log();
  ask(SoundHostRequest::stop());
  session->close();
  EXPECT_EQ(service->process().waitForExit(), 0) << service->log();
}

TEST_F(EditorWindowTest, AnEditorThatCrashesAsItOpensCostsOnlyTheInstrumentsProcess) {
  // Has to come before the new start: the service from SetUp was already running without this
  // setting.
  letCrashesEndTheirProcess();
  startService(TEST_LV2_PATH);
  start("Testbed: Faulty");
  const std::string instance = ask(SoundHostRequest::status()).status.instance;
  EXPECT_EQ(problemAfterEditorRequest(), "Testbed: Faulty crashed and was started again.") << service->log();
  const SoundHostStatus status = ask(SoundHostRequest::status()).status;
  // The instance stays the same although the instrument was started again, so it belongs to the
  // service and not to the instrument's process.
  EXPECT_EQ(status.instance, instance);
  // The message about the crash can come before the new process plays, so running is waited for
  // and not read once.
  EXPECT_TRUE(screen->waitUntil([&] { return ask(SoundHostRequest::status()).status.running; }));
  EXPECT_TRUE(screen->windowsTitled("Faulty — Tonewhirl").empty()) << "its window went with it";
  ask(SoundHostRequest::stop());
  session->close();
  EXPECT_EQ(service->process().waitForExit(), 0) << service->log();
}

TEST_F(EditorWindowTest, OpeningClosingAndUnloadingLeavesNothingBehind) {
  // Whirl alone, with the LV2 vocabulary it is described in, lists fast.
  const std::string lv2 = folder / "whirl-only";
  std::filesystem::create_directories(lv2);
  std::filesystem::create_directory_symlink(TONEWHIRL_LV2_DIR "/tonewhirl-whirl.lv2", lv2 + "/tonewhirl-whirl.lv2");
  std::filesystem::create_directory_symlink("/usr/lib/lv2/core.lv2", lv2 + "/core.lv2");
  startService(lv2);
  // One full life of an editor: load, open, close, unload. It returns false where a test would
  // assert, because Google Test's fatal assertions need a function that returns nothing; the
  // caller asserts on the result and names the round.
  const auto round = [&] {
    start("Whirl");
    ask(SoundHostRequest::showEditor());
    const std::optional<Window> window = screen->waitForWindow("Whirl — Tonewhirl");
    if (!window) return false;
    screen->askToClose(*window);
    // Closing has to take effect before the stop, or the stop alone could be what removed the
    // window.
    if (!screen->waitUntil([&] { return !screen->viewable(*window); })) return false;
    ask(SoundHostRequest::stop());
    return screen->waitUntil([&] { return screen->windowsTitled("Whirl — Tonewhirl").empty(); });
  };
  // The first round is left out of the measure, so descriptors that are opened once and then kept
  // don't look like a leak.
  ASSERT_TRUE(round()) << service->log();
  const std::size_t descriptors = openDescriptors();
  // 49 more rounds make 50 in all. One descriptor left behind in each would raise the count by 49,
  // and the exact comparison below catches even a single one.
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(round()) << "round " << i << "\n" << service->log();
  EXPECT_EQ(openDescriptors(), descriptors) << "every editor's X connection is closed";
}

}  // namespace
}  // namespace tonewhirl
