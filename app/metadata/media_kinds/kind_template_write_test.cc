/*
 * Runs the set and get commands against one temporary settings folder and checks the replies, the
 * settings read back from that folder and the resolved templates. The fixture registers both
 * commands on one application, so get shows what set has stored. Entries the set command would
 * refuse are written through the store directly.
 */
#include "app/metadata/media_kinds/kind_template_write.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/media_kinds/kind_template_read.h"
#include "app/core/settings/settings_store.h"

namespace quillery::media_kinds {
namespace testing = commands::testing;
namespace {

using testing::HeadlessApp;

class KindTemplateWrite : public ::testing::Test {
 protected:
  KindTemplateWrite() : dir(testing::make_temp_dir("kind-template-write")), app(dir) {
    store = std::make_shared<settings::SettingsStore>(dir);
    app.manage(store);
    register_kind_template_read(registry);
    register_kind_template_write(registry);
  }
  // An error comes back as a JSON string, so the expected refusals below have quotes inside the
  // raw literal.
  std::string set(const char* kind, json::Value templates) {
    return json::write_compact(
        testing::call_command(app, registry, "set_plugin_kind_filename_template",
                              json::Value{{"kindId", kind}, {"settings", std::move(templates)}}));
  }
  std::string get(const char* kind) {
    return json::write_compact(testing::call_command(
        app, registry, "get_plugin_kind_filename_template", json::Value{{"kindId", kind}}));
  }
  // Must stay declared before app: members are initialised in declaration order, and app and the
  // store are both built from this path.
  std::filesystem::path dir;
  HeadlessApp app;
  std::shared_ptr<settings::SettingsStore> store;
  commands::Registry registry;
};

TEST_F(KindTemplateWrite, RoundTripTrimsAndBlankRemoves) {
  EXPECT_EQ(set(" comic ", json::Value{{"folder_template", " {maker} "},
                                       {"basename_template", "{title} [{id}] "}}),
            R"({"folder_template":"{maker}","basename_template":"{title} [{id}]"})");
  EXPECT_EQ(get("comic"), R"({"folder_template":"{maker}","basename_template":"{title} [{id}]"})");
  auto resolved = resolved_plugin_kind_filename_templates(app);
  ASSERT_TRUE(resolved);
  // The lookup by "comic" succeeds only if the id " comic " was trimmed before it became the key.
  EXPECT_EQ(resolved->at("comic").basename_template, "{title} [{id}]");

  // A missing key reads as empty: blank settings remove the entry.
  EXPECT_EQ(set("comic", json::Value{{"folder_template", "  "}}),
            R"({"folder_template":"","basename_template":""})");
  // Reads the folder again instead of asking the store, which shows that the entry itself is gone
  // and not merely blanked.
  EXPECT_TRUE(settings::load_settings(dir)->plugin_kind_filename_templates.empty());
}

TEST_F(KindTemplateWrite, RefusalsStoreNothing) {
  EXPECT_EQ(set("  ", json::Value{{"basename_template", "{id}"}}),
            R"("error: kind_id must not be empty")");
  // The template is well formed but has no {id} in either part, so normalising fails before the
  // store is touched.
  EXPECT_EQ(set("comic", json::Value{{"basename_template", "{title}"}}),
            R"("error: Plugin filename template must include {id} in the folder or filename")");
  EXPECT_TRUE(settings::load_settings(dir)->plugin_kind_filename_templates.empty());

  // The kind and the template are valid here, so the handler gets as far as asking for the store,
  // and that is the check that fails.
  HeadlessApp no_store(dir);
  EXPECT_EQ(json::write_compact(testing::call_command(
                no_store, registry, "set_plugin_kind_filename_template",
                json::Value{{"kindId", "comic"},
                            {"settings", json::Value{{"basename_template", "{id}"}}}})),
            R"("error: settings unavailable: app data dir was not resolved at startup")");
  // The function hands on the bare message; the "error: " prefix appears only in command replies.
  EXPECT_EQ(resolved_plugin_kind_filename_templates(no_store).error().message(),
            "settings unavailable: app data dir was not resolved at startup");
}

TEST_F(KindTemplateWrite, OneBadStoredEntryFailsTheWholeRead) {
  // Written past the set command, as a hand edit would be: normalising would have refused b_bad
  // and removed c_blank.
  ASSERT_TRUE(store->modify([](settings::Settings& s) {
    s.plugin_kind_filename_templates["a_good"] = {"", "{id}"};
    s.plugin_kind_filename_templates["b_bad"] = {"", "{title"};
    s.plugin_kind_filename_templates["c_blank"] = {" ", ""};
  }));
  // The valid a_good entry does not help: one unclosed token gives an error in place of the whole
  // map.
  auto resolved = resolved_plugin_kind_filename_templates(app);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "Plugin filename template contains an unclosed token");
  // The get command shows the stored text as it is, so the user can mend it.
  EXPECT_EQ(get("b_bad"), R"({"folder_template":"","basename_template":"{title"})");

  ASSERT_TRUE(store->modify(
      [](settings::Settings& s) { s.plugin_kind_filename_templates.erase("b_bad"); }));
  // No restart or reset is needed after the repair, since each call loads the settings afresh.
  resolved = resolved_plugin_kind_filename_templates(app);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->size(), 1u);  // the blank entry is left out
}

}  // namespace
}  // namespace quillery::media_kinds
