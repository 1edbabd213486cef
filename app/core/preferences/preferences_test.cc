#include "app/core/preferences/preferences.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/core/settings/settings.h"
#include "app/core/settings/settings_store.h"

namespace quillery::preferences {
namespace {

namespace stdfs = std::filesystem;
using commands::testing::HeadlessApp;
using commands::testing::UnavailableDataDir;
using ::testing::HasSubstr;

const json::Value kNoArgs = json::Value::object();

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const stdfs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Real folders, files and symlinks under one temporary folder (spelled in
// resolved form, so expectations compare with canonical paths).
class Tree {
 public:
  Tree() : root_(stdfs::canonical(commands::testing::make_temp_dir("quillery-prefs"))) {}
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  stdfs::path dir(const std::string& rel) const {
    stdfs::create_directories(root_ / rel);
    return root_ / rel;
  }
  stdfs::path file(const std::string& rel) const {
    stdfs::create_directories((root_ / rel).parent_path());
    write_text(root_ / rel, "x");
    return root_ / rel;
  }
  stdfs::path link(const std::string& rel, const stdfs::path& target) const {
    stdfs::create_directories((root_ / rel).parent_path());
    stdfs::create_symlink(target, root_ / rel);
    return root_ / rel;
  }
  stdfs::path at(const std::string& rel) const { return root_ / rel; }

 private:
  stdfs::path root_;
};

class PreferenceCommands : public ::testing::Test {
 protected:
  PreferenceCommands() {
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    register_preference_commands(registry_);
  }

  // The reply value, or the error text prefixed with "error: ".
  json::OrderedValue call(std::string_view name, const json::Value& args = kNoArgs) {
    return call_on(app_, name, args);
  }

  json::OrderedValue call_on(HeadlessApp& app, std::string_view name, const json::Value& args) {
    return commands::testing::call_command(app, registry_, name, args);
  }

  settings::Settings stored() { return commands::testing::stored_settings(app_); }

  stdfs::path settings_file() const { return app_.data_dir() / "settings.json"; }

  static json::OrderedValue strings(std::initializer_list<std::string> items) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const auto& item : items) out.push_back(item);
    return out;
  }

  HeadlessApp app_;
  commands::Registry registry_;
  Tree tree_;
};

TEST_F(PreferenceCommands, DefaultsWithoutSettingsFileAndFirstChangeCreatesIt) {
  EXPECT_EQ(call("list_media_folders"), json::OrderedValue::object());
  EXPECT_EQ(call("list_tab_ui_state"), json::OrderedValue::object());
  EXPECT_EQ(call("list_fast_undo_paths"), json::OrderedValue::array());
  EXPECT_EQ(call("get_skip_apply_confirm"), false);
  EXPECT_EQ(call("get_ui_language"), "en");
  EXPECT_FALSE(stdfs::exists(settings_file()));

  EXPECT_EQ(call("set_skip_apply_confirm", {{"value", true}}), nullptr);
  EXPECT_TRUE(stdfs::exists(settings_file()));
  EXPECT_EQ(call("get_skip_apply_confirm"), true);
  EXPECT_EQ(call("set_skip_apply_confirm", {{"value", false}}), nullptr);
  EXPECT_FALSE(stored().skip_apply_confirm);
}

TEST_F(PreferenceCommands, ReadersSeeChangesMadeElsewhereInTheFile) {
  // Nothing is cached: a value written by another part of the program is
  // seen by the next call.
  const stdfs::path movies = tree_.dir("movies");
  ASSERT_EQ(call("list_media_folders"), json::OrderedValue::object());
  write_text(settings_file(), R"({"media_folders": {"movie": ")" + movies.string() +
                                  R"("}, "ui_language": "zh-Hans", "fast_undo_paths": ["/a"]})");
  EXPECT_EQ(call("list_media_folders"), json::OrderedValue({{"movie", movies.string()}}));
  EXPECT_EQ(call("get_ui_language"), "zh-Hans");
  EXPECT_EQ(call("list_fast_undo_paths"), strings({"/a"}));
}

