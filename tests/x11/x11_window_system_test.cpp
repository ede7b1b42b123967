// SPDX-License-Identifier: ISC
// The editor window on a real X server (Xvfb), with and without a window
// manager, looked at over the test's own connection.
#include "platform/x11/x11_window_system.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/x11/x11_display.hpp"
#include "tests/x11/xvfb_display.hpp"

namespace tonewhirl {
namespace {

using testing::QuietXErrors;
using testing::XvfbDisplay;

// Drives X11WindowSystem with fake editors against an Xvfb server and checks the outcome from the
// X side. The fixture sets up a server for each test, collects the log texts that aren't standard,
// and lends the test's own display connection. A FakeEditor writes what it is asked into an
// EditorRecord, whose parent is the window id the helpers then query. Effects reach the server and
// come back later, so the tests poll for them with pumpUntil, which also runs the main context.
// The last test uses no fixture and sets DISPLAY itself.
const std::string kTitle = "Big Synth \u2014 Tonewhirl";
// Compared word for word with what createWindow throws, both when no server can be reached and
// after the server has gone.
const char* const kNoDisplay = "No display is available to show the editor on.";

// What a fake editor went through; outlives the editor.
struct EditorRecord {
  int opens = 0;
  int idles = 0;
  int shows = 0;
  int hides = 0;
  // Set by the test, not by the editor, which only returns it.
  bool ended = false;
  // The window id given to open. It stays 0 before open and for an editor that owns its window;
  // otherwise the tests cast it to Window and look at it over their own connection.
  std::uintptr_t parent = 0;
  std::string title;
  // Kept so that a test can ask for another size after open, even once the window has been
  // destroyed.
  EditorView::SizeRequest resize;
  Window child = None;
};

// Builds a coloured window inside its parent over a connection of its own,
// as an editor's user interface does, and destroys it when it goes.
class FakeEditor final : public EditorView {
 public:
  struct Options {
    bool ownsWindow = false;
    Size size{640, 480};
    bool childWindow = true;
    // When not empty, open throws this text, but only after filling in the record.
    std::string failure;

    // Each setter assigns and then yields *this through the comma, so a call can follow straight
    // on a temporary, as in Options().asking({300, 200}).
    Options& owningItsWindow() { return ownsWindow = true, *this; }
    Options& asking(Size asked) { return size = asked, *this; }
    Options& withoutChildWindow() { return childWindow = false, *this; }
    Options& failingWith(std::string text) { return failure = std::move(text), *this; }
  };

  FakeEditor(EditorRecord& record, Options options) : record_(record), options_(std::move(options)) {}
  // Needs the parent window to be alive still: X destroys children along with their parent, so the
  // child would be gone already and XDestroyWindow would get an error back.
  ~FakeEditor() override {
    // Null when open was not called, threw, or had no child window to build.
    if (!display_) return;
    XDestroyWindow(display_, record_.child);
    XCloseDisplay(display_);  // waits for the server's answer, errors included
  }

  bool ownsWindow() const override { return options_.ownsWindow; }
  Size open(std::uintptr_t parent, const std::string& title, SizeRequest resize) override {
    ++record_.opens;
    record_.parent = parent;
    record_.title = title;
    record_.resize = std::move(resize);
    // Comes after the recording, so a test of a failing editor still learns which parent it was
    // given.
    if (!options_.failure.empty()) throw std::runtime_error(options_.failure);
    if (options_.childWindow && parent) {
      display_ = XOpenDisplay(nullptr);
      // X refuses a window with a zero side, so an asked size of {0, 0} makes a 1 by 1 child while
      // open still returns {0, 0}.
      record_.child = XCreateSimpleWindow(display_, parent, 0, 0, std::max(options_.size.width, 1),
                                          std::max(options_.size.height, 1), 0, 0, 0x2a6fd6);
      XMapWindow(display_, record_.child);
      // Nothing else uses this connection until the destructor, so without the flush the requests
      // could sit in Xlib's buffer.
      XFlush(display_);
    }
    return options_.size;
  }
  void idle() override { ++record_.idles; }
  void show() override { ++record_.shows; }
  void hide() override { ++record_.hides; }
  bool ended() const override { return record_.ended; }

