/*
 * Checks how parse_manifest turns a plugin manifest's JSON text into a Manifest, or into an error
 * with a kind and a message. Cases that should succeed go through parsed() and compare fields;
 * cases that should fail call parse_manifest directly and compare the error. Two stages show in
 * the results: text that cannot be read gives InvalidJson with a line and column, while a manifest
 * that reads but breaks a rule gives another kind and no position. Many cases append to kOpen, so
 * its length enters the expected columns. The last test covers the opposite direction, a media
 * kind written as JSON.
 */
#include "app/plugin/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::plugin::manifest {
namespace {

// A valid manifest on one line, left open so that a case can add members.
const std::string kOpen =
    R"~({"schema_version":1,"id":"p","version":"1","display_name":"P","binary":"run",)~"
    R"~("media_kinds":[{"id":"k","display_name":"K","default_provider_id":"pr"}],)~"
    R"~("providers":[{"id":"pr","display_name":"PR","supported_kinds":["k"]}])~";

// Reports a refused manifest with its error text, then returns a default Manifest. EXPECT does not
// end the test, so the caller's own comparisons still run and fail against that default.
Manifest parsed(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : Manifest{};
}

// Compares the whole struct at once, so a field that is read into the wrong place or dropped fails
// here even without a check of its own.
TEST(ManifestRead, EveryFieldOfAFullManifest) {
  const std::string text = R"~({
  "schema_version": 1,
  "id": "anidb",
  "version": "2.1.0",
  "display_name": "AniDB",
  "description": "Anime metadata",
  "binary": "bin/anidb",
  "args": ["--stdio", "-v"],
  "media_kinds": [
    {"id": "anime", "display_name": "Anime", "default_provider_id": "anidb",
     "filename_template": {"basename_template": "{title}"}},
    {"id": "ova", "display_name": "OVA", "default_provider_id": "anidb",
     "filename_template": {"folder_template": "OVA/{title}", "basename_template": "{title} - {ep}"}}
  ],
  "providers": [
    {"id": "anidb", "display_name": "AniDB", "supported_kinds": ["anime", "ova"],
     "reachability_hosts": ["api.anidb.net"]}
  ],
  "host_capabilities": {
    "http_fetch": {
      "allowed_hosts": ["api.anidb.net", "*.anidb.net:8443"],
      "max_body_bytes": 1048576,
      "static_headers": [["User-Agent", "quillery"], ["X-Empty", ""]],
      "provider_static_headers": {"anidb": [["X-Key", "v"]]}
    },
    "log": true,
    "allow_http_hosts": ["api.anidb.net"]
  },
  "detection_patterns": [
    {"kind_id": "anime", "regex": "\\[(?P<grp>[^\\]]+)\\] (.+) - (\\d+)",
     "canonical_id_capture": "${2}-${grp}", "canonical_id_normalize": "lower"}
  ],
  "grouping": {"default_view": "show-then-season", "strategy": "canonical-id-per-folder",
               "part_regex": "part(\\d+)"},
  "settings_schema": {"z": 1, "kind_settings": {"anime": []}, "z": 2},
  "method_timeouts": {"search": 10, "enrich": 60, "search": 20}
})~";
  Manifest expected;
  expected.schema_version = 1;
  expected.id = "anidb";
  expected.version = "2.1.0";
  expected.display_name = "AniDB";
  expected.description = "Anime metadata";
  expected.binary = "bin/anidb";
  expected.args = {"--stdio", "-v"};
  // The first kind declares only a basename_template; its folder_template is expected as an empty
  // string, not as an absent template.
  expected.media_kinds = {
      {"anime", "Anime", "anidb", PluginKindFilenameTemplateDecl{"", "{title}"}},
      {"ova", "OVA", "anidb", PluginKindFilenameTemplateDecl{"OVA/{title}", "{title} - {ep}"}},
  };
  expected.providers = {{"anidb", "AniDB", {"anime", "ova"}, {"api.anidb.net"}}};
  expected.host_capabilities.http_fetch = HttpFetchCapability{
      {"api.anidb.net", "*.anidb.net:8443"},
      1048576,
      {{"User-Agent", "quillery"}, {"X-Empty", ""}},
      {{"anidb", {{"X-Key", "v"}}}},
  };
  expected.host_capabilities.log = true;
  expected.host_capabilities.allow_http_hosts = {"api.anidb.net"};
  // The regex passes through JSON once: the manifest's `\\[` is one escaped backslash and a
  // bracket, so the field holds `\[`. Both sides use raw literals, which keeps C++ from unescaping
  // a second time.
  expected.detection_patterns = {{"anime", R"~(\[(?P<grp>[^\]]+)\] (.+) - (\d+))~", "${2}-${grp}",
                                  CanonicalIdNormalize::Lower}};
  expected.grouping = {QueueDefaultGroupingStrategy::ShowThenSeason,
                       GroupingStrategy::CanonicalIdPerFolder, "part(\\d+)"};
  // Keys in byte order; a repeated key keeps its last value.
  expected.settings_schema = json::Value::parse(R"~({"kind_settings": {"anime": []}, "z": 2})~");
  // `search` is given twice in the text, 10 and then 20. In this map the later value wins, whereas
  // a repeated declared field such as `id` is an error.
  expected.method_timeouts = {{"enrich", 60}, {"search", 20}};
  const Manifest m = parsed(text);
  EXPECT_EQ(m, expected);
  // The written form is pinned as well: `kind_settings` comes before `z` although the text starts
  // with `z`, and `z` appears once with its last value, 2.
  EXPECT_EQ(m.settings_schema->dump(), R"~({"kind_settings":{"anime":[]},"z":2})~");
}

