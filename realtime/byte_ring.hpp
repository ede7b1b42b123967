// SPDX-License-Identifier: ISC
// Wait-free single-producer single-consumer ring of length-prefixed
// messages. All memory is taken at construction, or kept in memory that
// two processes map. One producer thread and one consumer thread; either
// may be the real-time one. The consumer checks what it reads, so a
// producer that scribbles on the ring can't make it read outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tonewhirl {

class ByteRing {
 public:
  // A ring's indices and bytes, for memory that two processes map; each
  // makes a ByteRing over it.
  template <std::size_t Bytes>
  struct Shared {
    static_assert((Bytes & (Bytes - 1)) == 0 && Bytes >= 64, "a ring's size is a power of two");
    alignas(64) std::atomic<std::size_t> writeIndex{0};
    alignas(64) std::atomic<std::size_t> readIndex{0};
    alignas(64) std::uint8_t data[Bytes];  // not initialised: a fresh mapping is zero
  };

  // capacity is rounded up to a power of two.
  explicit ByteRing(std::size_t capacity)
      : size_(roundUp(capacity)),
        owned_(new std::uint8_t[size_]),
        data_(owned_.get()),
        writeIndex_(ownIndices_[0]),
        readIndex_(ownIndices_[1]) {}
  template <std::size_t Bytes>
  explicit ByteRing(Shared<Bytes>& shared)
      : size_(Bytes), data_(shared.data), writeIndex_(shared.writeIndex), readIndex_(shared.readIndex) {}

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

  // Either side: whether nothing is waiting to be read.
  bool empty() const {
    return writeIndex_.load(std::memory_order_acquire) == readIndex_.load(std::memory_order_acquire);
  }

  // Consumer. Copies the next message into buffer and returns its length;
  // 0 when empty. A message longer than capacity is skipped (returns 0 and
  // drops it), so one oversized message cannot block the ring.
  std::uint32_t read(void* buffer, std::uint32_t capacity) {
    const std::size_t r = readIndex_.load(std::memory_order_relaxed);
    const std::size_t w = writeIndex_.load(std::memory_order_acquire);
    if (w == r) return 0;
    std::uint32_t length = 0;
    if (w - r > size_ || w - r < sizeof length) return dropAll(w);
    copyOut(r, &length, sizeof length);
    if (w - r < sizeof length + length) return dropAll(w);
    if (length <= capacity) copyOut(r + sizeof length, buffer, length);
    readIndex_.store(r + sizeof length + length, std::memory_order_release);
    return length <= capacity ? length : 0;
  }

 private:
  // Indices that can't be the producer's: what is there is lost.
  std::uint32_t dropAll(std::size_t w) {
    readIndex_.store(w, std::memory_order_release);
    return 0;
  }
  static std::size_t roundUp(std::size_t n) {
    std::size_t size = 64;
    while (size < n) size <<= 1;
    return size;
  }
  void copyIn(std::size_t at, const void* from, std::size_t n) {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(data_ + start, from, first);
    std::memcpy(data_, static_cast<const std::uint8_t*>(from) + first, n - first);
  }
  void copyOut(std::size_t at, void* to, std::size_t n) const {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(to, data_ + start, first);
    std::memcpy(static_cast<std::uint8_t*>(to) + first, data_, n - first);
  }

  const std::size_t size_;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::uint8_t* data_;
  std::atomic<std::size_t> ownIndices_[2] = {0, 0};
  std::atomic<std::size_t>& writeIndex_;
  std::atomic<std::size_t>& readIndex_;
};

}  // namespace tonewhirl