 private:
  EditorRecord& record_;
  Options options_;
  Display* display_ = nullptr;
};

// Runs the default main context, as the service's main loop does, until
// done holds; false when it never did.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kServerPatience;
  // The condition is asked before the clock, so one that holds already succeeds without running
  // the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Doesn't block. When nothing was dispatched it sleeps 2 ms and asks again, since a change in
    // the server may wake no source in this process.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Lets the main loop run a while, for what must not happen in it.
void runLoopFor(guint milliseconds) {
  bool over = false;
  const guint timer = g_timeout_add(
      milliseconds,
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  // When the wait gave up first, the timer is still pending and points at a local of this call, so
  // it must be removed. Once fired it has removed itself.
  if (!pumpUntil([&] { return over; })) g_source_remove(timer);
}

// Reads a property of 8-bit units; gives nothing when it is missing or has another type or format.
// Xlib counts the length asked for in 32-bit units, so 1024 allows 4096 bytes and a longer value
// would be cut.
std::optional<std::string> property(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(display, name, False);
  std::optional<std::string> value;
  if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actualType, &format, &count, &remaining,
                         &data) == Success &&
      actualType == type && format == 8)
    value = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return value;
}

// Reads the first 32-bit item of a property, which must hold at least that one. Xlib hands format
// 32 data over as an array of long, whatever the size of long, hence the unsigned long read from
// it.
std::optional<unsigned long> cardinal(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(display, name, False);
  std::optional<unsigned long> value;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, type, &actualType, &format, &count, &remaining, &data) ==
          Success &&
      actualType == type && format == 32 && count == 1)
    value = *reinterpret_cast<const unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// Reads WM_NAME, the title property older than _NET_WM_NAME, and converts it to UTF-8 from the
// encoding it carries. The result is empty when there is none, and also when some characters can't
// be converted, because the call then returns their number and not Success.
std::string legacyName(Display* display, Window window) {
  XTextProperty text{};
  if (!XGetWMName(display, window, &text)) return "";
  char** list = nullptr;
  int count = 0;
  std::string name;
  if (Xutf8TextPropertyToTextList(display, &text, &list, &count) == Success && count > 0) name = list[0];
  if (list) XFreeStringList(list);
  XFree(text.value);
  return name;
}

// Every window on the screen whose WM_CLASS instance is ours, at any depth
// (a window manager puts ours inside a frame).
std::vector<Window> windowsOfClass(Display* display, const std::string& instance) {
  // A window listed by one query may be gone by the next, and the server answers that with an
  // error.
  QuietXErrors quiet(display);
  std::vector<Window> found;
  std::vector<Window> pending{DefaultRootWindow(display)};
  // Walks the tree with a stack of its own: each window taken off puts its children on, down to
  // the windows without any. The order of the result follows the stack, not the stacking on
  // screen.
  while (!pending.empty()) {
    const Window window = pending.back();
    pending.pop_back();
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
      if (hint.res_name == instance) found.push_back(window);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
  }
  return found;
}

// Gives IsUnmapped, IsUnviewable or IsViewable (0, 1 or 2), or -1 when the window can't be
// queried.
int mapState(Display* display, Window window) {
  QuietXErrors quiet(display);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) ? attributes.map_state : -1;
}

// A hidden window counts as existing, since IsUnmapped is 0; only the -1 of a failed query does
// not.
bool exists(Display* display, Window window) { return mapState(display, window) >= 0; }

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

// The position is relative to the parent, so it is a place on the screen only while no window
// manager has put the window in a frame.
Geometry geometry(Display* display, Window window) {
  Window root = None;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
  return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

// The size a window manager is told it must keep, or nothing if not fixed.
std::optional<EditorView::Size> fixedSize(Display* display, Window window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display, window, &hints, &supplied)) return std::nullopt;
  // Both limits must be supplied and equal in each direction: a minimum and maximum of 500 by 260
  // give that size, while a missing maximum gives nothing.
  if ((hints.flags & (PMinSize | PMaxSize)) != (PMinSize | PMaxSize) || hints.min_width != hints.max_width ||
      hints.min_height != hints.max_height)
    return std::nullopt;
  return EditorView::Size{hints.min_width, hints.min_height};
}

Window inputFocus(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus;
}

