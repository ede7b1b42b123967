// SPDX-License-Identifier: ISC
// Whirl's editor: its five control ports as horizontal sliders, drawn with
// cairo into a window of our own on the host's window. The editor talks to
// the instrument only through ports, and does all its X11 work on the
// thread that calls idle(), over a Display connection of its own.
//
// Geometry and value mapping live in whirl_ui_layout.hpp.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "lv2_plugin.hpp"
#include "whirl_ui_layout.hpp"

#define WHIRL_UI_URI "https://tonewhirl.com/plugins/whirl#ui"

namespace tonewhirl::whirl_ui {
namespace {

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct DestroySurface {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct DestroyCairo {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, DestroySurface>;
using CairoPtr = std::unique_ptr<cairo_t, DestroyCairo>;

// An X resource of ours, freed on the display it came from.
template <class Handle, auto Release>
class Owned {
 public:
  Owned(Display* display, Handle handle) : display_(display), handle_(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (handle_) Release(display_, handle_);
  }
  Handle get() const { return handle_; }

 private:
  Display* display_;
  Handle handle_;
};
using PixmapOwner = Owned<Pixmap, XFreePixmap>;
using GcOwner = Owned<GC, XFreeGC>;

// Our window inside the host's. The host may have destroyed its window, and
// ours with it, before cleanup; destroying ours again would be an X error,
// which by default ends the whole process.
class ChildWindow {
 public:
  ChildWindow(Display* display, Window parent, const XWindowAttributes& parentAttributes, unsigned long background)
      : display_(display) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = background;
    attributes.border_pixel = 0;
    attributes.colormap = parentAttributes.colormap;
    attributes.event_mask =
        ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    id_ = XCreateWindow(display, parent, 0, 0, kWidth, kHeight, 0, parentAttributes.depth, InputOutput,
                        parentAttributes.visual, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &attributes);
    if (id_ == None) throw std::runtime_error("no window");
  }
  ChildWindow(const ChildWindow&) = delete;
  ChildWindow& operator=(const ChildWindow&) = delete;
  ~ChildWindow() {
    if (id_ == None) return;
    // Brings in the DestroyNotify the host's teardown may already have caused.
    XSync(display_, False);
    XEvent event;
    if (XCheckTypedWindowEvent(display_, id_, DestroyNotify, &event)) return;
    XDestroyWindow(display_, id_);
    XSync(display_, False);
  }

  Window id() const { return id_; }
  bool alive() const { return id_ != None; }
  void forget() { id_ = None; }

 private:
  Display* display_;
  Window id_ = None;
};

struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{0.114, 0.125, 0.149};
constexpr Rgb kTitle{0.310, 0.757, 0.690};
constexpr Rgb kLabel{0.847, 0.863, 0.890};
constexpr Rgb kValueText{0.667, 0.698, 0.749};
constexpr Rgb kRule{0.200, 0.216, 0.251};
constexpr Rgb kTrack{0.204, 0.227, 0.267};
constexpr Rgb kFill{0.310, 0.757, 0.690};
constexpr Rgb kThumb{0.910, 0.925, 0.945};

void setColor(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

unsigned long pixelFor(Display* display, Colormap colormap, Rgb c) {
  XColor color{};
  color.red = static_cast<unsigned short>(c.r * 65535);
  color.green = static_cast<unsigned short>(c.g * 65535);
  color.blue = static_cast<unsigned short>(c.b * 65535);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, colormap, &color)) return BlackPixel(display, DefaultScreen(display));
  return color.pixel;
}

// The value as shown beside its slider, in text.
const char* formatValue(const Control& control, float value, std::array<char, 32>& text) {
  const std::string_view unit = control.unit;
  if (unit == "s") {
    const double ms = value * 1000.0;
    if (ms < 99.95) {
      std::snprintf(text.data(), text.size(), "%.1f ms", ms);
    } else if (ms < 999.5) {
      std::snprintf(text.data(), text.size(), "%.0f ms", ms);
    } else {
      std::snprintf(text.data(), text.size(), "%.2f s", value);
    }
  } else if (unit == "dB") {
    // No "-0.0 dB" for a value a hair below zero.
    std::snprintf(text.data(), text.size(), "%+.1f dB", std::fabs(value) < 0.05f ? 0.0f : value);
  } else if (!unit.empty()) {
    std::snprintf(text.data(), text.size(), "%.1f %s", value, control.unit);
  } else {
    std::snprintf(text.data(), text.size(), "%.2f", value);
  }
  return text.data();
}

class Editor {
 public:
  Editor(LV2UI_Write_Function write, LV2UI_Controller controller, Window parent, const LV2UI_Resize* resize)
      : write_(write),
        controller_(controller),
        display_(open(&lost_)),
        parentAttributes_(attributesOf(display_.get(), parent)),
        window_(display_.get(), parent, parentAttributes_,
                pixelFor(display_.get(), parentAttributes_.colormap, kBackground)),
        gc_(display_.get(), XCreateGC(display_.get(), window_.id(), 0, nullptr)),
        backBuffer_(display_.get(),
                    XCreatePixmap(display_.get(), window_.id(), kWidth, kHeight, parentAttributes_.depth)),
        surface_(
            cairo_xlib_surface_create(display_.get(), backBuffer_.get(), parentAttributes_.visual, kWidth, kHeight)) {
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("no cairo surface");
    for (int i = 0; i < kSliderCount; ++i) values_[i] = kControls[i].initial;
    XMapWindow(display_.get(), window_.id());
    // The host looks at the widget over its own connection as soon as it
    // has the id, so the window must exist on the server by then.
    XSync(display_.get(), False);
    if (resize && resize->ui_resize) resize->ui_resize(resize->handle, kWidth, kHeight);
  }

