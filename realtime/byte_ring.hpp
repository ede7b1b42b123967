// SPDX-License-Identifier: ISC
// Wait-free single-producer single-consumer ring of length-prefixed
// messages. All memory is taken at construction. One producer thread and
// one consumer thread; either may be the real-time one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tonewhirl {

class ByteRing {
 public:
  // capacity is rounded up to a power of two.
  explicit ByteRing(std::size_t capacity) : size_(roundUp(capacity)), data_(new std::uint8_t[size_]) {}

  // Producer. False when the message does not fit; nothing is written then.
  bool write(const void* message, std::uint32_t length) {
    const std::size_t w = writeIndex_.load(std::memory_order_relaxed);
    const std::size_t r = readIndex_.load(std::memory_order_acquire);
    if (size_ - (w - r) < sizeof length + length) return false;
    copyIn(w, &length, sizeof length);
    copyIn(w + sizeof length, message, length);
    writeIndex_.store(w + sizeof length + length, std::memory_order_release);
    return true;
  }

  // Consumer. Copies the next message into buffer and returns its length;
  // 0 when empty. A message longer than capacity is skipped (returns 0 and
  // drops it), so one oversized message cannot block the ring.
  std::uint32_t read(void* buffer, std::uint32_t capacity) {
    const std::size_t r = readIndex_.load(std::memory_order_relaxed);
    const std::size_t w = writeIndex_.load(std::memory_order_acquire);
    if (w == r) return 0;
    std::uint32_t length = 0;
    copyOut(r, &length, sizeof length);
    if (length <= capacity) copyOut(r + sizeof length, buffer, length);
    readIndex_.store(r + sizeof length + length, std::memory_order_release);
    return length <= capacity ? length : 0;
  }

 private:
  static std::size_t roundUp(std::size_t n) {
    std::size_t size = 64;
    while (size < n) size <<= 1;
    return size;
  }
  void copyIn(std::size_t at, const void* from, std::size_t n) {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(data_.get() + start, from, first);
    std::memcpy(data_.get(), static_cast<const std::uint8_t*>(from) + first, n - first);
  }
  void copyOut(std::size_t at, void* to, std::size_t n) const {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(to, data_.get() + start, first);
    std::memcpy(static_cast<std::uint8_t*>(to) + first, data_.get(), n - first);
  }

  const std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::atomic<std::size_t> writeIndex_{0};
  std::atomic<std::size_t> readIndex_{0};
};

}  // namespace tonewhirl