// Window managers publish the active window on the root window; where the property is missing this
// gives None.
Window activeWindow(Display* display) {
  return static_cast<Window>(
      cardinal(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(None));
}

// Sends the message a window manager sends for its close button. It only asks: the server destroys
// nothing, and the program that owns the window decides what follows.
void sendDeleteWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask X delivers the event to the client that created the window, here the
  // window system under test.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    // The service takes the user's character set, UTF-8 as a rule.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    server_.emplace();
    // The sink captures the fixture, so TearDown has to take it away before the fixture is
    // destroyed.
    setLogSink([this](LogLevel level, const std::string&, const std::string& text) {
      if (level != LogLevel::standard) errors_.push_back(text);
    });
  }
  void TearDown() override { setLogSink(nullptr); }

  Display* observer() { return server_->display(); }

  // A window of the test's own that takes the focus away.
  Window takeFocusElsewhere(bool windowManager) {
    Display* display = observer();
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0xd62a2a);
    XMapRaised(display, other);
    XFlush(display);
    // X refuses to focus a window that isn't viewable, so the mapping has to be complete before
    // the focus is moved.
    EXPECT_TRUE(pumpUntil([&] { return mapState(display, other) == IsViewable; }));
    // A window manager keeps an active window of its own, so it is asked through a message to the
    // root window. Without one, nobody would act on that message and the focus is set directly.
    if (windowManager) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = other;
      event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;
      XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XSetInputFocus(display, other, RevertToParent, CurrentTime);
    }
    XFlush(display);
    return other;
  }

  // Empty until SetUp fills it, so a skipped test starts no server.
  std::optional<XvfbDisplay> server_;
  // Declared after server_, so it is destroyed first, while the server is still there. It is also
  // constructed before SetUp makes the server.
  X11WindowSystem system_;
  std::vector<std::string> errors_;
};

TEST_F(X11WindowTest, ShowsOneCentredWindowTitledInUtf8AroundTheEditor) {
  EditorRecord record;
  FakeEditor editor(record, {});
  const std::unique_ptr<EditorWindow> window = system_.createWindow(editor);
  window->setTitle(kTitle);
  window->center();
  window->bringToFront();
  // The second call must neither open the editor again nor add a window; the window list and the
  // count of opens below check that.
  window->bringToFront();
  const auto ours = static_cast<Window>(record.parent);
  Display* display = observer();
  ASSERT_TRUE(pumpUntil([&] { return mapState(display, ours) == IsViewable; }));

  EXPECT_EQ(windowsOfClass(display, "tonewhirl-soundhost"), std::vector<Window>{ours});
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  EXPECT_EQ(property(display, ours, "_NET_WM_NAME", utf8), kTitle);
  EXPECT_EQ(property(display, ours, "_NET_WM_ICON_NAME", utf8), kTitle);
  // The dash in the title is not in Latin-1, so a property of type STRING couldn't carry it;
  // equality here shows that an encoding able to hold it was used.
  EXPECT_EQ(legacyName(display, ours), kTitle);
  // Centred on a screen of 1280 by 800, which gives x 320 and y 160. No window manager runs here,
  // so the position is relative to the root window.
  EXPECT_EQ(geometry(display, ours), (Geometry{(1280 - 640) / 2, (800 - 480) / 2, 640, 480}));
  EXPECT_EQ(cardinal(display, ours, "_NET_WM_PID", XA_CARDINAL), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(record.opens, 1);
  // createWindow opened the editor before setTitle was called, so it was given an empty title.
  EXPECT_EQ(record.title, "");
  // The editor's window sits inside ours.
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(display, record.child, &root, &parent, &children, &count));
  if (children) XFree(children);
  EXPECT_EQ(parent, ours);
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(X11WindowTest, TakesTheSizeTheEditorAsksForAndKeepsItFixed) {
  struct Case {
    const char* what;
    EditorView::Size opened;
    std::optional<EditorView::Size> later;
    EditorView::Size expected;
  };
  // An editor that asks for {0, 0} gets 400 by 300, and a later ask replaces the size from open.
  const Case cases[] = {
      {"asked when built", {640, 480}, std::nullopt, {640, 480}},
      {"nothing asked", {0, 0}, std::nullopt, {400, 300}},
      {"asked again later", {300, 200}, EditorView::Size{500, 260}, {500, 260}},
  };
  Display* display = observer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditorRecord record;
    FakeEditor editor(record, FakeEditor::Options().asking(c.opened));
    const std::unique_ptr<EditorWindow> window = system_.createWindow(editor);
    window->bringToFront();
    // Calls back into the window system as an editor would while its window is already on show.
    if (c.later) record.resize(*c.later);
    const auto ours = static_cast<Window>(record.parent);
    // The real size and the limits in the hints are separate requests, so the wait covers both:
    // one may arrive before the other.
    EXPECT_TRUE(pumpUntil([&] {
      const Geometry now = geometry(display, ours);
      const std::optional<EditorView::Size> fixed = fixedSize(display, ours);
      return now.width == c.expected.width && now.height == c.expected.height && fixed &&
             fixed->width == c.expected.width && fixed->height == c.expected.height;
    })) << "size "
        << geometry(display, ours).width << "x" << geometry(display, ours).height;
  }
}

