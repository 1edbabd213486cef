// The plugin wire's frames: a 4-byte big-endian payload length, then that
// many bytes of one JSON value in UTF-8. The encoder refuses payloads over the
// limit; the reader reads one frame at a time from any byte source and sorts
// the ways a stream can end. Used by the host and by plugins written in C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quillery::plugin_api::framing {

// The largest payload in either direction (16 MiB); the 4 length bytes are
// not counted.
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16'777'216;

struct FrameError {
  enum class Kind : std::uint8_t { TooLarge };
  Kind kind = Kind::TooLarge;
  std::uint64_t length = 0;
  std::uint64_t limit = MAX_FRAME_BYTES;

  // "frame too large: {length} bytes > MAX_FRAME_BYTES ({limit})"
  std::string display() const;
  bool operator==(const FrameError&) const = default;
};

// The length prefix and the payload in one new buffer, or TooLarge (nothing
// allocated) for a payload over MAX_FRAME_BYTES.
[[nodiscard]] tl::expected<std::string, FrameError> encode_frame_checked(std::string_view payload);

// Where frames are read from.
class ByteSource {
 public:
  enum class Status : std::uint8_t { Data, End, Failed, Stopped };
  struct Chunk {
    Status status = Status::End;
    std::size_t size = 0;  // bytes placed in the buffer (Data)
    std::string error;     // Failed: the system's text
  };
  virtual ~ByteSource() = default;
  // Reads at least one and at most `capacity` bytes, or reports the end of
  // the stream, a failure, or that the reader was asked to stop.
  virtual Chunk read_some(char* buffer, std::size_t capacity) = 0;
};

// A blocking source over a file descriptor (retries EINTR).
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  Chunk read_some(char* buffer, std::size_t capacity) override;

 private:
  int fd_;
};

struct FrameRead {
  enum class Status : std::uint8_t {
    Frame,      // payload: one frame's bytes, valid UTF-8
    Eof,        // the stream ended before (or inside) a length prefix
    Io,         // text: a read failure, or "early eof" inside a payload
    Malformed,  // text: an oversize length or a payload that is not UTF-8
    Stopped,    // the source was asked to stop
  };
  Status status = Status::Eof;
  std::string payload;  // Frame: the payload; Io, Malformed: the reason
};

// Reads one frame. The payload buffer is reserved at the announced length
// (at most MAX_FRAME_BYTES) before it is filled.
FrameRead read_frame(ByteSource& source);

// Writes every byte to `fd` (retries EINTR and short writes). A write that
// accepts nothing counts as a failure. Returns the failure's text or "".
std::string write_all(int fd, std::string_view bytes);

}  // namespace quillery::plugin_api::framing
