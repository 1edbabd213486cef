/*
 * Table tests for the texts and conversions of connection errors. One table pairs each kind of
 * failure with its message and its ProviderError, the other pairs durations with their short form.
 */
#include "plugin-api/provider/connection_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::plugin_api::provider {
namespace {

using std::chrono::milliseconds;

TEST(ConnectionErrorTest, DisplayAndProviderError) {
  struct Case {
    ConnectionError error;
    std::string text;
    ProviderError converted;
  };
  // Only the time-out converts without the "plugin connection: " prefix, so its text and its error
  // message are the same.
  const std::vector<Case> cases = {
      {ConnectionError::spawn("/p/bin: No such file or directory"),
       "plugin spawn failed: /p/bin: No such file or directory",
       ProviderError::other(
           "plugin connection: plugin spawn failed: /p/bin: No such file or directory")},
      {ConnectionError::closed(), "plugin connection closed before response arrived",
       ProviderError::other("plugin connection: plugin connection closed before response arrived")},
      {ConnectionError::frame_too_large("frame of 20000000 bytes exceeds 16777216"),
       "frame too large: frame of 20000000 bytes exceeds 16777216",
       ProviderError::other(
           "plugin connection: frame too large: frame of 20000000 bytes exceeds 16777216")},
      {ConnectionError::timed_out(milliseconds(30000)), "plugin did not respond within 30s",
       ProviderError::network_timeout("plugin did not respond within 30s")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // The streamed text tells which row failed, since all rows run through this one line.
    EXPECT_EQ(to_provider_error(c.error), c.converted) << c.text;
  }
}

TEST(ConnectionErrorTest, DurationTexts) {
  // Covers each branch: 0 counts as whole seconds and not as "0ms", 1500 and 1250 lose two zeros
  // and one, and 61001 loses none.
  const std::vector<std::pair<long, std::string>> cases = {
      {5000, "5s"}, {0, "0s"}, {250, "250ms"}, {1500, "1.5s"}, {1250, "1.25s"}, {61001, "61.001s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(milliseconds(ms)), text);
}

}  // namespace
}  // namespace quillery::plugin_api::provider