class X11FocusTest : public X11WindowTest, public ::testing::WithParamInterface<bool> {};

// Brings one window to the front three times: at first, from behind another window, and after a
// close by the user. The close only unmaps it, so the same window and the same editor must return,
// with a single open in all.
TEST_P(X11FocusTest, ClosedByTheUserItComesBackInFrontWithTheFocus) {
  const bool windowManager = GetParam();
  if (windowManager && !XvfbDisplay::windowManagerAvailable()) GTEST_SKIP() << "openbox is not installed";
  // Started before the window is created, so the window is managed from its first mapping.
  if (windowManager) server_->startWindowManager();
  Display* display = observer();
  EditorRecord record;
  FakeEditor editor(record, {});
  const std::unique_ptr<EditorWindow> window = system_.createWindow(editor);
  const auto ours = static_cast<Window>(record.parent);
  // Under a window manager the X focus and the published active window must agree; without one
  // only the focus counts.
  const auto focused = [&](Window expected) {
    return inputFocus(display) == expected && (!windowManager || activeWindow(display) == expected);
  };
  window->setTitle(kTitle);
  window->center();
  window->bringToFront();
  // Runs only when an assertion fails, so it describes the focus at that moment.
  const auto where = [&] {
    return "focus on " + std::to_string(inputFocus(display)) + ", active " + std::to_string(activeWindow(display)) +
           ", ours " + std::to_string(ours);
  };
  ASSERT_TRUE(pumpUntil([&] { return focused(ours); })) << where();

  const Window other = takeFocusElsewhere(windowManager);
  ASSERT_TRUE(pumpUntil([&] { return focused(other); })) << where();
  window->bringToFront();
  EXPECT_TRUE(pumpUntil([&] { return focused(ours); })) << where() << ", other " << other;

  sendDeleteWindow(display, ours);
  ASSERT_TRUE(pumpUntil([&] { return mapState(display, ours) == IsUnmapped; }));
  EXPECT_FALSE(window->ended());
  // Taken while the window is hidden, to compare with the count after it is back.
  const int idles = record.idles;
  window->bringToFront();
  EXPECT_TRUE(pumpUntil([&] { return mapState(display, ours) == IsViewable && focused(ours); }));
  EXPECT_EQ(windowsOfClass(display, "tonewhirl-soundhost"), std::vector<Window>{ours});
  EXPECT_EQ(record.opens, 1);
  // Asks for three more calls, so that a single late one isn't taken for idling that goes on.
  EXPECT_TRUE(pumpUntil([&] { return record.idles >= idles + 3; }));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, X11FocusTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnderOpenbox" : "WithoutWindowManager";
                         });

TEST_F(X11WindowTest, TheWindowGoesOnlyAfterTheEditorCleanedUpInsideIt) {
  Display* display = observer();
  EditorRecord record;
  // Held by pointers, so the test itself picks the order in which the window and the editor go.
  auto editor = std::make_unique<FakeEditor>(record, FakeEditor::Options{});
  auto window = system_.createWindow(*editor);
  window->bringToFront();
  const auto ours = static_cast<Window>(record.parent);
  ASSERT_TRUE(pumpUntil([&] { return mapState(display, ours) == IsViewable; }));

  // The rack's order: the window first, then the editor.
  window.reset();
  const int idles = record.idles;
  // The editor destroys its child window here, inside ours, so our X window has to outlive the
  // EditorWindow object that window.reset() removed. It may go only after this, while the loop
  // runs.
  editor.reset();
  EXPECT_TRUE(pumpUntil([&] { return !exists(display, ours); }));
  // After window.reset() the loop must not call idle on the editor, which by now is destroyed.
  EXPECT_EQ(record.idles, idles);
  record.resize({800, 600});  // a late ask reaches nothing
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(X11WindowTest, AnEditorThatCannotBeBuiltLeavesNoWindow) {
  EditorRecord record;
  FakeEditor editor(record, FakeEditor::Options().failingWith("The editor's library is missing."));
  try {
    system_.createWindow(editor);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "The editor's library is missing.");
  }
  // Shows that a window had been made and passed to open before the failure, so its removal below
  // is a real check.
  ASSERT_NE(record.parent, 0u);
  EXPECT_TRUE(pumpUntil([&] { return !exists(observer(), static_cast<Window>(record.parent)); }));
}