  Window widget() const { return window_.id(); }

  void portEvent(std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer) {
    if (format != 0 || size != sizeof(float) || !buffer || port < kFirstPort || port >= kFirstPort + kSliderCount) {
      return;
    }
    const int i = static_cast<int>(port - kFirstPort);
    float value;
    std::memcpy(&value, buffer, sizeof value);
    // While the user holds a slider, the host's echoes of earlier writes would make it jitter.
    if (std::isnan(value) || i == dragging_) return;
    const float bounded = std::clamp(value, kControls[i].minimum, kControls[i].maximum);
    if (bounded != values_[i]) {
      values_[i] = bounded;
      dirty_ = true;
    }
  }

  ~Editor() {
    if (lost_) window_.forget();
  }

  int idle() {
    pump();
    if (lost_) return 0;
    if (window_.alive() && (dirty_ || exposed_)) {
      // Whatever the host did to its window by now reaches us before we draw
      // on ours: drawing on a destroyed window is an X error.
      XSync(display_.get(), False);
      pump();
    }
    if (lost_ || !window_.alive() || !(dirty_ || exposed_)) return 0;
    if (dirty_) draw();
    XCopyArea(display_.get(), backBuffer_.get(), window_.id(), gc_.get(), 0, 0, kWidth, kHeight, 0, 0);
    // A round trip rather than a flush: the picture is on screen when idle()
    // returns, and a slow server can't pile up frames.
    XSync(display_.get(), False);
    dirty_ = exposed_ = false;
    return 0;
  }

 private:
  // Xlib ends the process when a connection is lost unless the connection
  // has a handler of its own that returns; the host lives on without us.
  static DisplayPtr open(bool* lost) {
    DisplayPtr display{XOpenDisplay(nullptr)};
    if (!display) throw std::runtime_error("no display");
    XSetIOErrorExitHandler(
        display.get(), [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, lost);
    return display;
  }
  static XWindowAttributes attributesOf(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) throw std::runtime_error("no parent window");
    return attributes;
  }

  void pump() {
    while (!lost_ && window_.alive() && XPending(display_.get()) > 0) {
      XEvent event;
      XNextEvent(display_.get(), &event);
      if (event.xany.window != window_.id()) continue;
      switch (event.type) {
        case Expose:
          if (event.xexpose.count == 0) exposed_ = true;
          break;
        case ButtonPress:
          press(event.xbutton);
          break;
        case MotionNotify:
          if (dragging_ >= 0 && (event.xmotion.state & Button1Mask)) pendingMotion_ = event.xmotion.x;
          break;
        case ButtonRelease:
          if (event.xbutton.button == Button1) endDrag();
          break;
        case DestroyNotify:
          if (event.xdestroywindow.window == window_.id()) window_.forget();
          break;
        default:
          break;
      }
    }
    applyMotion();
  }

  static int sliderAt(int x, int y, bool wholeRow) {
    for (int i = 0; i < kSliderCount; ++i) {
      if ((wholeRow ? sliderRow(i) : sliderTrack(i)).contains(x, y)) return i;
    }
    return -1;
  }

  void press(const XButtonEvent& event) {
    applyMotion();
    const int x = event.x, y = event.y;
    if (event.button == Button1) {
      const int i = sliderAt(x, y, false);
      if (i < 0) return;
      if (event.state & ControlMask) {
        set(i, kControls[i].initial);
        return;
      }
      const double thumb = thumbX(i, sliderPosition(kControls[i], values_[i]));
      if (std::fabs(x - thumb) <= kThumbRadius) {
        grabOffset_ = x - thumb;
      } else {
        grabOffset_ = 0.0;
        set(i, sliderValue(kControls[i], positionAt(i, x)));
      }
      dragging_ = i;
      pendingMotion_.reset();
      dirty_ = true;
    } else if (event.button >= Button4 && event.button <= 7) {
      // 4 and 7 are wheel up and right, 5 and 6 down and left.
      const int i = sliderAt(x, y, true);
      if (i < 0 || i == dragging_) return;
      const double step = (event.state & ShiftMask) ? kFineWheelStep : kWheelStep;
      const double direction = (event.button == Button4 || event.button == 7) ? 1.0 : -1.0;
      set(i, sliderValue(kControls[i], sliderPosition(kControls[i], values_[i]) + direction * step));
    }
  }