TEST_F(PreferenceCommands, DegradedRepliesWithoutDataDirectoryOrStore) {
  const std::string dir = tree_.dir("media").string();
  const std::string missing = tree_.at("missing").string();
  HeadlessApp no_dir(UnavailableDataDir{"HOME is not set"});
  HeadlessApp no_store;  // a data directory, but nothing shared at start-up

  const std::string unavailable = "error: app data dir unavailable: HOME is not set";
  for (std::string_view reader : {"list_media_folders", "list_tab_ui_state",
                                  "list_fast_undo_paths", "get_skip_apply_confirm",
                                  "get_ui_language"}) {
    EXPECT_EQ(call_on(no_dir, reader, kNoArgs), unavailable) << reader;
    // Readers do not need the store.
    EXPECT_NE(call_on(no_store, reader, kNoArgs).dump().rfind("\"error:", 0), 0u) << reader;
  }

  const std::string no_settings =
      "error: settings unavailable: app data dir was not resolved at startup";
  const std::pair<std::string_view, json::Value> changers[] = {
      {"set_media_folder", {{"kindId", "movie"}, {"path", dir}}},
      {"clear_media_folder", {{"kindId", "movie"}}},
      {"set_tab_ui_state", {{"kindId", "movie"}, {"state", {{"sort", "title"}}}}},
      {"add_fast_undo_path", {{"path", dir}}},
      {"remove_fast_undo_path", {{"path", dir}}},
      {"set_skip_apply_confirm", {{"value", true}}},
      {"set_ui_language", {{"language", "zh-Hant"}}},
  };
  for (const auto& [name, args] : changers) {
    EXPECT_EQ(call_on(no_dir, name, args), no_settings) << name;
    EXPECT_EQ(call_on(no_store, name, args), no_settings) << name;
  }
  EXPECT_FALSE(stdfs::exists(no_store.data_dir() / "settings.json"));

  // Checks of the input come before the store check, except for removal.
  EXPECT_EQ(call_on(no_dir, "add_fast_undo_path", {{"path", missing}}),
            "error: path does not exist: " + missing);
  EXPECT_EQ(call_on(no_dir, "set_media_folder", {{"kindId", "movie"}, {"path", missing}}),
            "error: path does not exist: " + missing);
  EXPECT_EQ(call_on(no_dir, "set_media_folder", {{"kindId", " "}, {"path", dir}}),
            "error: kind_id must not be empty");
  EXPECT_EQ(call_on(no_dir, "set_tab_ui_state", {{"kindId", ""}, {"state", 1}}),
            "error: kind_id must not be empty");
  EXPECT_EQ(call_on(no_dir, "remove_fast_undo_path", {{"path", missing}}), no_settings);
}

TEST_F(PreferenceCommands, ArgumentKeysAreTheHandlersCamelCaseNames) {
  const std::pair<std::string_view, std::string_view> first_key[] = {
      {"set_media_folder", "kindId"},  {"clear_media_folder", "kindId"},
      {"set_tab_ui_state", "kindId"},  {"add_fast_undo_path", "path"},
      {"remove_fast_undo_path", "path"}, {"set_skip_apply_confirm", "value"},
      {"set_ui_language", "language"},
  };
  for (const auto& [name, key] : first_key) {
    EXPECT_EQ(call(name),
              fmt::format("error: invalid args `{}` for command `{}`: command {} missing required "
                          "key {}",
                          key, name, name, key));
  }
  // The second key is read after the first; a state of null is present.
  EXPECT_EQ(call("set_media_folder", {{"kindId", "movie"}}),
            "error: invalid args `path` for command `set_media_folder`: command "
            "set_media_folder missing required key path");
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "movie"}}),
            "error: invalid args `state` for command `set_tab_ui_state`: command "
            "set_tab_ui_state missing required key state");
  EXPECT_THAT(call("set_skip_apply_confirm", {{"value", "yes"}}).get<std::string>(),
              HasSubstr("invalid args `value` for command `set_skip_apply_confirm`: invalid type"));
  EXPECT_FALSE(stdfs::exists(settings_file()));
}

