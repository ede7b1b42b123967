// SPDX-License-Identifier: ISC
#include "platform/lv2/control_ports.hpp"

#include <cmath>
#include <memory>

namespace tonewhirl {

// Both vectors grow together, so one k finds a port, its initial value and later its slot in
// requested_.
void ControlPorts::add(Port port, float initial) {
  ports_.push_back(std::move(port));
  initial_.push_back(initial);
}

// The array gets its size here, so a port added later would have no slot. generation_ and applied_
// still both hold 0, so apply_rt() copies nothing until the first set().
void ControlPorts::finish() {
  requested_ = std::make_unique<std::atomic<float>[]>(ports_.size());
  for (std::size_t k = 0; k < ports_.size(); ++k) requested_[k].store(initial_[k], std::memory_order_relaxed);
}

void ControlPorts::set(std::span<const std::pair<std::size_t, float>> values) {
  const std::lock_guard<std::mutex> lock(writers_);
  generation_.fetch_add(1, std::memory_order_relaxed);
  // Each value is stored with release and loaded with acquire: a reader
  // that sees one also sees the generation go odd before it.
  for (const auto& [k, value] : values) {
    const Port& port = ports_[k];
    float bounded = value;
    // fmax and fmin return the other operand when one is NaN, so a NaN request becomes a bound if
    // the port has one. With bounds 0 and 1, 1.7 is stored as 1.
    if (!std::isnan(port.minimum)) bounded = std::fmax(bounded, port.minimum);
    if (!std::isnan(port.maximum)) bounded = std::fmin(bounded, port.maximum);
    requested_[k].store(bounded, std::memory_order_release);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

void ControlPorts::apply_rt(float* values) {
  const std::uint64_t before = generation_.load(std::memory_order_acquire);
  // If generation_ was 4, a set() makes it 5 while writing and 6 when done. At 5 this returns with
  // values untouched, and a later render picks them up.
  if (before == applied_ || (before & 1) != 0) return;
  for (std::size_t k = 0; k < ports_.size(); ++k) {
    values[ports_[k].index] = requested_[k].load(std::memory_order_acquire);
  }
  if (generation_.load(std::memory_order_relaxed) == before) applied_ = before;
}

}  // namespace tonewhirl
