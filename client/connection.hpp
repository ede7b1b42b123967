// SPDX-License-Identifier: ISC
// A client's session with the sound host: one connected Unix socket. Replies
// are matched to requests by message id. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/frame.hpp"
#include "protocol/records.hpp"
#include "tonewhirl/errors.hpp"

namespace tonewhirl {

class SoundHostConnection {
 public:
  // Connects and checks that the service runs as our own user.
  static SoundHostConnection open(const std::string& socketPath);
  // Connects; when nothing listens, starts serviceBinary (with --socket and
  // --service-id when given) and waits up to timeout for it to listen. A
  // service that is stopping, or one we started that gave way to another,
  // is a reason to try again within timeout: such a session's first request
  // goes to the service that answers next.
  static SoundHostConnection openOrLaunch(const std::string& socketPath, const std::string& serviceBinary,
                                          const std::string& serviceId, std::chrono::milliseconds timeout);

  SoundHostConnection(SoundHostConnection&&) noexcept;
  SoundHostConnection& operator=(SoundHostConnection&&) noexcept;
  ~SoundHostConnection();

  // Sends with "reply wanted" and waits for the matching reply.
  SoundHostReply request(const SoundHostRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(75));
  // Sends without asking for a reply (midi).
  void post(const SoundHostRequest& request);
  // Low level, for tests and tools: one raw frame.
  void sendFrame(std::uint32_t flags, std::uint64_t messageId, std::span<const std::uint8_t> payload);
  Frame receiveFrame(std::chrono::milliseconds timeout);
  std::uint64_t nextMessageId() { return ++lastMessageId_; }

  int fd() const { return fd_; }
  void close();

 private:
  // How a session opened with openOrLaunch is opened again.
  struct LaunchPlan {
    std::string socketPath, serviceBinary, serviceId;
    std::chrono::milliseconds timeout;
  };

  explicit SoundHostConnection(int fd) : fd_(fd) {}
  static SoundHostConnection connectOrLaunch(const LaunchPlan& plan);
  SoundHostReply exchange(const SoundHostRequest& request, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::uint64_t lastMessageId_ = 0;
  FrameAssembler assembler_;
  std::optional<LaunchPlan> plan_;
  bool answered_ = false;  // a session that has answered is not opened again
};

}  // namespace tonewhirl
