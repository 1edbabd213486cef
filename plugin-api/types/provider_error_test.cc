/*
 * Pins down the texts of provider errors: the display form, the JSON form in both directions, the
 * refusal messages and the place in an error chain. Expected texts are written out in full, so
 * wording, member order and the order of the listed kinds are all part of what is checked.
 */
#include "plugin-api/types/provider_error.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::plugin_api {
namespace {

using Kind = ProviderError::Kind;

// A text that is not JSON is recorded as a test failure and then read as a default json::Value, so
// the empty result is not dereferenced.
Result<ProviderError> read(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  ProviderError out;
  auto status = read_into(value ? *value : json::Value(), out);
  if (!status) return tl::unexpected(status.error());
  return out;
}

TEST(ProviderErrorTest, DisplayTexts) {
  // An empty message keeps its prefix with the trailing space, as in "forbidden: ", while Other
  // has no prefix and then displays as an empty text.
  const std::vector<std::pair<ProviderError, std::string>> cases = {
      {ProviderError::not_found("no results"), "not found: no results"},
      {ProviderError::rate_limited("slow down"), "rate limited: slow down"},
      {ProviderError::network_timeout("t"), "network timeout: t"},
      {ProviderError::forbidden(""), "forbidden: "},
      {ProviderError::parse_error("p"), "parse error: p"},
      {ProviderError::other("x"), "x"},
      {ProviderError::other(""), ""},
      {ProviderError::unsupported_id_kind("u"), "unsupported id kind: u"},
      {ProviderError::wrong_media_kind("w"), "wrong media kind: w"},
      {ProviderError::missing_episode_context("m"), "missing episode context: m"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(ProviderErrorTest, EveryKindRoundTripsWithKindFirst) {
  ASSERT_EQ(all_provider_error_kinds().size(), 9u);
  // Spelled out here instead of taken from to_string, so that a swapped row in the tables is
  // noticed. The order must match all_provider_error_kinds(), and the size check above stops the
  // test before an index could pass the end of the span.
  const std::vector<std::string> names = {
      "NotFound",          "RateLimited",    "NetworkTimeout",
      "Forbidden",         "ParseError",     "Other",
      "UnsupportedIdKind", "WrongMediaKind", "MissingEpisodeContext"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ProviderError error{all_provider_error_kinds()[i], "msg " + names[i]};
    EXPECT_EQ(to_string(error.kind), names[i]);
    const std::string text = json::write_compact(to_json(error));
    // For the first kind this expects {"kind":"NotFound","message":"msg NotFound"}.
    EXPECT_EQ(text, R"({"kind":")" + names[i] + R"(","message":"msg )" + names[i] + R"("})");
    EXPECT_EQ(read(text), error);
  }
}

TEST(ProviderErrorTest, HintMarkerStaysInTheMessage) {
  const ProviderError error =
      ProviderError::forbidden("OMDb API key is missing. Hint marker: omdb_key_missing configure");
  const std::string text = json::write_compact(to_json(error));
  // The marker has no JSON member of its own, so the message must come through with its end
  // unaltered.
  EXPECT_EQ(
      text,
      R"({"kind":"Forbidden","message":"OMDb API key is missing. Hint marker: omdb_key_missing configure"})");
  EXPECT_EQ(read(text), error);
}

TEST(ProviderErrorTest, ReadsEitherOrderAndIgnoresOtherKeys) {
  EXPECT_EQ(read(R"({"message":"no results","kind":"NotFound"})"),
            ProviderError::not_found("no results"));
  EXPECT_EQ(read(R"({"kind":"Other","message":"","code":-32001})"), ProviderError::other(""));
}

TEST(ProviderErrorTest, ReadFailures) {
  const std::string listed =
      "expected one of `NotFound`, `RateLimited`, `NetworkTimeout`, `Forbidden`, `ParseError`, "
      "`Other`, `UnsupportedIdKind`, `WrongMediaKind`, `MissingEpisodeContext`";
  // Rows with two faults fix which one is reported: {"message":5} complains of the missing kind,
  // and an unknown kind wins over a message that is not a string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"NotFound"})", "missing field `message`"},
      {R"({"message":"x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"message":5})", "missing field `kind`"},
      {R"({"kind":"notfound","message":"x"})", "unknown variant `notfound`, " + listed},
      {R"({"kind":"notfound","message":5})", "unknown variant `notfound`, " + listed},
      {R"({"kind":"NotFound","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"NotFound","message":null})", "invalid type: null, expected a string"},
      {R"({"kind":1,"message":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"("not found")",
       "invalid type: string \"not found\", expected adjacently tagged enum ProviderError"},
      {R"(["NotFound","x"])",
       "invalid type: sequence, expected adjacently tagged enum ProviderError"},
  };
  for (const auto& [text, message] : cases) {
    auto result = read(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), message) << text;
  }
}

TEST(ProviderErrorTest, RepeatedKeyKeepsTheLastValue) {
  // The later kind wins, and the message standing between the two is kept.
  const std::string text = R"({"kind":"NotFound","message":"a","kind":"Other"})";
  EXPECT_EQ(read(text), ProviderError::other("a"));
}

TEST(ProviderErrorTest, BecomesTheInnermostLinkOfAnErrorChain) {
  // After add_context, message() returns the added phrase while root() still gives the provider's
  // display text; chain() joins them from the outermost inwards.
  Error error = to_error(ProviderError::parse_error("bad xml"));
  error.add_context("plugin make_nfo for `acme` failed during replace");
  EXPECT_EQ(error.message(), "plugin make_nfo for `acme` failed during replace");
  EXPECT_EQ(error.root(), "parse error: bad xml");
  EXPECT_EQ(error.chain(),
            "plugin make_nfo for `acme` failed during replace: parse error: bad xml");
}

}  // namespace
}  // namespace quillery::plugin_api
