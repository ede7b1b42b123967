// SPDX-License-Identifier: ISC
// Whirl's editor loaded the way a host loads it, inside a plain X11 window on
// a private Xvfb: presses, drags and the wheel become port writes, values
// from the host change the picture, and it goes away cleanly, also after the
// host's window went first.

// GoogleTest before Xlib, whose None macro would clash with it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <lv2/ui/ui.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/whirl/whirl_ui_layout.hpp"

namespace tonewhirl::whirl_ui {
namespace {

// Drives the editor from outside as a host would: pointer events go in through XSendEvent, host
// values through port_event, and the editor's port writes come back through record() into writes_.
// One Xvfb and one loaded module serve the whole suite, while each test has its own X connection,
// parent window and editor instance. The editor handles its events when idle() is called, so
// nextWrite() and picture() call it before they look. At the end the editor is cleaned up first,
// then the parent window and the connection go, and after the last test the module and the server.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  // Forgets the number after closing it, so the destructor doesn't close it a second time when it
  // may already belong to another file.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An Xvfb on a display number it picks itself, so tests never collide with
// another X server.
class Xvfb {
 public:
  // nullptr when Xvfb is not installed or does not start.
  static std::unique_ptr<Xvfb> start() {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    // Both ends have an owner from here on, so the early returns below close them.
    FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      // The server's own messages would otherwise mix with the test output.
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      // Xvfb picks a free display and writes its number and a newline to this descriptor. The
      // pipe's ends stay open across exec, so the number remains valid in the new program.
      const std::string fd = std::to_string(writeEnd.get());
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit ends the child without running the exit handlers it
      // shares with the test program.
      _exit(127);
    }
    // Owned before the number is read, so the failing return below also ends the child and waits
    // for it.
    auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
    // The parent must give up its writing end; otherwise the read below would never see the end of
    // the pipe when the child exits without a number.
    writeEnd.reset();
    std::string number;
    char c;
    while (read(readEnd.get(), &c, 1) == 1 && c != '\n') number += c;
    // The pipe ended without a number: Xvfb is missing or gave up.
    if (number.empty()) return nullptr;
    server->display_ = ":" + number;
    return server;
  }

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    // The wait after the signal leaves no zombie behind and returns once the server is gone.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

struct CloseLibrary {
  void operator()(void* library) const { dlclose(library); }
};
struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
// Destroying an XImage also frees the pixel data it holds.
struct DestroyImage {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

struct Write {
  std::uint32_t port;
  float value;
};

class WhirlUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = Xvfb::start();
    // The editor opens a connection of its own, so it has to find the private server through the
    // environment.
    if (server_) setenv("DISPLAY", server_->display().c_str(), 1);
    // RTLD_NOW resolves the module's functions while loading, so a missing one shows as a failed
    // load and not in the middle of a test. The failure is reported in SetUp().
    library_.reset(dlopen(WHIRL_UI_MODULE, RTLD_NOW | RTLD_LOCAL));
  }
  static void TearDownTestSuite() {
    // The module goes while the server it talked to is still running.
    library_.reset();
    server_.reset();
  }

  void SetUp() override {
    // A skip or a failed ASSERT leaves SetUp() early, and TearDown() still runs, so it checks what
    // was actually made.
    if (!server_) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(library_) << dlerror();
    const auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library_.get(), "lv2ui_descriptor"));
    ASSERT_NE(entry, nullptr);
    descriptor_ = entry(0);
    ASSERT_NE(descriptor_, nullptr);
    ASSERT_STREQ(descriptor_->URI, "https://tonewhirl.com/plugins/whirl#ui");
    // The idle interface is required here, as the tests have no other means of letting the editor
    // handle its events.
    idle_ = static_cast<const LV2UI_Idle_Interface*>(descriptor_->extension_data(LV2_UI__idleInterface));
    ASSERT_NE(idle_, nullptr);

    display_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_TRUE(display_);
    parent_ = XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(display_.get(), parent_);
    // The editor refers to this window from another connection, so the server must have created it
    // before instantiate is called.
    XSync(display_.get(), False);

