// SPDX-License-Identifier: ISC
// The fields of the rack's status that the main thread owns (instance,
// instrument, engine, device, problem), as the main thread last published
// them, so that a status is answered without waiting for the main thread.
//
// Threads: publish() on the main thread; read() on any thread.
#pragma once

#include <mutex>

#include "protocol/records.hpp"

namespace tonewhirl {

class StatusBoard {
 public:
  void publish(const SoundHostStatus& owned);
  SoundHostStatus read() const;

 private:
  mutable std::mutex lock_;
  SoundHostStatus published_;  // guarded by lock_
};

}  // namespace tonewhirl
