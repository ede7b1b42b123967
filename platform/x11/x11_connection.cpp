// SPDX-License-Identifier: ISC
#include "platform/x11/x11_connection.hpp"

#include <X11/Xatom.h>
#include <stdlib.h>

#include <mutex>

#include "platform/log/log.hpp"

namespace tonewhirl {
namespace {

// Long enough for an editor's own connection to have reached the server
// with the cleanup of its windows inside ours.
constexpr guint kRetireDelayMilliseconds = 200;
// Events handled in one go, so that a flood can't hold up the main loop.
constexpr int kEventsPerDispatch = 256;

const LogChannel& windowLog() {
  static const LogChannel channel("editor");
  return channel;
}

}  // namespace

// Xlib's error handlers belong to the whole process. Ours log and carry on,
// where Xlib's own ones end the process.
struct ProcessErrorHandlers {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<X11Connection*>& connections() {
    static std::vector<X11Connection*> all;
    return all;
  }

  static void add(X11Connection* connection) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      XSetErrorHandler(onProtocolError);
      XSetIOErrorHandler(onIoError);
    });
    const std::lock_guard<std::mutex> guard(mutex());
    connections().push_back(connection);
  }

  static void remove(X11Connection* connection) {
    const std::lock_guard<std::mutex> guard(mutex());
    std::erase(connections(), connection);
  }

  static X11Connection* find(Display* display) {
    const std::lock_guard<std::mutex> guard(mutex());
    for (X11Connection* connection : connections())
      if (connection->display() == display) return connection;
    return nullptr;
  }

  static int onProtocolError(Display* display, XErrorEvent* error) {
    // Our own connection is used on the main thread only, where this runs
    // for it too.
    X11Connection* ours = find(display);
    if (ours && ours->trapError(*error)) return 0;
    char text[160] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    windowLog().log(LogLevel::error, "X error in %s: %s (request %d.%d)",
                    ours ? "the editor window" : "an editor's own connection", text, error->request_code,
                    error->minor_code);
    return 0;
  }

  static int onIoError(Display* display) {
    // For our connections the exit handler takes over and logs; for any
    // other, Xlib's exit handler ends the process after this returns.
    if (!find(display))
      windowLog().log(LogLevel::fault, "An editor lost its connection to the X server %s.", DisplayString(display));
    return 0;
  }
};

struct X11Connection::EventSource {
  GSource base;
  X11Connection* connection;
};

X11Connection::ErrorTrap::ErrorTrap(X11Connection& connection)
    : connection_(connection), outerSerial_(connection.trapSerial_), outerCaught_(connection.trapCaught_) {
  connection_.trapSerial_ = connection.dead_ ? 0 : NextRequest(connection.display());
  connection_.trapCaught_ = false;
}

X11Connection::ErrorTrap::~ErrorTrap() {
  connection_.trapSerial_ = outerSerial_;
  connection_.trapCaught_ = outerCaught_ || connection_.trapCaught_;
}

bool X11Connection::ErrorTrap::caught() {
  if (!connection_.dead_) XSync(connection_.display(), False);
  return connection_.trapCaught_;
}

std::shared_ptr<X11Connection> X11Connection::open() {
  const char* name = getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  DisplayHandle display(XOpenDisplay(name));
  if (!display) return nullptr;
  return std::shared_ptr<X11Connection>(new X11Connection(std::move(display)));
}

X11Connection::X11Connection(DisplayHandle display) : display_(std::move(display)) {
  ProcessErrorHandlers::add(this);
  XSetIOErrorExitHandler(display_.get(), onConnectionLost, this);

  static GSourceFuncs functions = {prepareEvents, checkEvents, dispatchEvents, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&functions, sizeof(EventSource));
  reinterpret_cast<EventSource*>(source)->connection = this;
  eventsTag_ = g_source_add_unix_fd(source, ConnectionNumber(display_.get()),
                                    static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL));
  g_source_set_name(source, "X11 events");
  events_.reset(source);
  g_source_attach(source, nullptr);
}

X11Connection::~X11Connection() {
  events_.reset();
  retireTimer_.reset();
  ticker_.stop();
  destroyRetired();
  // Closing a dead connection still goes through the exit handler, which
  // needs this object registered and alive.
  display_.reset();
  ProcessErrorHandlers::remove(this);
}

int X11Connection::screen() const { return DefaultScreen(display_.get()); }

Window X11Connection::root() const { return RootWindow(display_.get(), screen()); }

Atom X11Connection::atom(const char* name) {
  const auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  if (dead_) return None;
  const Atom atom = XInternAtom(display_.get(), name, False);
  if (!dead_) atoms_.emplace(name, atom);
  return atom;
}

void X11Connection::attach(Window window, EventTarget& target) { targets_[window] = &target; }

