/*
 * Exercises the frame codec without real descriptors. `MemorySource` plays the byte stream and
 * cuts it into small chunks, so that `read_frame` has to assemble prefixes and payloads from
 * several reads. Expected frames are spelled out byte by byte, and the limit is tried both exactly
 * at and one byte above its value.
 */
#include "plugin-api/framing/framing.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::plugin_api::framing {
namespace {

// Hands out the bytes given, at most `step` at a time, then the end.
class MemorySource final : public ByteSource {
 public:
  // The default step of 3 is smaller than the 4-byte prefix, so even a prefix takes two reads. A
  // step of 0 would report Data without progress and keep the reader looping.
  explicit MemorySource(std::string bytes, std::size_t step = 3)
      : bytes_(std::move(bytes)), step_(step) {}
  Chunk read_some(char* buffer, std::size_t capacity) override {
    // Once everything is handed out, each further call reports the end again.
    if (at_ == bytes_.size()) return {Status::End, 0, {}};
    const std::size_t n = std::min({capacity, step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return {Status::Data, n, {}};
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Only for payloads within the limit, because the result is dereferenced without a check.
std::string frame(std::string_view payload) { return *encode_frame_checked(payload); }

TEST(FrameCodec, EncodesTheBigEndianLengthThenThePayload) {
  // The explicit lengths are needed because the literals contain NUL bytes, where a plain C string
  // would stop.
  EXPECT_EQ(frame(""), std::string("\0\0\0\0", 4));
  EXPECT_EQ(frame("{}"), std::string("\0\0\0\2{}", 6));
  // Three different length bytes, 01 02 03, would expose a wrong byte order.
  const std::string payload(0x010203, 'x');
  const std::string framed = frame(payload);
  EXPECT_EQ(framed.substr(0, 4), std::string("\0\x01\x02\x03", 4));
  EXPECT_EQ(framed.size(), payload.size() + 4);
}

TEST(FrameCodec, TheLimitIsInclusiveAndTheRefusalNamesBothNumbers) {
  const std::string at_limit(MAX_FRAME_BYTES, 'a');
  auto ok = encode_frame_checked(at_limit);
  ASSERT_TRUE(ok.has_value());
  // A step of 1 MiB keeps the 16 MiB payload to 16 reads.
  MemorySource source(*ok, 1 << 20);
  FrameRead read = read_frame(source);
  EXPECT_EQ(read.status, FrameRead::Status::Frame);
  EXPECT_EQ(read.payload.size(), MAX_FRAME_BYTES);

  auto refused = encode_frame_checked(std::string(MAX_FRAME_BYTES + 1, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "frame too large: 16777217 bytes > MAX_FRAME_BYTES (16777216)");
}

TEST(FrameReader, SortsEveryWayAStreamEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameRead::Status status;
    std::string text;
  };
  // "\0\0\0\5ab" announces five bytes and brings two, hence "early eof". The bytes 01 00 00 01
  // announce 16777217, one over the limit, and are refused although no payload follows. In the
  // non-UTF-8 case index 1 counts from the start of the payload, where the quote is byte 0.
  const std::vector<Case> cases = {
      {"nothing", "", FrameRead::Status::Eof, ""},
      {"two bytes of a prefix", std::string("\0\0", 2), FrameRead::Status::Eof, ""},
      {"part of a payload", std::string("\0\0\0\5ab", 6), FrameRead::Status::Io, "early eof"},
      {"length over the limit", std::string("\x01\0\0\x01", 4), FrameRead::Status::Malformed,
       "frame too large: 16777217 bytes > MAX_FRAME_BYTES (16777216)"},
      {"not UTF-8", frame("\"\xff\""), FrameRead::Status::Malformed,
       "non-utf8 frame: invalid utf-8 sequence of 1 bytes from index 1"},
      {"empty payload", frame(""), FrameRead::Status::Frame, ""},
  };
  for (const Case& c : cases) {
    MemorySource source(c.bytes);
    FrameRead read = read_frame(source);
    EXPECT_EQ(read.status, c.status) << c.name;
    EXPECT_EQ(read.payload, c.text) << c.name;
  }
}

TEST(FrameReader, ReadsFramesOneAfterAnother) {
  // One byte per read, with both frames in one stream: the second read succeeds only if the first
  // stopped exactly at the end of its frame. The third finds no prefix byte left and gives Eof.
  MemorySource source(frame("[1]") + frame("{\"a\":2}"), 1);
  EXPECT_EQ(read_frame(source).payload, "[1]");
  EXPECT_EQ(read_frame(source).payload, "{\"a\":2}");
  EXPECT_EQ(read_frame(source).status, FrameRead::Status::Eof);
}

}  // namespace
}  // namespace quillery::plugin_api::framing