TEST(CanonicalizeForStorage, ResolvesFoldersAndRefusesEverythingElse) {
  Tree tree;
  const stdfs::path real = tree.dir("lib/media");
  tree.dir("lib/other");
  const stdfs::path file = tree.file("lib/notes.txt");

  struct Ok {
    stdfs::path sent;
    stdfs::path expected;
  };
  const Ok resolved[] = {
      {real, real},
      {tree.link("to-media", real), real},
      {tree.at("lib/other/../media/."), real},
      {tree.at("lib//media/"), real},
      {tree.link("chain", tree.at("to-media")), real},
  };
  for (const auto& [sent, expected] : resolved) {
    auto got = settings::canonicalize_for_storage(sent);
    ASSERT_TRUE(got) << sent << ": " << got.error().chain();
    EXPECT_EQ(*got, expected) << sent;
  }

  struct Refused {
    stdfs::path sent;
    std::string message;
  };
  const std::string missing = tree.at("lib/gone").string();
  const std::string dangling = tree.link("dangling", tree.at("lib/gone")).string();
  const std::string file_link = tree.link("to-file", file).string();
  // A NUL byte cannot be part of a file name: the text before it must not be
  // examined in its place.
  const std::string with_nul = real.string() + std::string("\0/../other", 10);
  const Refused refused[] = {
      {with_nul, "path does not exist: " + with_nul},
      {missing, "path does not exist: " + missing},
      {dangling, "path does not exist: " + dangling},
      {file.string() + "/inside", "path does not exist: " + file.string() + "/inside"},
      {file, "fast-undo path must be a directory: " + file.string()},
      {file_link, "fast-undo path must be a directory: " + file_link},
  };
  for (const auto& [sent, message] : refused) {
    auto got = settings::canonicalize_for_storage(sent);
    ASSERT_FALSE(got) << sent;
    EXPECT_EQ(got.error().message(), message);
  }
  // The operating system's reason stays beneath the message.
  EXPECT_THAT(settings::canonicalize_for_storage(missing).error().chain(),
              HasSubstr("No such file or directory"));
}

TEST_F(PreferenceCommands, SetMediaFolderStoresCanonicalFoldersUnderKindIdsAsSent) {
  const stdfs::path movies = tree_.dir("lib/movies");
  const stdfs::path shows = tree_.dir("lib/shows");
  const stdfs::path link = tree_.link("shows-link", shows);

  EXPECT_EQ(call("set_media_folder", {{"kindId", "movie"}, {"path", movies.string() + "/"}}),
            json::OrderedValue({{"movie", movies.string()}}));
  // A link is stored as its target; a kind no plugin declares today keeps
  // its folder; keys come back in ascending byte order.
  const json::OrderedValue both = call("set_media_folder",
                                       {{"kindId", "Anime_2-x"}, {"path", link.string()}});
  EXPECT_EQ(both.dump(), json::OrderedValue({{"Anime_2-x", shows.string()},
                                             {"movie", movies.string()}})
                             .dump());
  // A later folder for a kind replaces the earlier one.
  EXPECT_EQ(call("set_media_folder", {{"kindId", "movie"}, {"path", shows.string()}})["movie"],
            shows.string());
  EXPECT_EQ(stored().media_folders.at("Anime_2-x"), shows);
  EXPECT_EQ(call("list_media_folders")["movie"], shows.string());

  // Failures leave the file as it was; a bad path is reported before a
  // blank kind id.
  const std::string before = read_text(settings_file());
  const std::string file = tree_.file("lib/readme.txt").string();
  const std::string missing = tree_.at("lib/none").string();
  EXPECT_EQ(call("set_media_folder", {{"kindId", "movie"}, {"path", file}}),
            "error: fast-undo path must be a directory: " + file);
  EXPECT_EQ(call("set_media_folder", {{"kindId", "  \t"}, {"path", missing}}),
            "error: path does not exist: " + missing);
  EXPECT_EQ(call("set_media_folder", {{"kindId", "\u3000"}, {"path", movies.string()}}),
            "error: kind_id must not be empty");
  EXPECT_EQ(read_text(settings_file()), before);
}