    // Notes the size the editor asks for without resizing anything. The struct is a local of
    // SetUp(), so the request is expected during instantiate.
    const LV2UI_Resize resize{this, [](LV2UI_Feature_Handle self, int width, int height) {
                                static_cast<WhirlUi*>(self)->requested_ = {width, height};
                                return 0;
                              }};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the parent X window as the pointer's value
    const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent_))};
    const LV2_Feature resizeFeature{LV2_UI__resize, const_cast<LV2UI_Resize*>(&resize)};
    // The list ends with a null pointer, by which the editor knows where to stop.
    const LV2_Feature* features[] = {&parentFeature, &resizeFeature, nullptr};
    LV2UI_Widget widget = nullptr;
    ui_ = descriptor_->instantiate(descriptor_, "https://tonewhirl.com/plugins/whirl", "", record, this, &widget,
                                   features);
    ASSERT_NE(ui_, nullptr);
    // An X11 editor returns its window's id as the value of the widget pointer.
    widget_ = static_cast<Window>(reinterpret_cast<std::uintptr_t>(widget));
  }

  void TearDown() override {
    // The editor goes first, while its parent window still exists. Tests that clean up or destroy
    // the window themselves set ui_ to null or parent_ to None, so nothing is released twice.
    if (ui_) descriptor_->cleanup(ui_);
    if (display_ && parent_ != None) XDestroyWindow(display_.get(), parent_);
    display_.reset();
  }

  static void record(LV2UI_Controller self, std::uint32_t port, std::uint32_t size, std::uint32_t format,
                     const void* buffer) {
    // Format 0 means a plain float. A write of another kind fails the test and isn't recorded.
    ASSERT_EQ(format, 0u);
    ASSERT_EQ(size, sizeof(float));
    float value;
    std::memcpy(&value, buffer, sizeof value);
    static_cast<WhirlUi*>(static_cast<void*>(self))->writes_.push_back({port, value});
  }

  // Sliders are counted from 0 and ports from kFirstPort: brightness, slider 0, is port 3 and
  // volume, slider 4, is port 7.
  void hostSets(int slider, float value) { descriptor_->port_event(ui_, kFirstPort + slider, sizeof value, 0, &value); }

  // Events cross to the editor's own connection, so the next write may take
  // a few idle calls to show up.
  std::optional<Write> nextWrite() {
    // Gives up after 500 tries with a millisecond between them, roughly half a second. The sync
    // makes sure the server has dealt with the events sent so far.
    for (int attempt = 0; attempt < 500 && writes_.empty(); ++attempt) {
      XSync(display_.get(), False);
      EXPECT_EQ(idle_->idle(ui_), 0);
      if (writes_.empty()) usleep(1000);
    }
    if (writes_.empty()) return std::nullopt;
    // Takes the oldest write and leaves later ones queued. The tests use this: an unwanted write
    // would come out first, in place of the expected one.
    const Write write = writes_.front();
    writes_.erase(writes_.begin());
    return write;
  }

  // Fills in the event by hand, since no real pointer moves. The mask has to fit the type, because
  // the server passes the event to clients that selected that mask on the editor's window.
  void send(int type, int x, int y, unsigned button = 0, unsigned state = 0) {
    XEvent event{};
    long mask = 0;
    if (type == MotionNotify) {
      XMotionEvent& m = event.xmotion;
      m.type = MotionNotify;
      m.display = display_.get();
      m.window = widget_;
      m.root = DefaultRootWindow(display_.get());
      m.x = m.x_root = x;
      m.y = m.y_root = y;
      m.state = state;
      m.same_screen = True;
      mask = PointerMotionMask;
    } else {
      XButtonEvent& b = event.xbutton;
      b.type = type;
      b.display = display_.get();
      b.window = widget_;
      b.root = DefaultRootWindow(display_.get());
      b.x = b.x_root = x;
      b.y = b.y_root = y;
      b.button = button;
      b.state = state;
      b.same_screen = True;
      mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
    }
    XSendEvent(display_.get(), widget_, False, mask, &event);
    XFlush(display_.get());
  }
  void click(int x, int y, unsigned button = Button1) {
    send(ButtonPress, x, y, button);
    // The state holds the buttons down just before the event, so the release of button 1 carries
    // its mask. The wheel buttons are sent without one.
    send(ButtonRelease, x, y, button, button == Button1 ? Button1Mask : 0);
  }
  // Where on slider i the pointer goes for a position 0..1 along its track.
  static int trackX(int i, double position) {
    const Rect track = sliderTrack(i);
    // Position 1 is the last pixel within the track, hence width - 1. Rounding to whole pixels is
    // why most values below are compared with a tolerance.
    return static_cast<int>(std::lround(track.x + position * (track.width - 1)));
  }
  static int trackY(int i) { return sliderTrack(i).centerY(); }

  std::vector<std::uint8_t> picture() {
    // Several idle calls leave room for a pending redraw to be done before the picture is taken.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(idle_->idle(ui_), 0);
    std::unique_ptr<XImage, DestroyImage> image(
        XGetImage(display_.get(), widget_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap));
    if (!image) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image->data);
    // Copies whole rows as the server delivered them; the tests only compare pictures with each
    // other. An empty result means that no image could be read.
    return {bytes, bytes + static_cast<std::size_t>(image->bytes_per_line) * image->height};
  }

  static inline std::unique_ptr<Xvfb> server_;
  static inline std::unique_ptr<void, CloseLibrary> library_;
  std::unique_ptr<Display, CloseDisplay> display_;
  Window parent_ = None;
  Window widget_ = None;
  const LV2UI_Descriptor* descriptor_ = nullptr;
  const LV2UI_Idle_Interface* idle_ = nullptr;
  LV2UI_Handle ui_ = nullptr;
  std::vector<Write> writes_;
  std::optional<std::pair<int, int>> requested_;
};

