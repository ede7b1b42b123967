// SPDX-License-Identifier: ISC
#include "tonewhirl/session.hpp"

#include <dlfcn.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "client/connection.hpp"
#include "platform/ipc/socket_path.hpp"

namespace tonewhirl {
namespace {

// Implements the library's public session as a thin layer over SoundHostConnection. The options
// are first resolved to a service id and socket path; connect then only opens that socket, while
// connectOrStart also settles which service program to launch if nothing listens. Requests, posts
// and closing go straight to the connection held behind a pointer.
constexpr const char* kServiceProgram = "tonewhirl-soundhost";

// The service installed with this library (TONEWHIRL_LIB_TO_BIN leads from
// the library's folder to the programs'), else the one on PATH.
std::string installedServiceBinary() {
  // The address of a function in this library makes dladdr report the file the library was loaded
  // from.
  Dl_info library{};
  if (dladdr(reinterpret_cast<const void*>(&installedServiceBinary), &library) && library.dli_fname) {
    const std::filesystem::path beside =
        std::filesystem::path(library.dli_fname).parent_path() / TONEWHIRL_LIB_TO_BIN / kServiceProgram;
    // Only an executable file counts; normalizing folds any ".." steps in the text of the path,
    // without asking the file system.
    if (access(beside.c_str(), X_OK) == 0) return beside.lexically_normal();
  }
  g_autofree gchar* onPath = g_find_program_in_path(kServiceProgram);
  return onPath ? onPath : kServiceProgram;
}

struct Place {
  std::string serviceId, socketPath;
};

// A failure to resolve the socket path reaches callers as a ConnectionError, like a failure to
// connect.
Place placeOf(const SessionOptions& options) {
  const std::string serviceId = resolveServiceId(options.serviceId);
  try {
    return Place{serviceId, resolveSocketPath(options.socketPath, serviceId)};
  } catch (const std::runtime_error& failure) {
    throw ConnectionError(failure.what());
  }
}

}  // namespace

// Defined here so that the public header needn't know SoundHostConnection.
struct SoundHostSession::Connection {
  explicit Connection(SoundHostConnection opened) : socket(std::move(opened)) {}
  SoundHostConnection socket;
};

SoundHostSession SoundHostSession::connect(const SessionOptions& options) {
  return SoundHostSession(std::make_unique<Connection>(SoundHostConnection::open(placeOf(options).socketPath)));
}

SoundHostSession SoundHostSession::connectOrStart(const SessionOptions& options) {
  const Place place = placeOf(options);
  // A binary named in the options wins and isn't checked here; a wrong one shows as a
  // ConnectionError when it is launched.
  const std::string binary = options.serviceBinary.empty() ? installedServiceBinary() : options.serviceBinary;
  return SoundHostSession(std::make_unique<Connection>(
      SoundHostConnection::openOrLaunch(place.socketPath, binary, place.serviceId, options.startTimeout)));
}

SoundHostSession::SoundHostSession(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defaulted here, where Connection is complete, because unique_ptr needs that to delete it. A
// session moved from holds no connection and mustn't be used for requests, posts or closing.
SoundHostSession::SoundHostSession(SoundHostSession&&) noexcept = default;
SoundHostSession& SoundHostSession::operator=(SoundHostSession&&) noexcept = default;
SoundHostSession::~SoundHostSession() = default;

SoundHostReply SoundHostSession::request(const SoundHostRequest& request, std::chrono::milliseconds timeout) {
  return connection_->socket.request(request, timeout);
}

void SoundHostSession::post(const SoundHostRequest& request) { connection_->socket.post(request); }

// The Connection object stays, so a later request or post throws ConnectionError; closing twice
// does no harm.
void SoundHostSession::close() { connection_->socket.close(); }

}  // namespace tonewhirl