// Kind ids follow the rule of a manifest's ids: the characters and the
// length; anything else is refused before the file is touched.
TEST_F(PreferenceCommands, KindIdsThatNoManifestCouldDeclareAreRefused) {
  const stdfs::path movies = tree_.dir("lib/movies");
  const std::string longest(255, 'k');
  EXPECT_EQ(call("set_media_folder", {{"kindId", longest}, {"path", movies.string()}})[longest],
            movies.string());
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", longest}, {"state", 1}})[longest], 1);
  const std::string before = read_text(settings_file());
  const std::string rule = ": must be at most 255 ASCII letters, digits, `-` or `_`";
  const std::string huge(10 * 1024 * 1024, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {" tv_episode ", "error: invalid kind_id \" tv_episode \"" + rule},
      {"a/b", "error: invalid kind_id \"a/b\"" + rule},
      {std::string("a\0b", 3), "error: invalid kind_id \"a\\0b\"" + rule},
      {"caf\u00e9", "error: invalid kind_id \"caf\u00e9\"" + rule},
      {longest + "k", "error: invalid kind_id \"" + std::string(64, 'k') + "\"\u2026" + rule},
      {huge, "error: invalid kind_id \"" + std::string(64, 'k') + "\"\u2026" + rule},
  };
  for (const auto& [kind_id, message] : cases) {
    SCOPED_TRACE(kind_id.substr(0, 80));
    EXPECT_EQ(call("set_media_folder", {{"kindId", kind_id}, {"path", movies.string()}}), message);
    EXPECT_EQ(call("set_tab_ui_state", {{"kindId", kind_id}, {"state", 1}}), message);
  }
  EXPECT_EQ(read_text(settings_file()), before);
}

TEST_F(PreferenceCommands, ClearMediaFolderRemovesOnlyTheExactKindId) {
  const stdfs::path movies = tree_.dir("movies");
  call("set_media_folder", {{"kindId", "movie"}, {"path", movies.string()}});
  call("set_media_folder", {{"kindId", "anime"}, {"path", movies.string()}});

  EXPECT_EQ(call("clear_media_folder", {{"kindId", " movie"}}),
            json::OrderedValue({{"anime", movies.string()}, {"movie", movies.string()}}));
  EXPECT_EQ(call("clear_media_folder", {{"kindId", "movie"}}),
            json::OrderedValue({{"anime", movies.string()}}));
  // Clearing what is not there still rewrites the file (a damaged file would
  // fail), and replies with the map.
  stdfs::remove(settings_file());
  EXPECT_EQ(call("clear_media_folder", {{"kindId", "movie"}}), json::OrderedValue::object());
  EXPECT_TRUE(stdfs::exists(settings_file()));
}

TEST_F(PreferenceCommands, TabUiStateIsStoredAsSentAndNullIsKept) {
  const json::Value state = json::Value::parse(R"({"sort": "title", "filters": [1, {"b": 2}]})");
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "movie"}, {"state", state}}),
            json::to_ordered(json::Value{{"movie", state}}));
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "tv_episode"}, {"state", nullptr}}),
            json::to_ordered(json::Value{{"movie", state}, {"tv_episode", nullptr}}));
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "movie"}, {"state", 3}}),
            json::to_ordered(json::Value{{"movie", 3}, {"tv_episode", nullptr}}));

  const settings::Settings s = stored();
  ASSERT_EQ(s.tab_ui_state.size(), 2u);
  EXPECT_TRUE(s.tab_ui_state.at("tv_episode").is_null());
  EXPECT_EQ(call("list_tab_ui_state"),
            json::to_ordered(json::Value{{"movie", 3}, {"tv_episode", nullptr}}));

  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", " "}, {"state", state}}),
            "error: kind_id must not be empty");
  EXPECT_EQ(stored().tab_ui_state.size(), 2u);

  // A state is kept up to 1 MiB of compact JSON, all of them up to 4 MiB;
  // a refused one changes nothing.
  const std::size_t mib = 1024 * 1024;
  const json::Value largest(std::string(mib - 2, 's'));  // with its quotes: 1 MiB
  const std::string before = read_text(settings_file());
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "movie"}, {"state", std::string(mib - 1, 's')}}),
            "error: tab state for `movie` too large: 1048577 bytes (at most 1048576)");
  EXPECT_EQ(read_text(settings_file()), before);
  for (const char* kind : {"a", "b", "c"})
    EXPECT_TRUE(call("set_tab_ui_state", {{"kindId", kind}, {"state", largest}}).is_object());
  // 3 + 1 MiB, and the null of tv_episode.
  EXPECT_EQ(call("set_tab_ui_state", {{"kindId", "movie"}, {"state", largest}}),
            "error: tab states too large together: 4194308 bytes (at most 4194304)");
  EXPECT_EQ(stored().tab_ui_state.at("movie"), 3);
  EXPECT_TRUE(call("set_tab_ui_state", {{"kindId", "a"}, {"state", largest}}).is_object());
}

