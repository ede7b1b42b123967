// SPDX-License-Identifier: ISC
#include "client/connection.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ipc/message_codec.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/ipc/unix_address.hpp"
#include "protocol/keyed_tree.hpp"

namespace tonewhirl {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t kReadChunkBytes = 16 * 1024;
constexpr auto kLaunchPollInterval = std::chrono::milliseconds(10);
// A service we started listens within some tens of milliseconds; a failed
// connect costs microseconds, so asking often costs nothing and answers at once.
constexpr auto kListenPollInterval = std::chrono::milliseconds(1);

std::string reason(int error) { return g_strerror(error); }

bool nothingListens(int error) { return error == ENOENT || error == ECONNREFUSED; }

// A connected, non-blocking socket, or the connect error in error.
UniqueFd connectSocket(const std::string& path, int& error) {
  sockaddr_un address{};
  try {
    address = unixAddress(path);
  } catch (const std::runtime_error& failure) {
    throw ConnectionError(failure.what());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw ConnectionError("Can't create a socket: " + reason(errno) + ".");
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    return UniqueFd();
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// A socket in a folder that doesn't exist can't be served: no service we
// start could listen there or write its log beside it.
void requireSocketFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ignored))
    throw ConnectionError("The folder " + folder.string() +
                          " for the sound host's socket doesn't exist; create it or " + "choose another socket path.");
}

std::string connectFailure(const std::string& path, int error) {
  if (nothingListens(error)) return "No sound host is running at " + path + ".";
  return "Can't connect to the sound host at " + path + ": " + reason(error) + ".";
}

void checkPeerIsUs(int fd, const std::string& path) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    throw ConnectionError("Can't tell who runs the sound host at " + path + ": " + reason(errno) + ".");
  if (peer.uid != geteuid())
    throw ConnectionError("The sound host at " + path + " runs as another user; not talking to it.");
}

// Where a service that we start writes its log.
std::string serviceLogPath(const std::string& socketPath) { return socketPath + ".log"; }

// Starts the service detached from us: its own session, no terminal, and
// re-parented to init so that it never lingers as our zombie. Only exec
// failures are reported here; whether it listens shows when we connect.
// Returns a lifeline: the read end of a pipe whose write end only the
// service holds, which reads end-of-file once the service has ended.
UniqueFd launchService(const std::string& binary, const std::string& socketPath, const std::string& serviceId) {
  std::vector<std::string> arguments{binary, "--socket", socketPath};
  if (!serviceId.empty()) arguments.insert(arguments.end(), {"--service-id", serviceId});
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  const UniqueFd log(open(serviceLogPath(socketPath).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log)
    throw ConnectionError("Can't start the sound host: can't write its log " + serviceLogPath(socketPath) + ": " +
                          reason(errno) + ".");
  int execReport[2];
  if (pipe2(execReport, O_CLOEXEC) != 0) throw ConnectionError("Can't start the sound host: " + reason(errno) + ".");
  UniqueFd reportReader(execReport[0]);
  UniqueFd reportWriter(execReport[1]);
  int life[2];
  if (pipe2(life, O_CLOEXEC) != 0) throw ConnectionError("Can't start the sound host: " + reason(errno) + ".");
  UniqueFd lifeline(life[0]);
  UniqueFd lifeWriter(life[1]);

  // Between fork and exec only async-signal-safe calls: we may have threads.
  const pid_t child = fork();
  if (child < 0) throw ConnectionError("Can't start the sound host: " + reason(errno) + ".");
  if (child == 0) {
    setsid();
    const pid_t service = fork();
    if (service != 0) _exit(service < 0 ? 127 : 0);
    dup2(devNull.get(), STDIN_FILENO);
    dup2(devNull.get(), STDOUT_FILENO);
    dup2(log.get(), STDERR_FILENO);
    fcntl(lifeWriter.get(), F_SETFD, 0);  // the service keeps it open for life
    execv(binary.c_str(), argv.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(reportWriter.get(), &error, sizeof error);
    _exit(127);
  }
  reportWriter.reset();
  lifeWriter.reset();
  waitpid(child, nullptr, 0);  // the go-between, which has handed the service to init
  int execError = 0;
  if (read(reportReader.get(), &execError, sizeof execError) == sizeof execError)
    throw ConnectionError("Can't start the sound host " + binary + ": " + reason(execError) + ".");
  return lifeline;
}

// The fault line a service wrote to its log from offset on, when it ended
// for a reason other than giving way to another service that was there
// first. Services started side by side share the log, and one may be in the
// middle of a line: a write across a page shows in two steps, so a line is
// read only once its end is there.
std::optional<std::string> faultSince(const std::string& socketPath, std::streamoff offset) {
  std::ifstream log(serviceLogPath(socketPath));
  log.seekg(offset);
  std::string line;
  while (std::getline(log, line) && !log.eof()) {
    const std::size_t fault = line.find(" fault: ");
    if (fault != std::string::npos && line.find("Another sound host is already listening") == std::string::npos)
      return line.substr(fault + 8);
  }
  return std::nullopt;
}

std::streamoff logSize(const std::string& socketPath) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(serviceLogPath(socketPath), ignored);
  return ignored ? 0 : static_cast<std::streamoff>(size);
}

std::string logHint(const std::string& socketPath) { return " Its log is " + serviceLogPath(socketPath) + "."; }

// A connection to the service we started, or none when it gave way to
// another one that was there first.
UniqueFd waitForListener(const std::string& path, Clock::time_point deadline, int lifeline, std::streamoff logFrom) {
  for (;;) {
    int error = 0;
    UniqueFd fd = connectSocket(path, error);
    if (fd) return fd;
    if (!nothingListens(error)) throw ConnectionError(connectFailure(path, error) + logHint(path));
    if (Clock::now() >= deadline)
      throw ConnectionError("The sound host did not start listening on " + path + " in time." + logHint(path));
    pollfd ended{lifeline, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(kListenPollInterval.count())) > 0) {
      if (const std::optional<std::string> fault = faultSince(path, logFrom))
        throw ConnectionError("The sound host stopped as it started: " + *fault);
      return UniqueFd();
    }
  }
}

