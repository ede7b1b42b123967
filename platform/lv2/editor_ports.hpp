// SPDX-License-Identifier: ISC
// What passes between an instrument's editor and its render thread without
// the render thread ever waiting: events the editor sends to the
// instrument's atom inputs, and the instrument's control and atom outputs
// on their way to the editor. Control inputs the editor moves go through
// ControlPorts instead.
//
// Threads: sendEvent(), listen() and receive() on the editor's thread (one
// editor at a time); the _rt functions on the render thread.
#pragma once

#include <lv2/atom/atom.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "realtime/byte_ring.hpp"

namespace tonewhirl {

class EditorPorts {
 public:
  static constexpr std::size_t kRingBytes = 1 << 16;
  // Larger atoms are dropped rather than stall either side.
  static constexpr std::uint32_t kMaxMessageBytes = 8192;

  enum class Kind : std::uint32_t { control, atom };

  // Editor thread: an atom (header and body) for atom input port. False
  // when it is too large or the ring is full.
  bool sendEvent(std::uint32_t port, const LV2_Atom& atom) {
    const std::uint32_t length = sizeof(Header) + sizeof(LV2_Atom) + atom.size;
    if (length > kMaxMessageBytes) return false;
    editorScratch_.resize(length);
    const Header header{port, Kind::atom};
    std::memcpy(editorScratch_.data(), &header, sizeof header);
    std::memcpy(editorScratch_.data() + sizeof header, &atom, sizeof(LV2_Atom) + atom.size);
    return toInstrument_.write(editorScratch_.data(), length);
  }

  // Editor thread: whether the outputs are wanted. Turning it on sends
  // every control output again.
  void listen(bool on) {
    if (on) resend_.fetch_add(1, std::memory_order_relaxed);
    listening_.store(on, std::memory_order_release);
  }

  // Editor thread: handle(port, kind, data, size) for each output that
  // came, in order.
  template <class Handle>
  void receive(Handle&& handle) {
    editorScratch_.resize(kMaxMessageBytes);
    while (const std::uint32_t length = toEditor_.read(editorScratch_.data(), kMaxMessageBytes)) {
      Header header;
      std::memcpy(&header, editorScratch_.data(), sizeof header);
      handle(header.port, header.kind, editorScratch_.data() + sizeof header,
             static_cast<std::uint32_t>(length - sizeof header));
    }
  }

  // Render thread: take(port, atom) for each event the editor sent.
  template <class Take>
  void takeEvents_rt(Take&& take) {
    while (const std::uint32_t length = toInstrument_.read(renderScratch_.data(), kMaxMessageBytes)) {
      Header header;
      std::memcpy(&header, renderScratch_.data(), sizeof header);
      if (length < sizeof header + sizeof(LV2_Atom)) continue;
      take(header.port, *reinterpret_cast<const LV2_Atom*>(renderScratch_.data() + sizeof header));
    }
  }

  bool listening_rt() const { return listening_.load(std::memory_order_acquire); }
  // Render thread: whether every control output should be sent again.
  bool resendAsked_rt() {
    const std::uint32_t asked = resend_.load(std::memory_order_relaxed);
    if (asked == resent_) return false;
    resent_ = asked;
    return true;
  }
  void sendControl_rt(std::uint32_t port, float value) { send_rt(port, Kind::control, &value, sizeof value); }
  void sendAtom_rt(std::uint32_t port, const LV2_Atom& atom) {
    send_rt(port, Kind::atom, &atom, sizeof(LV2_Atom) + atom.size);
  }

 private:
  struct Header {
    std::uint32_t port;
    Kind kind;
  };

  void send_rt(std::uint32_t port, Kind kind, const void* data, std::uint32_t size) {
    if (sizeof(Header) + size > kMaxMessageBytes) return;
    const Header header{port, kind};
    std::memcpy(renderScratch_.data(), &header, sizeof header);
    std::memcpy(renderScratch_.data() + sizeof header, data, size);
    toEditor_.write(renderScratch_.data(), static_cast<std::uint32_t>(sizeof header + size));
  }

  ByteRing toInstrument_{kRingBytes}, toEditor_{kRingBytes};
  std::atomic<bool> listening_{false};
  std::atomic<std::uint32_t> resend_{0};
  std::uint32_t resent_ = 0;                                               // render thread
  alignas(8) std::array<std::uint8_t, kMaxMessageBytes> renderScratch_{};  // render thread
  std::vector<std::uint8_t> editorScratch_;                                // editor thread
};

}  // namespace tonewhirl