// Slider numbers from top to bottom of the port order, as hostSets() and trackX() take them.
constexpr int kBrightness = 0, kAttack = 1, kRelease = 2, kDetune = 3, kVolume = 4;

TEST_F(WhirlUi, SitsInTheHostWindowAtItsSizeAndLeavesIt) {
  ASSERT_TRUE(requested_);
  EXPECT_EQ(*requested_, std::make_pair(kWidth, kHeight));

  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(display_.get(), widget_, &root, &parent, &children, &count));
  if (children) XFree(children);
  EXPECT_EQ(parent, parent_);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display_.get(), widget_, &attributes));
  EXPECT_EQ(attributes.width, kWidth);
  EXPECT_EQ(attributes.height, kHeight);
  EXPECT_EQ(attributes.map_state, IsViewable);

  descriptor_->cleanup(ui_);
  // Keeps TearDown() from cleaning up the same instance again.
  ui_ = nullptr;
  ASSERT_TRUE(XQueryTree(display_.get(), parent_, &root, &parent, &children, &count));
  if (children) XFree(children);
  // The host's window is still there but has no child left.
  EXPECT_EQ(count, 0u);
}

TEST_F(WhirlUi, ClickOnATrackWritesTheValueUnderThePointer) {
  click(trackX(kAttack, 0.75), trackY(kAttack));
  auto write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->port, 4u);
  // Three quarters of the way from 1 ms to 2 s on a logarithmic scale, give
  // or take the 4 % of half a pixel.
  const double attack = 0.001 * std::pow(2000.0, 0.75);
  // The expected value is 0.001 * 2000^0.75, about 0.299 s; a linear scale would give about 1.5.
  EXPECT_NEAR(write->value, attack, attack * 0.04);

  click(trackX(kVolume, 0.25), trackY(kVolume));
  write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->port, 7u);
  // Volume is linear from -40 to 6, so a quarter of the way is -28.5.
  EXPECT_NEAR(write->value, -40.0 + 0.25 * 46.0, 0.3);

  // Beside the tracks nothing is written; the click after shows it.
  click(trackX(kDetune, 0.5), trackY(kDetune) - kRowPitch / 2 + 1);
  click(trackX(kBrightness, 1.0), trackY(kBrightness));
  write = nextWrite();
  ASSERT_TRUE(write);
  // Had the click beside the detune track been taken, its write to port 6 would have come out
  // first.
  EXPECT_EQ(write->port, 3u);
  EXPECT_FLOAT_EQ(write->value, 1.0f);
}