int millisecondsLeft(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// The revents of fd, or 0 when the deadline passed first.
short waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) throw ConnectionError("Can't wait for the sound host: " + reason(errno) + ".");
  }
}

template <class Decode>
auto readPayload(Decode decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const DecodingError& failure) {
    throw ConnectionError(std::string("The sound host's answer can't be read: ") + failure.what());
  }
}

// The service ends a session on its own only when it goes down.
constexpr const char* kStoppedUnexpectedly = "The sound host stopped unexpectedly.";

[[noreturn]] void throwBroken(int error) {
  if (error == EPIPE || error == ECONNRESET) throw SessionLost(kStoppedUnexpectedly);
  throw ConnectionError("The session with the sound host broke: " + reason(error) + ".");
}

void requireOpen(int fd) {
  if (fd < 0) throw ConnectionError("The session with the sound host is closed.");
}

// Takes in what has arrived; the service ending the session is an error.
void readAvailable(int fd, FrameAssembler& assembler) {
  std::array<std::uint8_t, kReadChunkBytes> chunk;
  const ssize_t count = ::read(fd, chunk.data(), chunk.size());
  if (count == 0) throw SessionLost(kStoppedUnexpectedly);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throwBroken(errno);
  }
  assembler.feed(std::span(chunk.data(), static_cast<std::size_t>(count)));
}

}  // namespace

SoundHostConnection SoundHostConnection::open(const std::string& socketPath) {
  int error = 0;
  UniqueFd fd = connectSocket(socketPath, error);
  if (!fd) throw ConnectionError(connectFailure(socketPath, error));
  checkPeerIsUs(fd.get(), socketPath);
  return SoundHostConnection(fd.release());
}

SoundHostConnection SoundHostConnection::openOrLaunch(const std::string& socketPath, const std::string& serviceBinary,
                                                      const std::string& serviceId, std::chrono::milliseconds timeout) {
  const LaunchPlan plan{socketPath, serviceBinary, serviceId, timeout};
  SoundHostConnection connection = connectOrLaunch(plan);
  connection.plan_ = plan;
  return connection;
}

