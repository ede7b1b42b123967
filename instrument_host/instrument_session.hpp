// SPDX-License-Identifier: ISC
// The instrument process's end of the control socket: the service's
// requests, served with this process's rack, and the statuses the rack
// publishes, told as they come.
//
// Threads: main thread.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/frame.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "protocol/records.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {

class InstrumentSession {
 public:
  // Starts making the instrument of that URI; made() and tellMade() follow.
  using Maker = std::function<void(const std::string& uri)>;

  // Serves control from the main loop. The first start names the
  // instrument to make by its URI; the next loads it with its
  // configuration. The process ends when the service asks it to stop or
  // goes away.
  InstrumentSession(UniqueFd control, InstrumentRack& rack, Maker maker);
  ~InstrumentSession();
  InstrumentSession(const InstrumentSession&) = delete;
  InstrumentSession& operator=(const InstrumentSession&) = delete;

  // The instrument made at start: loaded by the first start request.
  void made(std::unique_ptr<InstrumentUnit> unit, const std::string& name);
  // Tells the service whether the instrument was made: nothing, or why not.
  void tellMade(const std::optional<std::string>& failure);

 private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer self);
  void serve(std::uint64_t messageId, const SoundHostRequest& request);
  SoundHostReply answer(const SoundHostRequest& request);
  void send(std::uint32_t flags, std::uint64_t messageId, const SoundHostReply& reply);

  UniqueFd control_;
  InstrumentRack& rack_;
  FrameAssembler frames_;
  Maker maker_;
  bool making_ = false;  // asked for: the next start loads it
  std::unique_ptr<InstrumentUnit> unit_;
  std::string name_;
  guint watch_ = 0;
};

}  // namespace tonewhirl