// Three spellings must give the same result: the key left out, an empty object, and an explicit
// null where null is accepted. Null is not accepted everywhere; `args` and `grouping` refuse it in
// the failure table below.
TEST(ManifestRead, AbsentAndEmptyOptionalsTakeTheirDefaults) {
  for (const std::string extra :
       {"", R"~(,"grouping":{},"host_capabilities":{})~",
        R"~(,"description":null,"settings_schema":null,"grouping":{"part_regex":null},)~"
        R"~("host_capabilities":{"http_fetch":null})~"}) {
    // kOpen lacks its closing brace, so `extra` has to begin with a comma or be empty, and the
    // brace is added here.
    const Manifest m = parsed(kOpen + extra + "}");
    EXPECT_EQ(m.description, std::nullopt) << extra;
    EXPECT_TRUE(m.args.empty());
    EXPECT_EQ(m.host_capabilities, HostCapabilities{});
    EXPECT_EQ(m.host_capabilities.http_fetch, std::nullopt);
    EXPECT_FALSE(m.host_capabilities.log);
    EXPECT_EQ(m.grouping.default_view, QueueDefaultGroupingStrategy::Folder);
    EXPECT_EQ(m.grouping.strategy, GroupingStrategy::PerFile);
    EXPECT_EQ(m.grouping.part_regex, std::nullopt);
    EXPECT_TRUE(m.detection_patterns.empty());
    EXPECT_EQ(m.settings_schema, std::nullopt);
    EXPECT_TRUE(m.method_timeouts.empty());
    EXPECT_EQ(m.providers.front().reachability_hosts, std::vector<std::string>{});
    EXPECT_EQ(m.media_kinds.front().filename_template, std::nullopt);
  }
}

// Unknown keys are put in the root, a kind, its template, a provider, the capabilities, the fetch
// block, a pattern and the grouping. `x-root` also appears twice, with different types: the
// duplicate check applies to declared keys and not to skipped ones.
TEST(ManifestRead, UndeclaredKeysAreSkippedAtEveryLevel) {
  const std::string text =
      R"~({"x-root":{"deep":[1,{"a":null}]},"x-root":0,"schema_version":1,"id":"p","version":"1",)~"
      R"~("display_name":"P","binary":"run",)~"
      R"~("media_kinds":[{"id":"k","display_name":"K","default_provider_id":"pr","icon":"k.png",)~"
      R"~("filename_template":{"basename_template":"b","case":"upper"}}],)~"
      R"~("providers":[{"id":"pr","display_name":"PR","supported_kinds":["k"],"rank":1}],)~"
      R"~("host_capabilities":{"fs":true,"http_fetch":{"allowed_hosts":["a.example"],"tls":"1.3"}},)~"
      R"~("detection_patterns":[{"kind_id":"k","regex":"(x)","canonical_id_capture":"${1}","flags":"i"}],)~"
      R"~("grouping":{"sort":"name"}})~";
  const Manifest m = parsed(text);
  EXPECT_EQ(m.media_kinds.front().filename_template, (PluginKindFilenameTemplateDecl{"", "b"}));
  EXPECT_EQ(m.host_capabilities.http_fetch->allowed_hosts, std::vector<std::string>{"a.example"});
  EXPECT_EQ(m.detection_patterns.size(), 1u);
}

