// The plugin wire reader on an arbitrary stream, and the classification of
// every message read from it.
//
// Properties: nothing crashes; the frames (and the way the stream ends) are
// the same whether the stream arrives in one piece, one byte at a time or in
// uneven chunks, and the same as a decoder written here from the frame
// format; every payload that parses is classified as the JSON-RPC rules say
// (checked against a classifier written here, bit for bit).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "plugin-api/framing/framing.h"
#include "plugin-api/protocol/protocol.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

namespace framing = plugin_api::framing;
namespace protocol = plugin_api::protocol;

// Hands out the stream in chunks whose sizes come from `sizes` (cycled; 0
// means as much as the reader asks for), then its end.
class ChunkedSource final : public framing::ByteSource {
 public:
  ChunkedSource(std::string_view stream, std::vector<std::size_t> sizes)
      : stream_(stream), sizes_(std::move(sizes)) {}

  Chunk read_some(char* buffer, std::size_t capacity) override {
    if (pos_ >= stream_.size()) return Chunk{Status::End, 0, {}};
    std::size_t n = sizes_.empty() ? 0 : sizes_[turn_++ % sizes_.size()];
    if (n == 0 || n > capacity) n = capacity;
    n = std::min(n, stream_.size() - pos_);
    std::memcpy(buffer, stream_.data() + pos_, n);
    pos_ += n;
    return Chunk{Status::Data, n, {}};
  }

 private:
  std::string_view stream_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

struct Read {
  framing::FrameRead::Status status;
  std::string payload;
  bool operator==(const Read&) const = default;
};

// Every read until the stream ends one way or another.
std::vector<Read> read_all(framing::ByteSource& source) {
  std::vector<Read> out;
  while (true) {
    framing::FrameRead r = framing::read_frame(source);
    out.push_back(Read{r.status, std::move(r.payload)});
    if (out.back().status != framing::FrameRead::Status::Frame) return out;
  }
}

// The frame format, decoded independently: 4 bytes of big-endian length,
// then that many bytes of UTF-8.
std::vector<Read> decode(std::string_view stream) {
  using S = framing::FrameRead::Status;
  std::vector<Read> out;
  while (true) {
    if (stream.size() < 4) {
      out.push_back({S::Eof, {}});
      return out;
    }
    std::uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(stream[i]);
    stream.remove_prefix(4);
    if (n > framing::MAX_FRAME_BYTES) {
      out.push_back({S::Malformed, {}});
      return out;
    }
    if (stream.size() < n) {
      out.push_back({S::Io, "early eof"});
      return out;
    }
    const std::string_view payload = stream.substr(0, n);
    stream.remove_prefix(n);
    if (!text::is_valid_utf8(payload)) {
      out.push_back({S::Malformed, {}});
      return out;
    }
    out.push_back({S::Frame, std::string(payload)});
  }
}

// The texts of a Malformed end are the reader's to choose; the kinds and
// every payload must agree.
bool same_reads(const std::vector<Read>& a, const std::vector<Read>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].status != b[i].status) return false;
    if (a[i].status != framing::FrameRead::Status::Malformed && a[i].payload != b[i].payload) {
      return false;
    }
  }
  return true;
}

bool bit_equal(const json::Value& a, const json::Value& b) {
  return json::write_compact(a) == json::write_compact(b) && a.type() == b.type();
}

