/*
 * Checks version parsing on good and malformed texts, then builds the whole context on the
 * large-stack thread and inspects both the stack size and the result.
 */
#include "app/shell/app_context.h"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

namespace quillery::shell {
namespace {

TEST(AppContext, VersionParsing) {
  auto v = parse_semver("1.0.4");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 4u);
  for (const char* bad : {"", "1", "1.0", "1.0.", "1.0.4.5", "01.0.4", "1.-1.4", "1.0.4-rc", "a.b.c", "1..4"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(AppContext, BuildsOnAThreadWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  // Starts as an error so that a function that never ran, or left early at a failed assertion,
  // cannot pass for a built context.
  Result<AppContext> built = make_error("not run");
  auto started = run_on_thread_with_stack("app-context", kContextThreadStack, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    built = build_app_context();
  });
  ASSERT_TRUE(started);
  EXPECT_GE(stack, kContextThreadStack);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->window.title, "Quillery");
  EXPECT_EQ(built->window.page, "index.html");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(built->script_hash.rfind("'sha256-", 0), 0u);
}

}  // namespace
}  // namespace quillery::shell