TEST_F(PreferenceCommands, AddFastUndoPathKeepsOneEntryPerFolderInOrderOfAdding) {
  const stdfs::path vault = tree_.dir("vault");
  const stdfs::path inner = tree_.dir("vault/inner");
  const stdfs::path other = tree_.dir("other");
  const stdfs::path link = tree_.link("vault-link", vault);

  EXPECT_EQ(call("add_fast_undo_path", {{"path", vault.string()}}), strings({vault.string()}));
  // The same folder through a link, and spelled with a trailing separator:
  // the list stays as it was, but the file is written again.
  stdfs::remove(settings_file());
  EXPECT_EQ(call("add_fast_undo_path", {{"path", link.string()}}), strings({vault.string()}));
  EXPECT_TRUE(stdfs::exists(settings_file()));
  EXPECT_EQ(call("add_fast_undo_path", {{"path", vault.string() + "//"}}),
            strings({vault.string()}));
  // A folder inside a listed one, and another folder, are appended.
  EXPECT_EQ(call("add_fast_undo_path", {{"path", inner.string()}}),
            strings({vault.string(), inner.string()}));
  EXPECT_EQ(call("add_fast_undo_path", {{"path", other.string()}}),
            strings({vault.string(), inner.string(), other.string()}));
  EXPECT_EQ(call("list_fast_undo_paths"), strings({vault.string(), inner.string(), other.string()}));

  const std::string file = tree_.file("vault/a.mkv").string();
  EXPECT_EQ(call("add_fast_undo_path", {{"path", file}}),
            "error: fast-undo path must be a directory: " + file);
  EXPECT_EQ(stored().fast_undo_paths.size(), 3u);
}

