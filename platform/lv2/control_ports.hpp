// SPDX-License-Identifier: ISC
// An instrument's control inputs: the values its run() reads, which belong
// to the render thread, and the values asked for from elsewhere, which the
// render thread takes over at the start of its next render. Setting never
// waits for the render thread and the render thread never waits at all.
//
// Threads: add() while the instrument is set up; set(), requested() and
// ports() on the main thread or an editor's thread; apply_rt() on the
// render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tonewhirl {

class ControlPorts {
 public:
  struct Port {
    std::uint32_t index;  // the plug-in's port index
    std::string symbol;
    float minimum, maximum;  // NaN where the plug-in names no bound
  };

  // Port k of ports(), with its initial value.
  void add(Port port, float initial);
  // Once every port is added: the values as run() sees them.
  void finish();

  const std::vector<Port>& ports() const { return ports_; }
  float requested(std::size_t k) const { return requested_[k].load(std::memory_order_relaxed); }
  // (k, value) pairs, k indexing ports(); values are held inside the port's
  // bounds.
  void set(std::span<const std::pair<std::size_t, float>> values);

  // Copies the values asked for since the last render into values, indexed
  // by port index. A copy that overlapped a set() is made again next time.
  void apply_rt(float* values);

 private:
  std::vector<Port> ports_;
  std::vector<float> initial_;
  std::unique_ptr<std::atomic<float>[]> requested_;
  std::mutex writers_;                        // one set() at a time; the render thread never takes it
  std::atomic<std::uint64_t> generation_{0};  // odd while set() writes
  std::uint64_t applied_ = 0;                 // render thread
};

}  // namespace tonewhirl