void X11Connection::detach(Window window) { targets_.erase(window); }

namespace {

// The single window a property holds, or None.
Window windowProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  const int status =
      XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &raw);
  const XFreePointer<unsigned char> data(raw);
  if (status != Success || type != XA_WINDOW || format != 32 || count != 1) return None;
  // Xlib hands format-32 data over as longs.
  return static_cast<Window>(*reinterpret_cast<const unsigned long*>(data.get()));
}

struct PropertyMatch {
  Window window;
  Atom property;
};

Bool isPropertyChange(Display*, XEvent* event, XPointer data) {
  const auto* match = reinterpret_cast<const PropertyMatch*>(data);
  return event->type == PropertyNotify && event->xproperty.window == match->window &&
         event->xproperty.atom == match->property;
}

}  // namespace

bool X11Connection::windowManagerRunning() {
  if (dead_) return false;
  const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
  const Window checkWindow = windowProperty(display_.get(), root(), check);
  if (checkWindow == None) return false;
  // A window manager that ended may leave the property behind, naming a
  // window that is gone.
  ErrorTrap trap(*this);
  const Window self = windowProperty(display_.get(), checkWindow, check);
  return !trap.caught() && self == checkWindow;
}

Time X11Connection::serverTime(Window window) {
  if (dead_) return CurrentTime;
  PropertyMatch match{window, atom("_TONEWHIRL_SERVER_TIME")};
  XChangeProperty(display_.get(), window, match.property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  // The change's event is queued before the answer to the sync.
  XSync(display_.get(), False);
  XEvent event;
  if (dead_ || !XCheckIfEvent(display_.get(), &event, isPropertyChange, reinterpret_cast<XPointer>(&match)))
    return CurrentTime;
  return event.xproperty.time;
}

void X11Connection::retire(Window window) {
  if (dead_) return;
  retired_.push_back(window);
  if (retireTimer_) return;
  retireTimer_.reset(g_timeout_source_new(kRetireDelayMilliseconds));
  g_source_set_callback(retireTimer_.get(), onRetireTimer, this, nullptr);
  g_source_attach(retireTimer_.get(), nullptr);
}

gboolean X11Connection::onRetireTimer(gpointer data) {
  auto* connection = static_cast<X11Connection*>(data);
  connection->destroyRetired();
  connection->retireTimer_.reset();
  return G_SOURCE_REMOVE;
}

void X11Connection::destroyRetired() {
  if (!dead_) {
    for (const Window window : retired_) XDestroyWindow(display_.get(), window);
    if (!retired_.empty()) XFlush(display_.get());
  }
  retired_.clear();
}

bool X11Connection::trapError(const XErrorEvent& error) {
  if (trapSerial_ == 0 || error.serial < trapSerial_) return false;
  trapCaught_ = true;
  return true;
}

void X11Connection::onConnectionLost(Display* display, void* data) {
  auto* connection = static_cast<X11Connection*>(data);
  if (connection->dead_) return;
  // Inside Xlib here: mark only, the event source stops the rest.
  connection->dead_ = true;
  windowLog().log(LogLevel::error, "Lost the connection to the X server %s; open editors are closed.",
                  DisplayString(display));
}

bool X11Connection::eventsWaiting(bool socketReadable) const {
  // Xlib may have read events already while waiting for an answer, so the
  // socket alone doesn't tell.
  return dead_ || socketReadable || XEventsQueued(display_.get(), QueuedAlready) > 0;
}

gboolean X11Connection::prepareEvents(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<EventSource*>(source)->connection->eventsWaiting(false);
}

gboolean X11Connection::checkEvents(GSource* source) {
  X11Connection* connection = reinterpret_cast<EventSource*>(source)->connection;
  return connection->eventsWaiting(g_source_query_unix_fd(source, connection->eventsTag_) != 0);
}

gboolean X11Connection::dispatchEvents(GSource* source, GSourceFunc, gpointer) {
  X11Connection* connection = reinterpret_cast<EventSource*>(source)->connection;
  connection->handleEvents();
  if (!connection->dead_) return G_SOURCE_CONTINUE;
  connection->stopAfterLoss();
  return G_SOURCE_REMOVE;
}

void X11Connection::handleEvents() {
  for (int handled = 0; handled < kEventsPerDispatch && !dead_ && XPending(display_.get()) > 0; ++handled) {
    XEvent event;
    XNextEvent(display_.get(), &event);
    const auto target = targets_.find(event.xany.window);
    if (target != targets_.end()) target->second->handleEvent(event);
  }
}

void X11Connection::stopAfterLoss() {
  if (stoppedAfterLoss_) return;
  stoppedAfterLoss_ = true;
  ticker_.stop();
  retireTimer_.reset();
  retired_.clear();
  targets_.clear();
}

}  // namespace tonewhirl