// The classification rules, written from the protocol.
void check_classification(const json::Value& message) {
  json::Value moved = message;
  const protocol::Incoming got = protocol::classify(moved);

  std::optional<std::uint64_t> id;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) {
      if (it->is_number_unsigned()) id = it->get<std::uint64_t>();
      if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
        id = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  const bool has = [&] { return message.is_object(); }();
  auto member = [&](const char* key) -> const json::Value* {
    if (!has) return nullptr;
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const json::Value* result = member("result");
  const json::Value* error = member("error");
  const json::Value* method = member("method");
  const json::Value* params = member("params");
  const std::string method_name = method && method->is_string() ? method->get<std::string>() : "<missing>";
  const json::Value params_value = params ? *params : json::Value(nullptr);

  if (id && (result || error)) {
    const auto* reply = std::get_if<protocol::ReplyMessage>(&got);
    FUZZ_CHECK(reply != nullptr, "a reply is not classified as one");
    FUZZ_CHECK(reply->id == *id, "a reply carries another id");
    if (result) {
      FUZZ_CHECK(reply->outcome.has_value() && bit_equal(*reply->outcome, *result),
                 "a reply's result is not the \"result\" member (it wins over \"error\")");
      return;
    }
    FUZZ_CHECK(!reply->outcome.has_value(), "a failed reply is taken as a success");
    const protocol::RpcError& e = reply->outcome.error();
    bool readable = error->is_object();
    std::int64_t code = 0;
    if (readable) {
      auto c = error->find("code");
      auto m = error->find("message");
      readable = c != error->end() && m != error->end() && m->is_string() && c->is_number_integer();
      if (readable && c->is_number_unsigned()) {
        readable = c->get<std::uint64_t>() <= 2147483647u;
        if (readable) code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      } else if (readable) {
        code = c->get<std::int64_t>();
        readable = code >= -2147483648LL && code <= 2147483647LL;
      }
    }
    if (readable) {
      FUZZ_CHECK(e.code == code && e.message == error->at("message").get<std::string>(),
                 "an error object reads as another code or message");
      auto d = error->find("data");
      const bool has_data = d != error->end() && !d->is_null();
      FUZZ_CHECK(e.data.has_value() == has_data && (!has_data || bit_equal(*e.data, *d)),
                 "an error object's data is not its \"data\" member");
    } else {
      FUZZ_CHECK(e.code == protocol::kInternalError &&
                     e.message == "malformed error object: " + json::write_compact(*error),
                 "a malformed error object is not -32603 with its text");
    }
    return;
  }
  if (id && method) {
    const auto* request = std::get_if<protocol::RequestMessage>(&got);
    FUZZ_CHECK(request != nullptr, "a request is not classified as one");
    FUZZ_CHECK(request->id == *id && request->method == method_name &&
                   bit_equal(request->params, params_value),
               "a request carries another id, method or params");
    return;
  }
  if (!id && method) {
    const auto* note = std::get_if<protocol::NotificationMessage>(&got);
    FUZZ_CHECK(note != nullptr, "a notification is not classified as one");
    FUZZ_CHECK(note->method == method_name && bit_equal(note->params, params_value),
               "a notification carries another method or params");
    return;
  }
  FUZZ_CHECK(std::holds_alternative<protocol::Unrecognized>(got),
             "a message without a usable id or method is not unrecognized");
  FUZZ_CHECK(bit_equal(moved, message), "an unrecognized message is not left whole");
}

// The stream from the input. A payload length between 64 KiB and the limit
// makes the reader allocate and fill that much, which slows the fuzzer down
// a hundredfold; unless the first byte is 0xFF, such lengths keep only their
// low 16 bits. Lengths over the limit (refused before any allocation) stay.
std::string stream_of(std::string_view input) {
  std::string stream(input);
  if (!stream.empty() && static_cast<unsigned char>(stream[0]) == 0xFF) return stream;
  std::size_t at = 0;
  while (at + 4 <= stream.size()) {
    std::uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(stream[at + i]);
    if (n > framing::MAX_FRAME_BYTES) break;
    if (n > 0xFFFF) {
      stream[at] = stream[at + 1] = '\0';
      n &= 0xFFFF;
    }
    at += 4 + n;
  }
  return stream;
}

}  // namespace
}  // namespace quillery::fuzz

// Input: the stream (see stream_of). The uneven chunk sizes come from its
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery;
  using namespace quillery::fuzz;
  const std::string owned = stream_of(as_text(data, size));
  const std::string_view stream = owned;

  ChunkedSource whole(stream, {});
  const std::vector<Read> reads = read_all(whole);
  ChunkedSource bytes(stream, {1});
  FUZZ_CHECK(read_all(bytes) == reads, "a stream read byte by byte gives other frames");
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) sizes.push_back(data[i] % 7);
  ChunkedSource uneven(stream, sizes);
  FUZZ_CHECK(read_all(uneven) == reads, "a stream read in uneven chunks gives other frames");
  FUZZ_CHECK(same_reads(reads, decode(stream)), "the frames differ from the frame format's");

  for (const Read& r : reads) {
    if (r.status != plugin_api::framing::FrameRead::Status::Frame) break;
    if (auto message = plugin_api::protocol::parse_payload(r.payload)) {
      check_classification(*message);
    }
  }
  return 0;
}
