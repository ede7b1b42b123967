// SPDX-License-Identifier: ISC
#include "platform/x11/x11_editor_window.hpp"

#include <X11/Xatom.h>
#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

namespace tonewhirl {
namespace {

// Houses an editor in a top-level X window of fixed size. create() makes the window, registers it
// with the shared connection and then opens the editor in it; after that the editor's resize
// requests and the ticker's idle calls come back through this object. Size and position share one
// hints_ record, which applySize() and center() each fill in part and send whole. Showing may take
// two steps: bringToFront() asks, and the flags it leaves let handleEvent() finish when MapNotify
// arrives.
constexpr EditorView::Size kFallbackSize{400, 300};

// _MOTIF_WM_HINTS: which functions and decorations the window manager
// offers; no maximise and no resize handles for a fixed-size editor.
constexpr long kMotifFunctions = 1L << 0;
constexpr long kMotifDecorations = 1L << 1;
constexpr long kMotifFunctionMove = 1L << 2;
constexpr long kMotifFunctionMinimize = 1L << 3;
constexpr long kMotifFunctionClose = 1L << 5;
constexpr long kMotifDecorBorder = 1L << 1;
constexpr long kMotifDecorTitle = 1L << 3;
constexpr long kMotifDecorMenu = 1L << 4;
constexpr long kMotifDecorMinimize = 1L << 5;

// _NET_ACTIVE_WINDOW from a pager or the user, which focus-stealing
// prevention lets through.
constexpr long kActivationByUser = 2;

void setAtomProperty(Display* display, Window window, Atom property, Atom value) {
  // Format 32 means an array of long to Xlib, even where a long has 64 bits.
  const long data[] = {static_cast<long>(value)};
  XChangeProperty(display, window, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data),
                  1);
}

// WM_NAME for window managers that predate UTF-8: STRING when Latin-1 will
// do, COMPOUND_TEXT otherwise, as far as the locale's character set allows.
XTextProperty legacyText(Display* display, const std::string& text) {
  XTextProperty property{};
  char* list[] = {const_cast<char*>(text.c_str())};
  // A negative result is a failure. A positive one counts characters that could not be converted,
  // and the property is still usable, so it is accepted too.
  if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property) >= Success) return property;
  // Characters outside Latin-1 become a question mark, so "10 kΩ" ends up as "10 k?". The result
  // is null if the conversion fails, for instance on invalid UTF-8.
  gchar* latin1 = g_convert_with_fallback(text.c_str(), -1, "ISO-8859-1", "UTF-8", "?", nullptr, nullptr, nullptr);
  char* fallback[] = {latin1 ? latin1 : const_cast<char*>("")};
  // A null value tells setTitle() to leave the legacy names alone; any other is the caller's to
  // release with XFree.
  if (!XStringListToTextProperty(fallback, 1, &property)) property = XTextProperty{};
  g_free(latin1);
  return property;
}

}  // namespace

std::unique_ptr<X11EditorWindow> X11EditorWindow::create(std::shared_ptr<X11Connection> connection,
                                                         EditorView& editor) {
  std::unique_ptr<X11EditorWindow> window(new X11EditorWindow(std::move(connection), editor));
  window->openEditor();
  return window;
}

X11EditorWindow::X11EditorWindow(std::shared_ptr<X11Connection> connection, EditorView& editor)
    : connection_(std::move(connection)),
      editor_(editor),
      size_(kFallbackSize),
      anchor_(std::make_shared<Anchor>(Anchor{this})) {
  Display* display = connection_->display();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, connection_->screen());
  attributes.event_mask = StructureNotifyMask | PropertyChangeMask;
  window_ = XCreateWindow(display, connection_->root(), 0, 0, size_.width, size_.height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  connection_->attach(window_, *this);
  setWindowProperties();
  applySize();
}

X11EditorWindow::~X11EditorWindow() {
  // Dropped first, so that a resize request made during teardown finds nobody. The tick and the
  // event registration go next, whether or not there is still a server to talk to.
  anchor_.reset();
  connection_->ticker().remove(tick_);
  connection_->detach(window_);
  if (connection_->dead()) return;
  if (opened_) {
    withdraw();
    connection_->retire(window_);
  } else {
    // No editor was built in it, so nothing waits to clean up inside.
    XDestroyWindow(connection_->display(), window_);
    XFlush(connection_->display());
  }
}

