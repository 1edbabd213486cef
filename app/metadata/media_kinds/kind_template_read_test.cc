/*
 * Stores one entry through a settings store, then calls the registered command by name and
 * compares the replies for a stored kind, an unknown kind, a missing argument and an application
 * without a store.
 */
#include "app/metadata/media_kinds/kind_template_read.h"

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/core/settings/settings_store.h"

namespace quillery::media_kinds {
namespace testing = commands::testing;
namespace {

using testing::HeadlessApp;

TEST(KindTemplateRead, StoredEntryForTheTrimmedKindElseBothEmpty) {
  const auto dir = testing::make_temp_dir("kind-template-read");
  HeadlessApp app(dir);
  auto store = std::make_shared<settings::SettingsStore>(dir);
  app.manage(store);
  // The entry is written straight into the settings, so only the read command has to be
  // registered.
  ASSERT_TRUE(store->modify([](settings::Settings& s) {
    s.plugin_kind_filename_templates["anime"] = {"{series}", "{series} - {episode}"};
  }));
  commands::Registry registry;
  register_kind_template_read(registry);

  auto args = [](const char* kind) { return json::Value{{"kindId", kind}}; };
  EXPECT_EQ(json::write_compact(testing::call_command(
                app, registry, "get_plugin_kind_filename_template", args("  anime "))),
            R"({"folder_template":"{series}","basename_template":"{series} - {episode}"})");
  EXPECT_EQ(json::write_compact(testing::call_command(
                app, registry, "get_plugin_kind_filename_template", args("manga"))),
            R"({"folder_template":"","basename_template":""})");
  // An error reply is itself a string and is compared directly; write_compact would put JSON
  // quotes around it.
  EXPECT_EQ(testing::call_command(app, registry, "get_plugin_kind_filename_template",
                                  json::Value::object()),
            "error: invalid args `kindId` for command `get_plugin_kind_filename_template`: "
            "command get_plugin_kind_filename_template missing required key kindId");

  // This application uses the same folder, where the anime entry is stored, so the error comes
  // from the unmanaged store and not from missing data.
  HeadlessApp no_store(dir);
  EXPECT_EQ(
      testing::call_command(no_store, registry, "get_plugin_kind_filename_template", args("anime")),
      "error: settings unavailable: app data dir was not resolved at startup");
}

}  // namespace
}  // namespace quillery::media_kinds
