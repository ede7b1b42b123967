// SPDX-License-Identifier: ISC
#include "platform/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tonewhirl {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FrameHeader, IsLittleEndianLengthFlagsId) {
  // The values are picked so that the wire bytes count 1, 2, up to 16: 0x04030201 goes out lowest
  // byte first as 01 02 03 04. A swapped or dropped byte breaks the run.
  const FrameHeader header{.length = 0x04030201, .flags = 0x08070605, .messageId = 0x100f0e0d0c0b0a09};
  std::array<std::uint8_t, kFrameHeaderSize> expected{};
  std::iota(expected.begin(), expected.end(), std::uint8_t{1});

  EXPECT_EQ(encodeFrameHeader(header), expected);
  // Decoding starts from the hand-built bytes, not from the encoder's output, so matching mistakes
  // in both directions can't cancel out.
  const FrameHeader decoded = decodeFrameHeader(expected);
  EXPECT_EQ(decoded.length, header.length);
  EXPECT_EQ(decoded.flags, header.flags);
  EXPECT_EQ(decoded.messageId, header.messageId);
}

TEST(FrameHeader, EncodedFrameIsHeaderThenPayload) {
  const Bytes payload{0xaa, 0xbb, 0xcc};
  const Bytes frame = encodeFrame(frame_flags::reply | frame_flags::error, 0xffffffffffffffffu, payload);
  // The length field is 3, the payload alone without the 16 header bytes; 6 is the two flags
  // combined.
  EXPECT_EQ(frame, (Bytes{3, 0, 0, 0, 6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xaa, 0xbb, 0xcc}));
}

// Three frames back to back, one of them empty.
Bytes stream() {
  Bytes bytes;
  for (const Bytes& frame : {encodeFrame(frame_flags::replyWanted, 1, Bytes{1, 2, 3, 4, 5}), encodeFrame(0, 2, Bytes{}),
                             encodeFrame(frame_flags::replyWanted, 3, Bytes(300, 0x5a))}) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

TEST(FrameAssembler, YieldsWholeFramesHoweverTheStreamIsCut) {
  const Bytes bytes = stream();
  // Size 1 splits the headers themselves; 16 and 17 make the first cut just after a header and one
  // byte into its payload.
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, kFrameHeaderSize, kFrameHeaderSize + 1, std::size_t{100}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    FrameAssembler assembler;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      // The last piece is clipped: the stream is 21 + 16 + 316 = 353 bytes, so with chunks of 100
      // the feed at 300 takes 53. One feed can complete several frames, hence the loop on next().
      assembler.feed(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
      while (auto frame = assembler.next()) frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].header.messageId, 1u);
    EXPECT_EQ(frames[0].header.flags, frame_flags::replyWanted);
    EXPECT_EQ(frames[0].payload, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(frames[1].header.messageId, 2u);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(frames[2].header.messageId, 3u);
    EXPECT_EQ(frames[2].payload, Bytes(300, 0x5a));
    EXPECT_FALSE(assembler.oversized());
  }
}

TEST(FrameAssembler, WaitsForTheWholePayload) {
  const Bytes frame = encodeFrame(0, 9, Bytes(40, 1));
  FrameAssembler assembler;
  assembler.feed(std::span(frame).first(frame.size() - 1));
  EXPECT_FALSE(assembler.next().has_value());
  assembler.feed(std::span(frame).last(1));
  const auto whole = assembler.next();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->payload, Bytes(40, 1));
  EXPECT_FALSE(assembler.next().has_value());
}

TEST(FrameAssembler, LargestAllowedLengthIsNotOversized) {
  FrameAssembler assembler;
  // Only a header is fed, so next() has no frame to give; what counts is that a length equal to
  // the limit is still accepted.
  assembler.feed(encodeFrameHeader({.length = kMaxPayloadBytes}));
  EXPECT_FALSE(assembler.next().has_value());
  EXPECT_FALSE(assembler.oversized());
}

TEST(FrameAssembler, OversizedLengthStopsTheStreamForGood) {
  FrameAssembler assembler;
  const Bytes good = encodeFrame(0, 1, Bytes{1});
  assembler.feed(encodeFrameHeader({.length = kMaxPayloadBytes + 1, .messageId = 7}));
  EXPECT_FALSE(assembler.next().has_value());
  EXPECT_TRUE(assembler.oversized());

  // A well-formed frame after the bad header must not revive the assembler.
  assembler.feed(good);
  EXPECT_FALSE(assembler.next().has_value());
  EXPECT_TRUE(assembler.oversized());
}

}  // namespace
}  // namespace tonewhirl
