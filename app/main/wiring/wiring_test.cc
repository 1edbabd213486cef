/*
 * Runs the real hooks and the full command registration against a headless app, to check that the
 * two fit together. Each test has its own app and registry, and runs the set-up first so that the
 * shared state exists before it is looked up or a command is called.
 */
#include "app/main/wiring/wiring.h"

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/local_images.h"

namespace quillery::wiring {
namespace {

// The set-up with the wiring's collaborators shares the registries that the
// provider and media-kind commands answer from.
TEST(Wiring, SetUpSharesTheProviderAndMediaKindRegistries) {
  commands::testing::HeadlessApp app;
  setup::setup_app(app, setup_collaborators());
  commands::Registry registry;
  register_all_commands(registry);

  auto providers = commands::testing::call_command(app, registry, "list_providers");
  ASSERT_TRUE(providers.is_array()) << providers.dump();
  std::vector<std::string> ids;
  for (const auto& row : providers) ids.push_back(row["id"]);
  // Compares the whole list, so a changed order or an extra built-in provider fails here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"tmdb", "omdb", "tvmaze"}));

  auto kinds = commands::testing::call_command(app, registry, "list_media_kinds");
  ASSERT_TRUE(kinds.is_array()) << kinds.dump();
  // Stops the test on a wrong size, because the next lines index both rows.
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0]["id"], "movie");
  EXPECT_EQ(kinds[1]["id"], "tv_episode");

  EXPECT_EQ(commands::testing::call_command(app, registry, "set_media_kind_default_provider",
                                            {{"kindId", "movie"}, {"providerId", "omdb"}}),
            "omdb");
  // Reads the choice back through a second command, which shows that it was kept and not merely
  // echoed by the setter.
  EXPECT_EQ(commands::testing::call_command(app, registry, "get_media_kind_default_provider",
                                            {{"kindId", "movie"}}),
            "omdb");
}

// The set-up shares the local image allow-list, and the library's commands
// are registered.
TEST(Wiring, SetUpSharesTheImageAllowListAndTheLibraryCommandsAreRegistered) {
  commands::testing::HeadlessApp app;
  setup::setup_app(app, setup_collaborators());
  EXPECT_NE(app.try_state<local_image::LocalImageAccess>(), nullptr);
  commands::Registry registry;
  register_all_commands(registry);
  EXPECT_NE(registry.find("scan_folder"), nullptr);
  EXPECT_NE(registry.find("check_sidecar_presence"), nullptr);
}

}  // namespace
}  // namespace quillery::wiring
