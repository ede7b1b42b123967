// SPDX-License-Identifier: ISC
// Framing, both directions: a 16-byte little-endian header, then the
// payload. Any thread; FrameAssembler is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tonewhirl {

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::uint32_t kMaxPayloadBytes = 64u * 1024u * 1024u;

namespace frame_flags {
inline constexpr std::uint32_t replyWanted = 1u << 0;  // client to service
inline constexpr std::uint32_t reply = 1u << 1;        // service to client
inline constexpr std::uint32_t error = 1u << 2;        // with reply
}  // namespace frame_flags

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  std::uint64_t messageId = 0;
};

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// A frame still inside the assembler's buffer: valid until the next feed() or drop().
struct FrameView {
  FrameHeader header;
  std::span<const std::uint8_t> payload;
};

std::array<std::uint8_t, kFrameHeaderSize> encodeFrameHeader(const FrameHeader& header);
FrameHeader decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes);
// Header followed by payload, ready to send.
std::vector<std::uint8_t> encodeFrame(std::uint32_t flags, std::uint64_t messageId,
                                      std::span<const std::uint8_t> payload);

// Cuts a byte stream into frames. After an announced length above
// kMaxPayloadBytes it reports oversized() and yields nothing more.
class FrameAssembler {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  std::optional<Frame> next();
  // The next whole frame without taking it out or copying it; drop() takes
  // it out.
  std::optional<FrameView> peek();
  void drop();
  bool oversized() const { return oversized_; }
  // Bytes fed and not yet taken out: whole frames and the start of one.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  bool oversized_ = false;
};

}  // namespace tonewhirl