TEST_F(PreferenceCommands, RemoveFastUndoPathResolvesWhenItCanAndFallsBackToThePathSent) {
  const stdfs::path kept = tree_.dir("kept");
  const stdfs::path gone = tree_.dir("gone");
  const stdfs::path linked = tree_.dir("linked");
  const stdfs::path link = tree_.link("link", linked);
  for (const auto& p : {kept, gone, linked}) call("add_fast_undo_path", {{"path", p.string()}});

  // The folder no longer exists: removed by the path as sent.
  stdfs::remove(gone);
  EXPECT_EQ(call("remove_fast_undo_path", {{"path", gone.string() + "/"}}),
            strings({kept.string(), linked.string()}));
  // Through a link: resolved first.
  EXPECT_EQ(call("remove_fast_undo_path", {{"path", link.string()}}), strings({kept.string()}));
  // Not listed: no error, and the list comes back unchanged.
  EXPECT_EQ(call("remove_fast_undo_path", {{"path", "/nowhere/at/all"}}),
            strings({kept.string()}));
  // A path with a NUL byte is taken as sent, never as the text before it.
  EXPECT_EQ(call("remove_fast_undo_path", {{"path", kept.string() + std::string("\0x", 2)}}),
            strings({kept.string()}));

  // Every equal entry goes (a hand-edited file may list one twice), others
  // keep their order.
  write_text(settings_file(), R"({"fast_undo_paths": ["/x/a", "/x/b", "/x//a/", "/x/c"]})");
  EXPECT_EQ(call("remove_fast_undo_path", {{"path", "/x/./a"}}), strings({"/x/b", "/x/c"}));
  EXPECT_EQ(stored().fast_undo_paths, (std::vector<stdfs::path>{"/x/b", "/x/c"}));
}

TEST_F(PreferenceCommands, UiLanguageKeepsOnlyTheTwoChineseTagsAndStoresNullForEnglish) {
  struct Case {
    std::string sent;
    std::string reply;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"  zh-Hant \u00a0", "zh-Hant", "zh-Hant"},
      {"zh-Hans", "zh-Hans", "zh-Hans"},
      {"en", "en", std::nullopt},
      {"zh-hans", "en", std::nullopt},
      {"fr-CA", "en", std::nullopt},
      {"", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    // Start from a stored tag, so that storing null is visible.
    call("set_ui_language", {{"language", "zh-Hans"}});
    EXPECT_EQ(call("set_ui_language", {{"language", c.sent}}), c.reply) << c.sent;
    EXPECT_EQ(stored().ui_language, c.stored) << c.sent;
    EXPECT_EQ(call("get_ui_language"), c.reply) << c.sent;
  }
  // A stored value is read without trimming.
  write_text(settings_file(), R"({"ui_language": " zh-Hans"})");
  EXPECT_EQ(call("get_ui_language"), "en");
  write_text(settings_file(), R"({"ui_language": "zh-Hant"})");
  EXPECT_EQ(call("get_ui_language"), "zh-Hant");
}

TEST(NormalizeUiLanguage, ExactTagsOnly) {
  EXPECT_EQ(normalize_ui_language("zh-Hans"), "zh-Hans");
  EXPECT_EQ(normalize_ui_language("zh-Hant"), "zh-Hant");
  EXPECT_EQ(normalize_ui_language("zh-Hant "), "en");
  EXPECT_EQ(normalize_ui_language("ZH-HANT"), "en");
  EXPECT_EQ(normalize_ui_language(std::nullopt), "en");
}

TEST_F(PreferenceCommands, DamagedSettingsFileFailsEveryCommandAndStaysAsItWas) {
  const std::string damaged = "{\"skip_apply_confirm\": null}";
  write_text(settings_file(), damaged);
  const std::string dir = tree_.dir("d").string();
  for (const auto& [name, args] : std::initializer_list<std::pair<std::string_view, json::Value>>{
           {"list_media_folders", kNoArgs},
           {"get_ui_language", kNoArgs},
           {"add_fast_undo_path", {{"path", dir}}},
           {"set_ui_language", {{"language", "zh-Hans"}}},
           {"clear_media_folder", {{"kindId", "movie"}}}}) {
    EXPECT_EQ(call(name, args), "error: parse settings.json") << name;
  }
  EXPECT_EQ(read_text(settings_file()), damaged);
}

TEST_F(PreferenceCommands, ChangesKeepOtherKeysOfTheFile) {
  write_text(settings_file(), R"({"tmdb_region": "DE", "zz_later": {"b": 1, "a": 2}})");
  call("set_skip_apply_confirm", {{"value", true}});
  call("set_tab_ui_state", {{"kindId", "movie"}, {"state", "x"}});
  const settings::Settings s = stored();
  EXPECT_EQ(s.tmdb_region, "DE");
  EXPECT_EQ(s.extra.at("zz_later"), json::Value::parse(R"({"a": 2, "b": 1})"));
  EXPECT_TRUE(s.skip_apply_confirm);
}

// --- matching a video path to a fast-undo folder ---------------------------

class MatchedFastRoot : public ::testing::Test {
 protected:
  MatchedFastRoot()
      : v_(tree_.dir("v")), media_(tree_.dir("v/media")), mediafiles_(tree_.dir("v/mediafiles")) {
    tree_.file("v/media/show/ep.mkv");
    tree_.file("v/mediafiles/x.mkv");
  }

  // The index of the matched root, or -1.
  static int match(const stdfs::path& path, const std::vector<stdfs::path>& roots) {
    const stdfs::path* found = settings::matched_fast_root(path, roots);
    if (found == nullptr) return -1;
    EXPECT_GE(found, roots.data());
    EXPECT_LT(found, roots.data() + roots.size());
    return static_cast<int>(found - roots.data());
  }

  Tree tree_;
  stdfs::path v_, media_, mediafiles_;
};

TEST_F(MatchedFastRoot, DeepestRootByWholeComponentsLaterOfEqualWins) {
  const std::vector<stdfs::path> roots = {v_, media_};
  const std::vector<stdfs::path> reversed = {media_, v_};
  const stdfs::path link = tree_.link("into-media", media_);
  struct Case {
    stdfs::path path;
    const std::vector<stdfs::path>* roots;
    int expected;
  };
  const std::vector<stdfs::path> same_twice = {media_, v_, stdfs::path(media_.string() + "/./")};
  const std::vector<stdfs::path> spelled_as_link = {link};
  const std::vector<stdfs::path> at_root = {"/", v_};
  const std::vector<stdfs::path> only_root = {"/"};
  const std::vector<stdfs::path> none = {};
  const Case cases[] = {
      {tree_.at("v/media/show/ep.mkv"), &roots, 1},
      {tree_.at("v/media/show/ep.mkv"), &reversed, 0},
      {tree_.at("v/mediafiles/x.mkv"), &roots, 0},
      {tree_.at("v/mediafiles/x.mkv"), &reversed, 1},
      {media_, &roots, 1},                              // a root equal to the path counts
      {tree_.at("v/media/show/../show/ep.mkv"), &roots, 1},
      {link / "show/ep.mkv", &roots, 1},                // the path is resolved
      {tree_.at("v/media/show/ep.mkv"), &spelled_as_link, -1},  // roots are not
      {tree_.at("v/media/show/ep.mkv"), &same_twice, 2},
      {tree_.at("v/media/show/ep.mkv"), &at_root, 1},
      {tree_.at("v/media/show/ep.mkv"), &only_root, 0},
      {tree_.at("elsewhere.mkv"), &roots, -1},
      {stdfs::path(media_.string() + std::string("\0/x.mkv", 7)), &roots, -1},
      {tree_.at("v/media/show/ep.mkv"), &none, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.path, *c.roots), c.expected) << c.path;
  }
}