// Empty lists satisfy the reader, since the keys are there. The refusal comes from validation,
// which the kind NoMediaKinds and the missing position in the message show.
TEST(ManifestRead, RequiredKeysOnlyReadsAndIsThenRefused) {
  auto m = parse_manifest(
      R"~({"schema_version":1,"id":"p","version":"1","display_name":"P","binary":"run",)~"
      R"~("media_kinds":[],"providers":[]})~");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), (ManifestError{ManifestErrorKind::NoMediaKinds,
                                      "plugin must declare at least one media kind"}));
}

// Any number that fits the field gets past the reader; whether the host supports that version is
// decided afterwards, so the error is not InvalidJson.
TEST(ManifestRead, SchemaVersionTwoReadsAndIsRefusedByValidation) {
  std::string text = kOpen + "}";
  // 18 is the length of `"schema_version":1`: 16 characters for the quoted name, one for the colon
  // and one for the digit. If the spacing in kOpen changes, this replacement must change too.
  text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  auto m = parse_manifest(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), (ManifestError{ManifestErrorKind::UnsupportedSchemaVersion,
                                      "unsupported schema_version 2; host supports 1"}));
}

// Read failures: the message, then the position where reading stopped. Each
// case adds `extra` to the open manifest; `stop` is the part of `extra` read
// when reading stopped (the column counts it in full).
TEST(ManifestRead, ReadFailuresWithTheirPositions) {
  struct Case {
    std::string extra;
    // Only the middle of the final text: the loop adds the `invalid JSON: ` prefix and the
    // position.
    std::string message;
    std::string stop;
  };
  // Where reading stops depends on the mistake. A wrong scalar is consumed first, so `stop`
  // includes it; a wrong array or object is refused before its opening bracket, which `stop`
  // leaves out. A missing field is noticed at the object's closing brace, and a repeated field
  // right after its name, before the colon. A header pair that is too long stops after the comma
  // that follows its second element.
  const std::vector<Case> cases = {
      {R"~(,"args":null)~", "invalid type: null, expected a sequence", R"~(,"args":null)~"},
      {R"~(,"args":[1])~", "invalid type: integer `1`, expected a string", R"~(,"args":[1)~"},
      {R"~(,"grouping":null)~", "invalid type: null, expected struct GroupingDecl",
       R"~(,"grouping":null)~"},
      {R"~(,"host_capabilities":[])~", "invalid type: sequence, expected struct HostCapabilities",
       R"~(,"host_capabilities":)~"},
      {R"~(,"host_capabilities":{"http_fetch":{}})~", "missing field `allowed_hosts`",
       R"~(,"host_capabilities":{"http_fetch":{})~"},
      {R"~(,"host_capabilities":{"log":null})~", "invalid type: null, expected a boolean",
       R"~(,"host_capabilities":{"log":null)~"},
      {R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A"]]}})~",
       "invalid length 1, expected tuple struct HeaderPair with 2 elements",
       R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A"])~"},
      {R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A","v","w"]]}})~",
       "trailing characters",
       R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A","v",")~"},
      {R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[{"X-A":"v"}]}})~",
       "invalid type: map, expected tuple struct HeaderPair",
       R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[)~"},
      {R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A",1]]}})~",
       "invalid type: integer `1`, expected a string",
       R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"static_headers":[["X-A",1)~"},
      {R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"max_body_bytes":-1}})~",
       "invalid value: integer `-1`, expected u64",
       R"~(,"host_capabilities":{"http_fetch":{"allowed_hosts":[],"max_body_bytes":-1)~"},
      {R"~(,"detection_patterns":[{"kind_id":"k","regex":"(x)","canonical_id_capture":"${1}","canonical_id_normalize":"Upper"}])~",
       "unknown variant `Upper`, expected `upper` or `lower`",
       R"~(,"detection_patterns":[{"kind_id":"k","regex":"(x)","canonical_id_capture":"${1}","canonical_id_normalize":"Upper")~"},
      {R"~(,"grouping":{"default_view":"Folder"})~",
       "unknown variant `Folder`, expected one of `folder`, `show-then-season`, `flat`",
       R"~(,"grouping":{"default_view":"Folder")~"},
      {R"~(,"grouping":{"strategy":"per-folder"})~",
       "unknown variant `per-folder`, expected `per-file` or `canonical-id-per-folder`",
       R"~(,"grouping":{"strategy":"per-folder")~"},
      {R"~(,"method_timeouts":{"search":1.5})~", "invalid type: floating point `1.5`, expected u64",
       R"~(,"method_timeouts":{"search":1.5)~"},
      {R"~(,"method_timeouts":{"search":"5"})~", "invalid type: string \"5\", expected u64",
       R"~(,"method_timeouts":{"search":"5")~"},
      {R"~(,"id":"q")~", "duplicate field `id`", R"~(,"id")~"},
      {R"~(,"description":"a","description":null)~", "duplicate field `description`",
       R"~(,"description":"a","description")~"},
      {"} x", "trailing characters", "} x"},
  };
  for (const Case& c : cases) {
    // The case that starts with a closing brace ends the manifest itself, and its trailing `x` is
    // the error; another brace must not be added to it.
    const std::string text = kOpen + c.extra + (c.extra.starts_with("}") ? "" : "}");
    auto m = parse_manifest(text);
    // ASSERT rather than EXPECT, because the next lines read m.error(), which exists only when
    // parsing failed.
    ASSERT_FALSE(m) << c.extra;
    EXPECT_EQ(m.error().kind, ManifestErrorKind::InvalidJson);
    // kOpen has no line breaks, so the line stays 1 and the column is a plain sum. For
    // `,"args":null` the stop text is 12 characters long, giving column kOpen.size() + 12.
    EXPECT_EQ(m.error().message, "invalid JSON: " + c.message + " at line 1 column " +
                                     std::to_string(kOpen.size() + c.stop.size()))
        << c.extra;
  }
}

