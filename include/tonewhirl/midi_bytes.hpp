// SPDX-License-Identifier: ISC
// The bytes of one MIDI message. Up to kInlineCapacity bytes, every channel
// and system message but a long system exclusive one, are kept in the value
// itself, so a list of events costs one allocation, not one per event.
// A plain value: copy it freely between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

namespace tonewhirl {

class MidiBytes {
 public:
  using value_type = std::uint8_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;
  static constexpr std::size_t kInlineCapacity = 16;

  MidiBytes() noexcept = default;
  MidiBytes(const std::uint8_t* data, std::size_t size) { store(data, size); }
  MidiBytes(std::initializer_list<std::uint8_t> bytes) { store(bytes.begin(), bytes.size()); }
  MidiBytes(const std::vector<std::uint8_t>& bytes) : MidiBytes(bytes.data(), bytes.size()) {}  // NOLINT: as before
  template <class Iterator, class = std::enable_if_t<std::is_same_v<
                                std::remove_cv_t<typename std::iterator_traits<Iterator>::value_type>, std::uint8_t>>>
  MidiBytes(Iterator first, Iterator last) {
    resize(static_cast<std::size_t>(std::distance(first, last)));
    std::copy(first, last, data());
  }

  MidiBytes(const MidiBytes& other) { store(other.data(), other.size_); }
  // Copies the whole union, be it bytes or a pointer. Zeroing the other's size gives up its claim
  // on the heap block, which would otherwise be deleted twice.
  MidiBytes(MidiBytes&& other) noexcept : size_(other.size_), storage_(other.storage_) { other.size_ = 0; }
  MidiBytes& operator=(const MidiBytes& other) {
    if (this != &other) {
      // The copy is made before anything changes, so a failed allocation leaves this value as it
      // was. The old bytes go when copy is destroyed.
      MidiBytes copy(other);
      swap(copy);
    }
    return *this;
  }
  MidiBytes& operator=(MidiBytes&& other) noexcept {
    // Going through a temporary makes self-move harmless: the bytes move out and are swapped back
    // in.
    MidiBytes taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~MidiBytes() { release(); }

  // size bytes, zeroed.
  void resize(std::size_t size) {
    // store overwrites the heap pointer, so the old block has to be freed first. Unlike a vector's
    // resize, this keeps none of the old bytes.
    release();
    store(nullptr, size);
  }
  void assign(const std::uint8_t* data, std::size_t size) {
    // Frees the old block before data is read, so data must not point into this value.
    release();
    store(data, size);
  }

  std::uint8_t* data() noexcept { return onHeap() ? storage_.heap : storage_.inline_; }
  const std::uint8_t* data() const noexcept { return onHeap() ? storage_.heap : storage_.inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  friend bool operator==(const MidiBytes& a, const MidiBytes& b) noexcept {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  bool onHeap() const noexcept { return size_ > kInlineCapacity; }

  // Into an empty value; null data leaves the bytes zeroed.
  void store(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    std::uint8_t* target = storage_.inline_;
    if (size > kInlineCapacity) target = storage_.heap = new std::uint8_t[size];
    // Set only once the allocation has succeeded; if new throws, the value is still empty and its
    // destructor frees nothing.
    size_ = size;
    if (bytes)
      std::memcpy(target, bytes, size);
    else
      std::memset(target, 0, size);
  }

  void release() noexcept {
    // Has to come before size_ is cleared, because onHeap judges by the size.
    if (onHeap()) delete[] storage_.heap;
    size_ = 0;
  }

  void swap(MidiBytes& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(storage_, other.storage_);
  }

  std::size_t size_ = 0;
  union Storage {
    std::uint8_t inline_[kInlineCapacity];
    std::uint8_t* heap;
  } storage_{};
};

}  // namespace tonewhirl