TEST_F(X11WindowTest, AnEditorWithItsOwnWindowIsBuiltOnFirstShowUnderTheTitle) {
  EditorRecord record;
  FakeEditor editor(record, FakeEditor::Options().owningItsWindow());
  const std::unique_ptr<EditorWindow> window = system_.createWindow(editor);
  window->setTitle(kTitle);
  window->center();
  // An editor with its own window isn't opened by createWindow. It takes its title as an argument
  // of open, so opening waits until the title is set.
  EXPECT_EQ(record.opens, 0);
  window->bringToFront();
  window->bringToFront();
  EXPECT_EQ(record.opens, 1);
  EXPECT_EQ(record.parent, 0u);
  EXPECT_EQ(record.title, kTitle);
  // Both calls reach show, the one that opened the editor included.
  EXPECT_EQ(record.shows, 2);
  // Idle calls come from the main loop even though there is no window of ours around the editor.
  EXPECT_TRUE(pumpUntil([&] { return record.idles >= 3; }));
  window->orderOut();
  EXPECT_EQ(record.hides, 1);
  EXPECT_FALSE(window->ended());
  // For such an editor the window has ended when the editor says so; hiding it above did not end
  // it.
  record.ended = true;
  EXPECT_TRUE(window->ended());
}

TEST_F(X11WindowTest, WhenTheServerGoesEditorsEndAndTheProcessGoesOn) {
  EditorRecord record;
  // The editor's own connection would end the process with the server:
  // that is Xlib's answer, outside the window system's reach.
  FakeEditor editor(record, FakeEditor::Options().withoutChildWindow());
  std::unique_ptr<EditorWindow> window = system_.createWindow(editor);
  window->bringToFront();
  const auto ours = static_cast<Window>(record.parent);
  ASSERT_TRUE(pumpUntil([&] { return mapState(observer(), ours) == IsViewable; }));

  server_->stop();
  ASSERT_TRUE(pumpUntil([&] { return window->ended(); }));
  // Counted once the window has ended; 200 ms of main loop must then add no idle call.
  const int idles = record.idles;
  runLoopFor(200);
  EXPECT_EQ(record.idles, idles);
  // With the connection lost, each of these calls must simply return. Xlib's default answer to a
  // lost connection is to end the process, which would take the whole test program down.
  window->setTitle(kTitle);
  window->center();
  window->bringToFront();
  window->orderOut();
  // The same window system gives no new window after the loss and throws the text used when there
  // is no display at all.
  try {
    system_.createWindow(editor);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), kNoDisplay);
  }
  // Destroyed while the server is gone, so the cleanup without a connection is exercised too.
  window.reset();
}

TEST(X11WindowSystemTest, WithoutADisplayCreatingAWindowThrowsTheReason) {
  // Copied into a string, because setenv and unsetenv may invalidate the pointer getenv returned.
  const std::optional<std::string> old =
      getenv("DISPLAY") ? std::optional<std::string>(getenv("DISPLAY")) : std::nullopt;
  // Two ways of having no display: the variable is unset, or it names a display number no server
  // uses.
  const std::optional<std::string> displays[] = {std::nullopt,
                                                 ":" + std::to_string(XvfbDisplay::unusedDisplayNumber(900))};
  for (const std::optional<std::string>& name : displays) {
    SCOPED_TRACE(name.value_or("no DISPLAY"));
    name ? setenv("DISPLAY", name->c_str(), 1) : unsetenv("DISPLAY");
    X11WindowSystem system;
    EditorRecord record;
    FakeEditor editor(record, {});
    try {
      system.createWindow(editor);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), kNoDisplay);
    }
    // The failure comes before the editor is touched, unlike that of an editor which throws from
    // open.
    EXPECT_EQ(record.opens, 0);
  }
  // The environment belongs to the whole process, so tests that run later would see the change.
  old ? setenv("DISPLAY", old->c_str(), 1) : unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tonewhirl
