// SPDX-License-Identifier: ISC
#include "platform/ipc/frame.hpp"

#include <algorithm>

namespace tonewhirl {
namespace {

// Buffer storage kept between frames; more than this is given back once
// the frame that needed it is gone.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

template <class Int>
void putLittleEndian(Int value, std::uint8_t* out) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class Int>
Int getLittleEndian(const std::uint8_t* in) {
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) value |= static_cast<Int>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::array<std::uint8_t, kFrameHeaderSize> encodeFrameHeader(const FrameHeader& header) {
  std::array<std::uint8_t, kFrameHeaderSize> bytes{};
  putLittleEndian(header.length, bytes.data());
  putLittleEndian(header.flags, bytes.data() + 4);
  putLittleEndian(header.messageId, bytes.data() + 8);
  return bytes;
}

FrameHeader decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  return FrameHeader{
      .length = getLittleEndian<std::uint32_t>(bytes.data()),
      .flags = getLittleEndian<std::uint32_t>(bytes.data() + 4),
      .messageId = getLittleEndian<std::uint64_t>(bytes.data() + 8),
  };
}

std::vector<std::uint8_t> encodeFrame(std::uint32_t flags, std::uint64_t messageId,
                                      std::span<const std::uint8_t> payload) {
  const auto header = encodeFrameHeader({static_cast<std::uint32_t>(payload.size()), flags, messageId});
  std::vector<std::uint8_t> frame(header.size() + payload.size());
  std::copy(payload.begin(), payload.end(), std::copy(header.begin(), header.end(), frame.begin()));
  return frame;
}

void FrameAssembler::feed(std::span<const std::uint8_t> bytes) {
  if (oversized_) return;
  // Drop what was taken out once it outweighs what is left, so each byte
  // is moved a bounded number of times however the stream is cut. Storage
  // that a large frame left behind goes too, so that it is not kept for
  // the small ones after it.
  if (consumed_ > 0 && consumed_ >= buffered()) {
    if (buffer_.capacity() > kKeptCapacity && buffered() < kKeptCapacity / 2) {
      buffer_ = std::vector<std::uint8_t>(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_), buffer_.end());
    } else {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    }
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<FrameView> FrameAssembler::peek() {
  const std::size_t available = buffered();
  if (oversized_ || available < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* start = buffer_.data() + consumed_;
  const FrameHeader header =
      decodeFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize>(start, kFrameHeaderSize));
  if (header.length > kMaxPayloadBytes) {
    oversized_ = true;
    buffer_ = {};
    consumed_ = 0;
    return std::nullopt;
  }
  if (available - kFrameHeaderSize < header.length) return std::nullopt;
  return FrameView{header, std::span(start + kFrameHeaderSize, header.length)};
}

void FrameAssembler::drop() {
  if (const std::optional<FrameView> frame = peek()) consumed_ += kFrameHeaderSize + frame->header.length;
  if (buffered() == 0 && buffer_.capacity() > kKeptCapacity) {
    buffer_ = {};
    consumed_ = 0;
  }
}

std::optional<Frame> FrameAssembler::next() {
  const std::optional<FrameView> view = peek();
  if (!view) return std::nullopt;
  Frame frame{view->header, std::vector<std::uint8_t>(view->payload.begin(), view->payload.end())};
  drop();
  return frame;
}

}  // namespace tonewhirl