TEST_F(WhirlUi, DraggingTheThumbFollowsThePointerAndStopsAtTheEnds) {
  // Puts the thumb at a known place: 8 of 30, a little over a quarter along the track.
  hostSets(kDetune, 8.0f);
  const int y = trackY(kDetune);
  // Pressing the thumb grabs it where it is, without a jump.
  send(ButtonPress, trackX(kDetune, 8.0 / 30.0), y, Button1);
  send(MotionNotify, trackX(kDetune, 0.5), y, 0, Button1Mask);
  auto write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->port, 6u);
  // Half of 30. A jump on pressing would have queued a write near 8 ahead of this one.
  EXPECT_NEAR(write->value, 15.0, 0.2);

  // The pointer leaves the window sideways and downwards. The drag goes on, the height doesn't
  // matter, and the value stops exactly at the end.
  send(MotionNotify, kWidth + 80, y + 60, 0, Button1Mask);
  write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->value, 30.0f);
  send(MotionNotify, -80, y - 60, 0, Button1Mask);
  write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->value, 0.0f);

  send(ButtonRelease, -80, y, Button1, Button1Mask);
  // Once released the slider no longer follows; the wheel on volume shows it.
  send(MotionNotify, trackX(kDetune, 0.6), y, 0, 0);
  click(trackX(kVolume, 0.9), trackY(kVolume), Button5);
  write = nextWrite();
  ASSERT_TRUE(write);
  // Port 6 here would mean that the motion after the release had still moved detune.
  EXPECT_EQ(write->port, 7u);
}

TEST_F(WhirlUi, WheelNudgesFromTheHostsValueWithinTheRange) {
  // A host value beyond the maximum counts as the maximum.
  hostSets(kBrightness, 5.0f);
  // Up from the maximum changes nothing and must write nothing, so the first write is the step
  // down. Without clamping, the result would start from 5 instead of 1.
  click(40, trackY(kBrightness), Button4);
  click(40, trackY(kBrightness), Button5);
  auto write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->port, 3u);
  EXPECT_NEAR(write->value, 1.0 - kWheelStep, 1e-4);

  // Release nudges by a factor on its logarithmic scale, the same both ways.
  hostSets(kRelease, 0.4f);
  // 12 pixels below the middle of the track the wheel still belongs to this slider.
  click(trackX(kRelease, 0.5), trackY(kRelease) + 12, Button4);
  write = nextWrite();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->port, 5u);
  EXPECT_GT(write->value, 0.4 * 1.05);
  click(trackX(kRelease, 0.5), trackY(kRelease), Button5);
  write = nextWrite();
  ASSERT_TRUE(write);
  // The step down starts from the value the editor has just written, although the host never sent
  // it back, and the two factors cancel out.
  EXPECT_NEAR(write->value, 0.4, 1e-4);
}

TEST_F(WhirlUi, HostValuesRedrawThePicture) {
  hostSets(kVolume, -40.0f);
  const auto quiet = picture();
  ASSERT_FALSE(quiet.empty());
  hostSets(kVolume, 6.0f);
  const auto loud = picture();
  hostSets(kVolume, -40.0f);
  const auto quietAgain = picture();
  EXPECT_NE(quiet, loud);
  // The same value gives the same picture to the last byte, so nothing of the louder drawing is
  // left over.
  EXPECT_EQ(quiet, quietAgain);
  EXPECT_TRUE(writes_.empty()) << "values from the host are not written back";
}

// In both, an X error would end the test program.
TEST_F(WhirlUi, CleanupAfterTheHostDestroyedItsWindow) {
  // Destroying the parent takes the editor's window with it, so cleanup meets a window that no
  // longer exists. The sync makes sure this has happened on the server first.
  XDestroyWindow(display_.get(), parent_);
  parent_ = None;
  XSync(display_.get(), False);
  descriptor_->cleanup(ui_);
  ui_ = nullptr;
}

TEST_F(WhirlUi, DrawsNothingOnceTheHostDestroyedItsWindow) {
  XDestroyWindow(display_.get(), parent_);
  parent_ = None;
  XSync(display_.get(), False);
  // A new value asks for a redraw just when there is no window left to draw in.
  hostSets(kVolume, -20.0f);
  EXPECT_EQ(idle_->idle(ui_), 0);
  // A second call covers what the first may have left pending. The editor itself is still alive,
  // and TearDown() cleans it up.
  EXPECT_EQ(idle_->idle(ui_), 0);
}

}  // namespace
}  // namespace tonewhirl::whirl_ui
