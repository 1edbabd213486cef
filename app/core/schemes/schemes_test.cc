#include "app/core/schemes/schemes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "app/core/commands/testing/headless_app.h"

namespace quillery::schemes {
namespace {

// Each row: what the handler does; the request is answered exactly once.
TEST(SchemeDispatch, AThrowingHandlerStillAnswersOnce) {
  struct Row {
    const char* what;
    SchemeHandler handler;
    int status;
  };
  const std::vector<Row> rows = {
      {"throws a std exception",
       [](commands::AppHandle&, std::string, SchemeResponder) { throw std::runtime_error("boom"); },
       500},
      {"throws something else", [](commands::AppHandle&, std::string, SchemeResponder) { throw 7; },
       500},
      {"answers, then throws",
       [](commands::AppHandle&, std::string, SchemeResponder respond) {
         SchemeResponse r;
         r.status = 200;
         respond(r);
         throw std::runtime_error("late");
       },
       200},
      {"answers twice",
       [](commands::AppHandle&, std::string, SchemeResponder respond) {
         SchemeResponse r;
         r.status = 204;
         respond(r);
         respond(r);
       },
       204},
  };
  commands::testing::HeadlessApp app;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(set_scheme_handler(kLocalImageScheme, row.handler));
    std::vector<int> answers;
    dispatch_scheme_request(kLocalImageScheme, app, "localimg://localhost/?p=x",
                            [&](SchemeResponse r) { answers.push_back(r.status); });
    EXPECT_EQ(answers, std::vector<int>{row.status});
  }
  ASSERT_TRUE(set_scheme_handler(kLocalImageScheme, nullptr));
}

}  // namespace
}  // namespace quillery::schemes
