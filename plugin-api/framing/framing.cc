/*
 * Turns payloads into length-prefixed frames and back. Encoding checks the size limit and builds
 * prefix and payload in one buffer, which `write_all` can then push to a descriptor. Reading goes
 * through `fill` twice, first for the four length bytes and then for the payload, and translates
 * the way each pass stopped into a FrameRead status. The limit is checked on both sides, and in
 * reading it comes before the payload buffer is allocated.
 */
#include "plugin-api/framing/framing.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quillery::plugin_api::framing {

std::string FrameError::display() const {
  return fmt::format("frame too large: {} bytes > MAX_FRAME_BYTES ({})", length, limit);
}

tl::expected<std::string, FrameError> encode_frame_checked(std::string_view payload) {
  if (payload.size() > MAX_FRAME_BYTES) {
    return tl::unexpected(FrameError{FrameError::Kind::TooLarge, payload.size(), MAX_FRAME_BYTES});
  }
  // Nothing is lost in the cast, as the check above keeps the size at or below 2^24. A size of
  // 66051 (0x010203) gives the bytes 00 01 02 03.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame(payload.size() + 4, '\0');
  frame[0] = static_cast<char>((n >> 24) & 0xFF);
  frame[1] = static_cast<char>((n >> 16) & 0xFF);
  frame[2] = static_cast<char>((n >> 8) & 0xFF);
  frame[3] = static_cast<char>(n & 0xFF);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

ByteSource::Chunk FdByteSource::read_some(char* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0) return {ByteSource::Status::Data, static_cast<std::size_t>(n), {}};
    // A zero also answers a read of zero bytes, so `capacity` must be positive for this to mean
    // the end. `fill` asks only while bytes are missing.
    if (n == 0) return {ByteSource::Status::End, 0, {}};
    if (errno == EINTR) continue;
    return {ByteSource::Status::Failed, 0, std::strerror(errno)};
  }
}

namespace {

enum class Fill : std::uint8_t { Full, End, Failed, Stopped };

// Fills `size` bytes; `got` tells how many arrived before an early stop.
Fill fill(ByteSource& source, char* buffer, std::size_t size, std::size_t& got,
          std::string& error) {
  // Reset here so that `read_frame` can use one counter for both passes.
  got = 0;
  while (got < size) {
    // Asks for no more than what is missing, so the bytes of the next frame stay in the source.
    // With a `size` of 0 the source is not touched at all and the result is Full.
    ByteSource::Chunk chunk = source.read_some(buffer + got, size - got);
    switch (chunk.status) {
      case ByteSource::Status::Data:
        got += chunk.size;
        break;
      case ByteSource::Status::End:
        return Fill::End;
      case ByteSource::Status::Failed:
        error = std::move(chunk.error);
        return Fill::Failed;
      case ByteSource::Status::Stopped:
        return Fill::Stopped;
    }
  }
  return Fill::Full;
}

}  // namespace

// After an oversize length the payload is still unread in the source, so another call would take
// its first bytes for a length. After a payload that is not UTF-8 the whole frame has been
// consumed.
FrameRead read_frame(ByteSource& source) {
  unsigned char prefix[4];
  std::size_t got = 0;
  std::string error;
  switch (fill(source, reinterpret_cast<char*>(prefix), 4, got, error)) {
    case Fill::Full:
      break;
    case Fill::End:
      return {FrameRead::Status::Eof, {}};
    case Fill::Failed:
      return {FrameRead::Status::Io, std::move(error)};
    case Fill::Stopped:
      return {FrameRead::Status::Stopped, {}};
  }
  const std::uint64_t n = (std::uint64_t{prefix[0]} << 24) | (std::uint64_t{prefix[1]} << 16) |
                          (std::uint64_t{prefix[2]} << 8) | std::uint64_t{prefix[3]};
  if (n > MAX_FRAME_BYTES) {
    return {FrameRead::Status::Malformed,
            FrameError{FrameError::Kind::TooLarge, n, MAX_FRAME_BYTES}.display()};
  }
  std::string payload(static_cast<std::size_t>(n), '\0');
  switch (fill(source, payload.data(), payload.size(), got, error)) {
    case Fill::Full:
      break;
    case Fill::End:
      // The prefix promised these bytes, so an end here is a failure even if none of them arrived.
      return {FrameRead::Status::Io, "early eof"};
    case Fill::Failed:
      return {FrameRead::Status::Io, std::move(error)};
    case Fill::Stopped:
      return {FrameRead::Status::Stopped, {}};
  }
  if (auto fault = text::validate_utf8(payload)) {
    return {FrameRead::Status::Malformed, "non-utf8 frame: " + fault->message()};
  }
  return {FrameRead::Status::Frame, std::move(payload)};
}

std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // errno means something only after a negative result, so the sign is tested first. A failure
    // can come after part of the bytes has gone out, and the returned text does not say how many.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return "write accepted no bytes";
    return std::strerror(errno);
  }
  return {};
}

}  // namespace quillery::plugin_api::framing