TEST_F(MatchedFastRoot, MissingFileMatchesThroughItsParentOnly) {
  const std::vector<stdfs::path> roots = {v_, media_};
  const stdfs::path link = tree_.link("into-media", media_);
  // The video was moved away: its folder still places it.
  EXPECT_EQ(match(tree_.at("v/media/show/moved.mkv"), roots), 1);
  EXPECT_EQ(match(link / "show/moved.mkv", roots), 1);
  EXPECT_EQ(match(tree_.at("v/mediafiles/moved.mkv"), roots), 0);
  // Only one level is tried: a parent that is gone matches nothing.
  EXPECT_EQ(match(tree_.at("v/media/gone/moved.mkv"), roots), -1);
  stdfs::remove_all(tree_.at("v/media/show"));
  EXPECT_EQ(match(tree_.at("v/media/show/ep.mkv"), roots), -1);
  EXPECT_EQ(match(tree_.at("v/media/show"), roots), 1);

  // Relative paths: one that is there resolves from the working folder; a
  // missing bare name has no parent, while "./name" has the working folder.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(media_);
  tree_.file("v/media/here.mkv");
  const int existing = match("here.mkv", roots);
  const int bare = match("moved.mkv", roots);
  const int dotted = match("./moved.mkv", roots);
  stdfs::current_path(cwd);
  EXPECT_EQ(existing, 1);
  EXPECT_EQ(bare, -1);
  EXPECT_EQ(dotted, 1);
}

}  // namespace
}  // namespace quillery::preferences