void X11EditorWindow::openEditor() {
  // The editor may keep the callback longer than this window lives; through a weak reference a
  // late request is dropped instead of reaching a destroyed object.
  const std::weak_ptr<Anchor> anchor = anchor_;
  const EditorView::Size asked =
      editor_.open(static_cast<std::uintptr_t>(window_), "", [anchor](EditorView::Size size) {
        if (const auto alive = anchor.lock()) alive->window->resize(size);
      });
  // Set only once open() has returned: if it throws, the destructor destroys the window at once
  // instead of retiring it.
  opened_ = true;
  // The size returned here replaces any the editor requested during open(). Both sides must be
  // positive: 0 by 300 gives the 400 by 300 fallback.
  resize(asked.width > 0 && asked.height > 0 ? asked : kFallbackSize);
  tick_ = connection_->ticker().add([this] {
    if (!connection_->dead()) editor_.idle();
  });
}

void X11EditorWindow::setWindowProperties() {
  Display* display = connection_->display();
  // Without this protocol, closing the window could cost the whole client its connection; with it
  // a ClientMessage arrives, and handleEvent() just hides the window.
  Atom deleteWindow = connection_->atom("WM_DELETE_WINDOW");
  XSetWMProtocols(display, window_, &deleteWindow, 1);

  XClassHint classHint{const_cast<char*>("tonewhirl-soundhost"), const_cast<char*>("Tonewhirl")};
  XSetClassHint(display, window_, &classHint);

  XWMHints wmHints{};
  wmHints.flags = InputHint | StateHint;
  wmHints.input = True;
  wmHints.initial_state = NormalState;
  XSetWMHints(display, window_, &wmHints);

  // The first word marks the next two as filled in. The functions add up to 4 + 8 + 32 = 44 and
  // the decorations to 2 + 8 + 16 + 32 = 58.
  const long motif[5] = {kMotifFunctions | kMotifDecorations,
                         kMotifFunctionMove | kMotifFunctionMinimize | kMotifFunctionClose,
                         kMotifDecorBorder | kMotifDecorTitle | kMotifDecorMenu | kMotifDecorMinimize, 0, 0};
  const Atom motifHints = connection_->atom("_MOTIF_WM_HINTS");
  XChangeProperty(display, window_, motifHints, motifHints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);

  setAtomProperty(display, window_, connection_->atom("_NET_WM_WINDOW_TYPE"),
                  connection_->atom("_NET_WM_WINDOW_TYPE_NORMAL"));

  // _NET_WM_PID only means something together with the machine's name.
  char host[HOST_NAME_MAX + 1] = "";
  // One byte less than the buffer holds, so its initial zeros still end a name that was cut short.
  if (gethostname(host, sizeof host - 1) == 0) {
    char* hostList[] = {host};
    XTextProperty machine{};
    if (XStringListToTextProperty(hostList, 1, &machine)) {
      XSetWMClientMachine(display, window_, &machine);
      XFree(machine.value);
    }
  }
  const long pid[] = {static_cast<long>(getpid())};
  XChangeProperty(display, window_, connection_->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pid), 1);
}

void X11EditorWindow::setTitle(const std::string& title) {
  if (connection_->dead()) return;
  Display* display = connection_->display();
  const Atom utf8 = connection_->atom("UTF8_STRING");
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  XChangeProperty(display, window_, connection_->atom("_NET_WM_NAME"), utf8, 8, PropModeReplace, bytes, length);
  XChangeProperty(display, window_, connection_->atom("_NET_WM_ICON_NAME"), utf8, 8, PropModeReplace, bytes, length);
  XTextProperty legacy = legacyText(display, title);
  if (legacy.value) {
    XSetWMName(display, window_, &legacy);
    XSetWMIconName(display, window_, &legacy);
    XFree(legacy.value);
  }
  XFlush(display);
}

void X11EditorWindow::center() {
  if (connection_->dead()) return;
  Display* display = connection_->display();
  Screen* screen = ScreenOfDisplay(display, connection_->screen());
  // A 400 wide window on a 1920 wide screen gets x = 760; one wider than the screen starts at 0,
  // not off its left edge.
  hints_.x = std::max(0, (WidthOfScreen(screen) - size_.width) / 2);
  hints_.y = std::max(0, (HeightOfScreen(screen) - size_.height) / 2);
  // With centre gravity a window manager centres its frame, title bar
  // included, on the same point.
  hints_.win_gravity = CenterGravity;
  // Added to the size flags already set, since the hints are sent whole. USPosition presents the
  // place as the user's choice, which window managers tend to respect.
  hints_.flags |= PPosition | USPosition | PWinGravity;
  XSetWMNormalHints(display, window_, &hints_);
  XMoveWindow(display, window_, hints_.x, hints_.y);
  XFlush(display);
}

