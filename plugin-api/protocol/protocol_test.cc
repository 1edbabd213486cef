/*
 * Pins the exact texts the host writes to plugins and the way it sorts what plugins send. Writer
 * tests compare whole strings, so key order and left-out members count. Classifier tests parse a
 * text, pass it to classify and look at the variant that comes back, first by index and then by
 * content.
 */
#include "plugin-api/protocol/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::plugin_api::protocol {
namespace {

// Dereferences the result unchecked, so it must be given valid JSON; texts meant to be refused go
// to parse_payload directly.
json::Value parse(const std::string& text) { return *parse_payload(text); }

// The params are given as query, kind_id and come out as kind_id, query: sorting reaches nested
// objects too.
TEST(WireMessages, RequestKeysGoOutInByteOrder) {
  EXPECT_EQ(
      write_request(12, "search", parse(R"({"query":"x","kind_id":"movie"})")),
      R"({"id":12,"jsonrpc":"2.0","method":"search","params":{"kind_id":"movie","query":"x"}})");
}

// Inside result, b and a come out sorted, while the outer keys stay in the order jsonrpc, id,
// result, which is not alphabetical.
TEST(WireMessages, ResponsesKeepTheirRecordOrderAndLeaveOutAbsentData) {
  EXPECT_EQ(write_response(Response::success(4, parse(R"({"b":1,"a":2})"))),
            R"({"jsonrpc":"2.0","id":4,"result":{"a":2,"b":1}})");
  EXPECT_EQ(write_response(Response::failure(5, RpcError{-32601, "method not found: x", {}})),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: x"}})");
  EXPECT_EQ(write_response(Response::failure(std::nullopt, RpcError{1, "m", parse("[1]")})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m","data":[1]}})");
}

TEST(WireMessages, ParsingRefusesDeepNestingLikeAnyBadText) {
  EXPECT_FALSE(parse_payload("").has_value());
  EXPECT_FALSE(parse_payload("{nope").has_value());
  // The brackets balance, so depth is the sole reason for refusal. With the 100-level text below
  // accepted, the bound lies somewhere from 100 up to below 100000.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto refused = parse_payload(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("recursion limit exceeded"), std::string::npos);
  EXPECT_TRUE(parse_payload(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(Classifier, SortsMessagesByIdResultErrorAndMethod) {
  struct Case {
    const char* text;
    std::size_t kind;  // index into Incoming
  };
  // Indexes follow the variant's order: 0 reply, 1 request, 2 notification, 3 unrecognized. An
  // unusable id counts as none, so "id":null with a method is a notification, while "id":"7" with
  // a result has nothing left to make it a message. The last id is the largest 64-bit unsigned
  // value.
  const std::vector<Case> cases = {
      {R"({"id":7,"result":null,"error":{"code":1,"message":"m"}})", 0},
      {R"({"id":"7","result":1})", 3},
      {R"({"id":-1,"result":1})", 3},
      {R"({"id":1.5,"result":1})", 3},
      {R"({"id":null,"method":"host.log"})", 2},
      {R"({"method":"host.log","params":{}})", 2},
      {R"({"id":4,"method":"host.log","params":{}})", 1},
      {R"({"id":4})", 3},
      {R"([1,2])", 3},
      {R"({"id":18446744073709551615,"result":1})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(parse(c.text)).index(), c.kind) << c.text;
  }
}

TEST(Classifier, ResultWinsOverErrorAndMalformedErrorsBecomeInternalErrors) {
  // The empty error object would be malformed on its own; beside a result it is not even read.
  auto seven = std::get<ReplyMessage>(classify(parse(R"({"id":7,"result":null,"error":{}})")));
  EXPECT_EQ(seven.id, 7u);
  ASSERT_TRUE(seven.outcome.has_value());
  EXPECT_TRUE(seven.outcome->is_null());

  // Four ways to be malformed: a code beyond 32 bits, a fractional code, no code, and an error
  // that is not an object.
  for (const char* text : {R"({"id":3,"error":{"code":99999999999,"message":"x"}})",
                           R"({"id":3,"error":{"code":1.5,"message":"x"}})",
                           R"({"id":3,"error":{"message":"x"}})", R"({"id":3,"error":"x"})"}) {
    auto reply = std::get<ReplyMessage>(classify(parse(text)));
    ASSERT_FALSE(reply.outcome.has_value()) << text;
    EXPECT_EQ(reply.outcome.error().code, kInternalError) << text;
    // Parsed afresh, because classify may move members out of the value it is given.
    const std::string member = json::write_compact(parse(text)["error"]);
    EXPECT_EQ(reply.outcome.error().message, "malformed error object: " + member);
  }

  // "data":null reads as absent and the unknown key x is ignored, so the error equals one built
  // without data.
  auto good = std::get<ReplyMessage>(
      classify(parse(R"({"id":2,"error":{"code":-32001,"message":"gone","data":null,"x":1}})")));
  EXPECT_EQ(good.outcome.error(), (RpcError{-32001, "gone", std::nullopt}));
}

TEST(Classifier, MethodNamesAndParams) {
  // A method of the wrong type still makes a request, with a placeholder name, so its id is kept
  // for a reply.
  auto request = std::get<RequestMessage>(classify(parse(R"({"id":5,"method":42})")));
  EXPECT_EQ(request.method, "<missing>");
  EXPECT_TRUE(request.params.is_null());
  auto note =
      std::get<NotificationMessage>(classify(parse(R"({"method":"host.log","params":{"a":1}})")));
  EXPECT_EQ(note.method, "host.log");
  EXPECT_EQ(note.params, parse(R"({"a":1})"));
}

}  // namespace
}  // namespace quillery::plugin_api::protocol