// The documents here hold nothing but this one key, yet the error is about its value: a bad value
// is reported while reading, before the missing keys are looked for.
TEST(ManifestRead, SchemaVersionMustBeAnUnsigned32BitInteger) {
  struct Case {
    std::string value;
    std::string message;
  };
  // A fraction or exponent makes a number floating point even when its value is whole, so `1e0` is
  // refused and is shown as `1.0`. 4294967296 is one more than the largest 32-bit value.
  const std::vector<Case> cases = {
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"\"1\"", "invalid type: string \"1\", expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1e0", "invalid type: floating point `1.0`, expected u32"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest("{\n  \"schema_version\": " + c.value + "\n}");
    ASSERT_FALSE(m) << c.value;
    EXPECT_EQ(m.error().message, "invalid JSON: " + c.message + " at line 2 column " +
                                     std::to_string(20 + c.value.size()));
  }
}

// When several keys are missing only one is named, and the order of the keys in the text does not
// affect which.
TEST(ManifestRead, MissingKeysAreReportedInTableOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The second case lacks `id`, `version` and both lists, and `id` is the one reported. Positions
  // are those of the closing brace: 52 is the length of that whole text, and 36 reaches the brace
  // of the inner pattern object, not the end of the manifest. A root of the wrong type is refused
  // before anything is consumed, hence column 0.
  const std::vector<Case> cases = {
      {"{}", "invalid JSON: missing field `schema_version` at line 1 column 2"},
      {R"~({"display_name":"P","schema_version":1,"binary":"b"})~",
       "invalid JSON: missing field `id` at line 1 column 52"},
      {kOpen + R"~(,"detection_patterns":[{"regex":"x"}]})~",
       "invalid JSON: missing field `kind_id` at line 1 column " +
           std::to_string(kOpen.size() + 36)},
      {"[]", "invalid JSON: invalid type: sequence, expected struct Manifest at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.message);
  }
}

// The brackets are balanced and sit in settings_schema, whose content is otherwise free, so depth
// is the only reason left to refuse them.
TEST(ManifestRead, NestingIsCapped) {
  const std::string deep(200, '[');
  auto m = parse_manifest(kOpen + R"~(,"settings_schema":)~" + deep + std::string(200, ']') + "}");
  ASSERT_FALSE(m);
  // Only the start of the message is compared, which leaves the exact depth of the limit, and so
  // the column, open.
  EXPECT_TRUE(m.error().message.starts_with("invalid JSON: recursion limit exceeded at line 1"))
      << m.error().message;
}

// An absent template leaves its key out instead of writing null. Once a template is present both
// of its members are written, even an empty folder_template.
TEST(MediaKindDeclJson, TemplateKeyOnlyWhenPresent) {
  EXPECT_EQ(json::write_compact(to_json(MediaKindDecl{"anime", "Anime", "anidb", std::nullopt})),
            R"~({"id":"anime","display_name":"Anime","default_provider_id":"anidb"})~");
  EXPECT_EQ(json::write_compact(to_json(MediaKindDecl{
                "anime", "Anime", "anidb", PluginKindFilenameTemplateDecl{"", "{title}"}})),
            R"~({"id":"anime","display_name":"Anime","default_provider_id":"anidb",)~"
            R"~("filename_template":{"folder_template":"","basename_template":"{title}"}})~");
}

}  // namespace
}  // namespace quillery::plugin::manifest