void X11EditorWindow::bringToFront() {
  if (connection_->dead()) return;
  Display* display = connection_->display();
  // Asked of the server: the events that would tell may still be on the way.
  const bool wasViewable = viewable();
  if (!wasViewable) XMapRaised(display, window_);
  if (connection_->windowManagerRunning()) {
    focusWhenMapped_ = false;
    // Sent now and again once mapped: a window manager that had not taken
    // the window on yet when the first arrived may ignore it.
    activate();
    // A window that was already viewable gets no MapNotify from this call, so there is nothing to
    // repeat later.
    activateWhenMapped_ = !wasViewable;
  } else if (viewable()) {
    // With no window manager to redirect the map request, the server can have the window viewable
    // by now, and the focus can be set directly.
    focus();
  } else {
    focusWhenMapped_ = true;
  }
  XRaiseWindow(display, window_);
  XFlush(display);
}

void X11EditorWindow::orderOut() {
  if (connection_->dead()) return;
  withdraw();
}

bool X11EditorWindow::ended() const { return connection_->dead(); }

void X11EditorWindow::resize(EditorView::Size size) {
  // X rejects a zero width or height, and a negative one would turn huge in applySize()'s unsigned
  // casts.
  if (size.width <= 0 || size.height <= 0 || connection_->dead()) return;
  size_ = size;
  applySize();
}

void X11EditorWindow::applySize() {
  Display* display = connection_->display();
  hints_.flags |= PSize | PMinSize | PMaxSize;
  // Equal least and greatest sizes tell a window manager that the user may not resize the window.
  hints_.width = hints_.min_width = hints_.max_width = size_.width;
  hints_.height = hints_.min_height = hints_.max_height = size_.height;
  // The hints first, so that a window manager lets the new size through.
  XSetWMNormalHints(display, window_, &hints_);
  XResizeWindow(display, window_, static_cast<unsigned>(size_.width), static_cast<unsigned>(size_.height));
  XFlush(display);
}

bool X11EditorWindow::viewable() {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(connection_->display(), window_, &attributes) && attributes.map_state == IsViewable;
}

void X11EditorWindow::withdraw() {
  // A MapNotify still on its way must not claim the focus for a window that has since been hidden.
  activateWhenMapped_ = false;
  focusWhenMapped_ = false;
  // Unmaps it and tells a window manager to let go of it now.
  XWithdrawWindow(connection_->display(), window_, connection_->screen());
  XFlush(connection_->display());
}

void X11EditorWindow::activate() {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = connection_->atom("_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = kActivationByUser;
  event.xclient.data.l[1] = static_cast<long>(connection_->serverTime(window_));
  event.xclient.data.l[2] = None;
  // Checked after asking for the server's time, as the connection may be gone by then.
  if (connection_->dead()) return;
  XSendEvent(connection_->display(), connection_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

void X11EditorWindow::focus() {
  // It may be unmapped again by the time the request arrives.
  X11Connection::ErrorTrap trap(*connection_);
  // Focusing a window that is not viewable is a BadMatch error, over which Xlib's default handler
  // would end the process.
  XSetInputFocus(connection_->display(), window_, RevertToParent, CurrentTime);
  trap.caught();
}

void X11EditorWindow::handleEvent(const XEvent& event) {
  switch (event.type) {
    case ClientMessage:
      if (event.xclient.message_type == connection_->atom("WM_PROTOCOLS") &&
          static_cast<Atom>(event.xclient.data.l[0]) == connection_->atom("WM_DELETE_WINDOW"))
        withdraw();
      break;
    case MapNotify:
      if (focusWhenMapped_) focus();
      if (activateWhenMapped_) activate();
      // One MapNotify uses up both requests, so a later mapping does not take the focus unasked.
      focusWhenMapped_ = activateWhenMapped_ = false;
      if (!connection_->dead()) XFlush(connection_->display());
      break;
    default:
      break;
  }
}

}  // namespace tonewhirl