SoundHostConnection SoundHostConnection::connectOrLaunch(const LaunchPlan& plan) {
  const auto deadline = Clock::now() + plan.timeout;
  for (;;) {
    int error = 0;
    UniqueFd fd = connectSocket(plan.socketPath, error);
    if (!fd && !nothingListens(error)) throw ConnectionError(connectFailure(plan.socketPath, error));
    if (!fd) {
      requireSocketFolder(plan.socketPath);
      const std::streamoff logFrom = logSize(plan.socketPath);
      const UniqueFd lifeline = launchService(plan.serviceBinary, plan.socketPath, plan.serviceId);
      fd = waitForListener(plan.socketPath, deadline, lifeline.get(), logFrom);
    }
    if (fd) {
      checkPeerIsUs(fd.get(), plan.socketPath);
      return SoundHostConnection(fd.release());
    }
    // The service ours gave way to was stopping: start one again.
    std::this_thread::sleep_for(kLaunchPollInterval);
  }
}

SoundHostConnection::SoundHostConnection(SoundHostConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lastMessageId_(other.lastMessageId_),
      assembler_(std::move(other.assembler_)),
      plan_(std::move(other.plan_)),
      answered_(other.answered_) {}

SoundHostConnection& SoundHostConnection::operator=(SoundHostConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    lastMessageId_ = other.lastMessageId_;
    assembler_ = std::move(other.assembler_);
    plan_ = std::move(other.plan_);
    answered_ = other.answered_;
  }
  return *this;
}

SoundHostConnection::~SoundHostConnection() { close(); }

void SoundHostConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A service that ends a session before answering anything was stopping when
// it accepted it; the request goes to the service that answers next.
SoundHostReply SoundHostConnection::request(const SoundHostRequest& request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> retryUntil;
  for (;;) {
    try {
      SoundHostReply reply = exchange(request, deadline);
      answered_ = true;
      return reply;
    } catch (const SessionLost&) {
      if (answered_ || !plan_) throw;
      if (!retryUntil) retryUntil = Clock::now() + plan_->timeout;
      if (Clock::now() >= *retryUntil) throw;
    }
    LaunchPlan plan = *plan_;
    *this = connectOrLaunch(plan);
    plan_ = std::move(plan);
  }
}

SoundHostReply SoundHostConnection::exchange(const SoundHostRequest& request, Clock::time_point deadline) {
  const std::uint64_t id = nextMessageId();
  sendFrame(frame_flags::replyWanted, id, encodeRequestMessage(request));
  for (;;) {
    const Frame frame = receiveFrame(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    // Anything else is a late answer to a request we gave up on.
    if (frame.header.messageId != id || !(frame.header.flags & frame_flags::reply)) continue;
    if (frame.header.flags & frame_flags::error)
      throw RequestRejected(readPayload([&] { return decodeErrorMessage(frame.payload); }));
    return readPayload([&] { return decodeReplyMessage(frame.payload); });
  }
}

void SoundHostConnection::post(const SoundHostRequest& request) {
  sendFrame(0, nextMessageId(), encodeRequestMessage(request));
}

void SoundHostConnection::sendFrame(std::uint32_t flags, std::uint64_t messageId,
                                    std::span<const std::uint8_t> payload) {
  requireOpen(fd_);
  // The service would end the session at such a header.
  if (payload.size() > kMaxPayloadBytes)
    throw RequestRejected("That is more than the 64 MiB a message to the sound host may hold; nothing was sent.");
  const std::vector<std::uint8_t> frame = encodeFrame(flags, messageId, payload);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t count = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Take in what the service sends meanwhile: it may be waiting for us
      // to read before it reads again.
      if (waitFor(fd_, POLLOUT | POLLIN, std::nullopt) & POLLIN) readAvailable(fd_, assembler_);
    } else if (errno != EINTR) {
      throwBroken(errno);
    }
  }
}

Frame SoundHostConnection::receiveFrame(std::chrono::milliseconds timeout) {
  requireOpen(fd_);
  const Deadline deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<Frame> frame = assembler_.next()) return std::move(*frame);
    if (assembler_.oversized()) throw ConnectionError("The sound host sent a message larger than 64 MiB.");
    if (waitFor(fd_, POLLIN, deadline) == 0) throw ConnectionError("The sound host did not answer in time.");
    readAvailable(fd_, assembler_);
  }
}

}  // namespace tonewhirl