  // Motion comes in bursts; only where the pointer ended up matters, taken
  // before the next press or release so the writes keep the user's order.
  void applyMotion() {
    if (dragging_ < 0 || !pendingMotion_) return;
    set(dragging_, sliderValue(kControls[dragging_], positionAt(dragging_, *pendingMotion_ - grabOffset_)));
    pendingMotion_.reset();
  }

  void endDrag() {
    applyMotion();
    if (dragging_ >= 0) dirty_ = true;
    dragging_ = -1;
  }

  void set(int i, double value) {
    const Control& control = kControls[i];
    const float bounded = std::clamp(static_cast<float>(value), control.minimum, control.maximum);
    if (bounded == values_[i]) return;
    values_[i] = bounded;
    dirty_ = true;
    write_(controller_, kFirstPort + static_cast<std::uint32_t>(i), sizeof bounded, 0, &bounded);
  }

  void draw() {
    CairoPtr owner{cairo_create(surface_.get())};
    cairo_t* cr = owner.get();
    setColor(cr, kBackground);
    cairo_paint(cr);

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 18);
    setColor(cr, kTitle);
    cairo_move_to(cr, 16, 28);
    cairo_show_text(cr, "Whirl");
    setColor(cr, kRule);
    cairo_rectangle(cr, 16, 39, kWidth - 32, 1);
    cairo_fill(cr);

    for (int i = 0; i < kSliderCount; ++i) drawSlider(cr, i);
    owner.reset();
    cairo_surface_flush(surface_.get());
  }

  void drawSlider(cairo_t* cr, int i) {
    const Control& control = kControls[i];
    const Rect track = sliderTrack(i);
    const double cy = track.centerY();
    const double thumb = thumbX(i, sliderPosition(control, values_[i]));

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    setColor(cr, kLabel);
    cairo_move_to(cr, 16, cy + 4.5);
    cairo_show_text(cr, control.name);

    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 6);
    setColor(cr, kTrack);
    cairo_move_to(cr, track.x, cy);
    cairo_line_to(cr, track.x + track.width - 1, cy);
    cairo_stroke(cr);
    setColor(cr, kFill);
    cairo_move_to(cr, track.x, cy);
    cairo_line_to(cr, thumb, cy);
    cairo_stroke(cr);

    cairo_arc(cr, thumb, cy, kThumbRadius, 0, 2 * std::numbers::pi);
    setColor(cr, kThumb);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, i == dragging_ ? 3 : 1);
    setColor(cr, i == dragging_ ? kFill : kTrack);
    cairo_stroke(cr);

    std::array<char, 32> buffer;
    const char* label = formatValue(control, values_[i], buffer);
    cairo_set_font_size(cr, 12);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, label, &extents);
    setColor(cr, kValueText);
    cairo_move_to(cr, kWidth - 16 - extents.x_advance, cy + 4);
    cairo_show_text(cr, label);
  }

  LV2UI_Write_Function write_;
  LV2UI_Controller controller_;
  // Made in this order and freed in reverse, the display last.
  // Set when the X server went away; nothing is drawn or asked of it then.
  bool lost_ = false;
  DisplayPtr display_;
  XWindowAttributes parentAttributes_;
  ChildWindow window_;
  GcOwner gc_;
  PixmapOwner backBuffer_;
  SurfacePtr surface_;

  std::array<float, kSliderCount> values_{};
  int dragging_ = -1;
  double grabOffset_ = 0.0;
  std::optional<int> pendingMotion_;
  bool dirty_ = true;
  bool exposed_ = false;
};

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
  const void* parent = plugin::findFeature(features, LV2_UI__parent);
  const auto* resize = static_cast<const LV2UI_Resize*>(plugin::findFeature(features, LV2_UI__resize));
  if (!parent || !write || !widget) return nullptr;
  try {
    auto* editor = new Editor(write, controller, static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent)), resize);
    // An X11 UI's widget is its window id, carried as the pointer's value.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    *widget = reinterpret_cast<LV2UI_Widget>(static_cast<std::uintptr_t>(editor->widget()));
    return editor;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void cleanup(LV2UI_Handle handle) { delete static_cast<Editor*>(handle); }

void portEvent(LV2UI_Handle handle, std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer) {
  static_cast<Editor*>(handle)->portEvent(port, size, format, buffer);
}

int idle(LV2UI_Handle handle) { return static_cast<Editor*>(handle)->idle(); }

const void* extensionData(const char* uri) {
  static const LV2UI_Idle_Interface idleInterface{idle};
  return std::strcmp(uri, LV2_UI__idleInterface) == 0 ? &idleInterface : nullptr;
}

}  // namespace
}  // namespace tonewhirl::whirl_ui

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(std::uint32_t index) {
  using namespace tonewhirl::whirl_ui;
  static const LV2UI_Descriptor descriptor{WHIRL_UI_URI, instantiate, cleanup, portEvent, extensionData};
  return index == 0 ? &descriptor : nullptr;
}
