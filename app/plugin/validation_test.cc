/*
 * Tests manifest validation through the public parser: the cases start from one valid manifest,
 * change it, write it out as JSON and parse it again. Because the starting point passes, a failure
 * can be traced to the change made in that case. One table covers the errors with their exact
 * messages, others cover capture references and accepted edge cases, and the last breaks two
 * things at once to pin the order of the checks. A new rule in the validator has to keep the
 * starting manifest valid, or nearly everything here fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/plugin/manifest.h"

namespace quillery::plugin::manifest {
namespace {

using J = json::OrderedValue;
using K = ManifestErrorKind;

// A valid manifest with network access, to be broken one way per case.
J valid() {
  // Many values sit on the edge of a rule on purpose: the body limit and the 300-second time-out
  // equal their ceilings, 1 second is the minimum, the binary has an inner "." and a trailing
  // slash, the reachability host has blanks and dots, and one header value is empty. The "~" in
  // the raw string's delimiter is needed because the expressions contain a parenthesis followed by
  // a quote, which would end a plain raw string. Backslashes in the text are JSON escapes, so
  // "\\d" reaches the validator as "\d".
  return J::parse(R"~({
    "schema_version": 1, "id": "Ani-db_2", "version": "1", "display_name": "AniDB",
    "binary": "bin/./anidb/",
    "media_kinds": [
      {"id": "anime", "display_name": "Anime", "default_provider_id": "anidb"},
      {"id": "Movie", "display_name": "Film", "default_provider_id": "films"}
    ],
    "providers": [
      {"id": "anidb", "display_name": "AniDB", "supported_kinds": ["anime"],
       "reachability_hosts": [" ..api.anidb.net "]},
      {"id": "films", "display_name": "Films", "supported_kinds": ["Movie", "anime"]}
    ],
    "host_capabilities": {
      "http_fetch": {"allowed_hosts": ["api.anidb.net", "*.cdn.example"],
                     "max_body_bytes": 16777216,
                     "static_headers": [["User-Agent", "quillery \u00e9\t1"], ["X-Empty", ""]],
                     "provider_static_headers": {"films": []}},
      "allow_http_hosts": ["api.anidb.net"]
    },
    "method_timeouts": {"search": 300, "enrich": 1},
    "detection_patterns": [
      {"kind_id": "anime", "regex": "(?P<id>\\w+)-(\\d+)", "canonical_id_capture": "$1 ${id}/${+2}"},
      {"kind_id": "Movie", "regex": "x", "canonical_id_capture": "plain"}
    ],
    "grouping": {"part_regex": "(?P<part>\\d+)"}
  })~");
}

// Goes through text, so a case can fail in the JSON reader as well as in validation, and both
// kinds of error arrive in the same result.
ManifestResult<Manifest> parse(const J& manifest) { return parse_manifest(manifest.dump()); }

// One way to break the valid manifest. The change edits a fresh copy in place; kind and message
// are what the parser must then report, message included to the last character.
struct Case {
  std::string name;
  std::function<void(J&)> change;
  ManifestErrorKind kind;
  std::string message;
};

// Returns void because ASSERT_FALSE leaves the function on failure. A case that is wrongly
// accepted therefore ends the whole table, while a wrong error is noted and the next case still
// runs.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Built anew for each case, so that changes do not add up.
    J m = valid();
    c.change(m);
    auto result = parse(m);
    // Must stop here if the manifest was accepted, since reading the error of a successful result
    // is not allowed.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (ManifestError{c.kind, c.message})) << c.name;
  }
}

// Returns a reference into m, not a copy, so that edits made through it change the manifest of the
// case.
J& fetch(J& m) { return m["host_capabilities"]["http_fetch"]; }

TEST(ManifestValidation, TheValidManifestPasses) {
  auto result = parse(valid());
  // The message is evaluated only when the assertion fails, which is when the result holds an
  // error.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->id, "Ani-db_2");
}

TEST(ManifestValidation, OneCasePerError) {
  const std::string builtin =
      "detection_pattern can't claim built-in kind `movie` \u2014 built-in scanner detectors own "
      "movie / tv_episode filename patterns. Capturing the typed payload (title/year for movie, "
      "show/season/episode for tv) from a manifest regex isn't expressible in v1's "
      "canonical_id_capture; until that schema lands, plugin patterns must target "
      "plugin-declared custom kinds.";
  // The expected column of the first case is computed, not fixed, so the valid manifest can change
  // freely. The new key is added last: dropping the closing brace leaves size - 1 characters, and
  // the 12 of ,"args":null follow, so the column is that of the final "l" of null. In the other
  // cases the JSON is well formed and validation refuses it.
  expect_cases({
      {"invalid json", [](J& m) { m["args"] = nullptr; }, K::InvalidJson,
       "invalid JSON: invalid type: null, expected a sequence at line 1 column " +
           std::to_string(valid().dump().size() - 1 + std::string(R"(,"args":null)").size())},
      {"schema 2", [](J& m) { m["schema_version"] = 2; }, K::UnsupportedSchemaVersion,
       "unsupported schema_version 2; host supports 1"},
      {"schema 0", [](J& m) { m["schema_version"] = 0; }, K::UnsupportedSchemaVersion,
       "unsupported schema_version 0; host supports 1"},
      {"empty id", [](J& m) { m["id"] = ""; }, K::InvalidId,
       "invalid plugin id ``: must be non-empty alphanumeric / `-` / `_`"},
      {"dotted id", [](J& m) { m["id"] = "a.b"; }, K::InvalidId,
       "invalid plugin id `a.b`: must be non-empty alphanumeric / `-` / `_`"},
      {"spaced id", [](J& m) { m["id"] = "a b"; }, K::InvalidId,
       "invalid plugin id `a b`: must be non-empty alphanumeric / `-` / `_`"},
      {"non-ASCII id", [](J& m) { m["id"] = "caf\u00e9"; }, K::InvalidId,
       "invalid plugin id `caf\u00e9`: must be non-empty alphanumeric / `-` / `_`"},
      {"control bytes in id", [](J& m) { m["id"] = "a\x1b[2Jb\n"; }, K::InvalidId,
       "invalid plugin id `a\\u{1b}[2Jb\\u{a}`: must be non-empty alphanumeric / `-` / `_`"},
      {"dot host", [](J& m) { fetch(m)["allowed_hosts"].push_back("a..b"); },
       K::InvalidHostPattern, "invalid host allowlist pattern: invalid allowlist pattern `a..b`"},
      {"empty binary", [](J& m) { m["binary"] = ""; }, K::InvalidBinaryPath,
       "invalid binary path ``: must be a relative path with no `..` components"},
      {"absolute binary", [](J& m) { m["binary"] = "/usr/bin/plugin"; }, K::InvalidBinaryPath,
       "invalid binary path `/usr/bin/plugin`: must be a relative path with no `..` components"},
      {"dot binary", [](J& m) { m["binary"] = "./plugin"; }, K::InvalidBinaryPath,
       "invalid binary path `./plugin`: must be a relative path with no `..` components"},
      {"parent binary", [](J& m) { m["binary"] = "../plugin"; }, K::InvalidBinaryPath,
       "invalid binary path `../plugin`: must be a relative path with no `..` components"},
      {"inner parent binary", [](J& m) { m["binary"] = "bin/../plugin"; }, K::InvalidBinaryPath,
       "invalid binary path `bin/../plugin`: must be a relative path with no `..` components"},
      {"backslash binary", [](J& m) { m["binary"] = "bin\\..\\plugin"; }, K::InvalidBinaryPath,
       "invalid binary path `bin\\..\\plugin`: must be a relative path with no `..` components"},
      {"control byte binary", [](J& m) { m["binary"] = "bin/plug\x01in"; }, K::InvalidBinaryPath,
       "invalid binary path `bin/plug\\u{1}in`: must be a relative path with no `..` components"},
      {"line break binary", [](J& m) { m["binary"] = "bin/plugin\n"; }, K::InvalidBinaryPath,
       "invalid binary path `bin/plugin\\u{a}`: must be a relative path with no `..` components"},
      {"DEL binary", [](J& m) { m["binary"] = "plugin\x7f"; }, K::InvalidBinaryPath,
       "invalid binary path `plugin\\u{7f}`: must be a relative path with no `..` components"},
      {"no kinds", [](J& m) { m["media_kinds"] = J::array(); }, K::NoMediaKinds,
       "plugin must declare at least one media kind"},
      {"no providers", [](J& m) { m["providers"] = J::array(); }, K::NoProviders,
       "plugin must declare at least one provider"},
      {"kind id", [](J& m) { m["media_kinds"][1]["id"] = "tv/episode"; }, K::InvalidId,
       "invalid plugin id `tv/episode`: must be non-empty alphanumeric / `-` / `_`"},
      {"duplicate kind", [](J& m) { m["media_kinds"][1]["id"] = "anime"; }, K::DuplicateMediaKind,
       "duplicate media kind id `anime`"},
      {"provider id", [](J& m) { m["providers"][1]["id"] = "films!"; }, K::InvalidId,
       "invalid plugin id `films!`: must be non-empty alphanumeric / `-` / `_`"},
      {"duplicate provider", [](J& m) { m["providers"][1]["id"] = "anidb"; }, K::DuplicateProvider,
       "duplicate provider id `anidb`"},
      {"unknown default", [](J& m) { m["media_kinds"][1]["default_provider_id"] = "tmdb"; },
       K::UnknownDefaultProvider,
       "media kind `Movie` declares default_provider_id `tmdb` which is not declared"},
      {"default lacks kind", [](J& m) { m["media_kinds"][1]["default_provider_id"] = "anidb"; },
       K::DefaultProviderLacksKind,
       "media kind `Movie` declares default_provider_id `anidb`, but that provider does not list "
       "`Movie` in its supported_kinds"},
      {"unknown supported kind",
       [](J& m) { m["providers"][0]["supported_kinds"].push_back("ova"); }, K::UnknownSupportedKind,
       "provider `anidb` declares supported_kind `ova` which is not declared"},
      {"body too large", [](J& m) { fetch(m)["max_body_bytes"] = 16777217; }, K::MaxBodyTooLarge,
       "max_body_bytes 16777217 exceeds host ceiling of 16777216 bytes"},
      {"http host case",
       [](J& m) { m["host_capabilities"]["allow_http_hosts"][0] = "API.anidb.net"; },
       K::HttpHostNotAllowed,
       "allow_http_hosts entry `API.anidb.net` is not present in http_fetch.allowed_hosts"},
      {"bad pattern", [](J& m) { fetch(m)["allowed_hosts"].push_back("api.*.example"); },
       K::InvalidHostPattern,
       "invalid host allowlist pattern: invalid allowlist pattern `api.*.example`"},
      {"header name",
       [](J& m) {
         // Put after the valid headers, so the check has to go past those to reach it. An empty
         // name is refused by its own test, since the loop over its characters would find no
         // fault.
         fetch(m)["static_headers"].push_back({"", "v"});
       },
       K::InvalidStaticHeaderName, "invalid static header name ``"},
      {"header name space",
       [](J& m) {
         fetch(m)["static_headers"].push_back({"X A", "v"});
       },
       K::InvalidStaticHeaderName, "invalid static header name `X A`"},
      {"header value",
       [](J& m) {
         // A line break in a value would end the header line. The expected message names only the
         // header, so the value does not appear in it.
         fetch(m)["static_headers"].push_back({"X-A", "a\nb"});
       },
       K::InvalidStaticHeaderValue,
       "invalid static header value for `X-A`: failed to parse header value"},
      {"header value DEL",
       [](J& m) {
         fetch(m)["static_headers"].push_back({"X-A", "a\x7f"});
       },
       K::InvalidStaticHeaderValue,
       "invalid static header value for `X-A`: failed to parse header value"},
      {"header provider", [](J& m) { fetch(m)["provider_static_headers"]["tmdb"] = J::array(); },
       K::UnknownHeaderProvider, "provider_static_headers references undeclared provider `tmdb`"},
      {"provider header value",
       [](J& m) {
         // The provider "films" is declared and has an empty list, so the lookup succeeds and the
         // fault comes from the header check that both kinds of header share.
         fetch(m)["provider_static_headers"]["films"].push_back({"X-A", "\r"});
       },
       K::InvalidStaticHeaderValue,
       "invalid static header value for `X-A`: failed to parse header value"},
      {"reachability host",
       [](J& m) { m["providers"][1]["reachability_hosts"] = {" .other.example"}; },
       K::ReachabilityHostNotAllowed,
       "provider `films` declares reachability_host ` .other.example` outside "
       "http_fetch.allowed_hosts"},
      {"timeout too long", [](J& m) { m["method_timeouts"]["search"] = 301; }, K::TimeoutTooLong,
       "method timeout for `search` is 301s, exceeds host ceiling of 300s"},
      {"timeout zero", [](J& m) { m["method_timeouts"]["enrich"] = 0; }, K::TimeoutZero,
       "method timeout for `enrich` is zero \u2014 must be at least 1 second"},
      {"detection kind", [](J& m) { m["detection_patterns"][1]["kind_id"] = "ova"; },
       K::DetectionKindUndeclared,
       "detection_pattern's kind_id `ova` is not declared in media_kinds"},
      {"detection regex", [](J& m) { m["detection_patterns"][1]["regex"] = "(x"; },
       K::DetectionRegexInvalid,
       "detection_pattern regex for kind `Movie` is invalid: missing ): (x"},
      {"capture zero", [](J& m) { m["detection_patterns"][0]["canonical_id_capture"] = "${0}"; },
       K::DetectionCaptureUndefined,
       "detection_pattern for kind `anime` references capture `0` which the regex does not define"},
      {"builtin kind",
       [](J& m) {
         // Renames the kind wherever it is used: its declaration, the provider that supports it
         // and the pattern. If one were left out, an earlier check on undeclared kinds or default
         // providers would fail first and hide the built-in rule.
         m["media_kinds"][1]["id"] = "movie";
         m["providers"][1]["supported_kinds"][0] = "movie";
         m["media_kinds"][1]["default_provider_id"] = "films";
         m["detection_patterns"][1]["kind_id"] = "movie";
       },
       K::DetectionBuiltinKind, builtin},
      {"part regex", [](J& m) { m["grouping"]["part_regex"] = "["; }, K::PartRegexInvalid,
       "grouping.part_regex is invalid: missing ]: ["},
      {"part regex group", [](J& m) { m["grouping"]["part_regex"] = "part\\d+"; },
       K::PartRegexNoGroup,
       "grouping.part_regex must declare at least one capture group \u2014 the scanner reads "
       "`${1}` to derive each file's part number for sorting"},
  });
}

// Uses the first detection pattern of the valid manifest and replaces only its capture text.
TEST(ManifestValidation, CaptureReferences) {
  // The expression defines group 1 (named id) and group 2.
  struct Ref {
    std::string capture;
    // The reference as the error quotes it, without the braces, or with the note on the missing
    // brace. An empty string is a real expectation here: "${}" is refused with nothing between the
    // backquotes.
    std::optional<std::string> refused;  // none: accepted
  };
  // The third entry passes because no "$" in it is directly followed by "{". In "${1}-${x}-${0}"
  // two references are wrong, and the first from the left is reported. The long number does not
  // fit in 64 bits, so it is tried as a group name, not found, and quoted as written. "${-1}" goes
  // the same way, since only a plus sign is taken as part of a number.
  const std::vector<Ref> refs = {
      {"${1}${2}${id}", std::nullopt},
      {"${+1}", std::nullopt},
      {"$1 $id $$ {1} $", std::nullopt},
      {"${0}", "0"},
      {"${3}", "3"},
      {"${-1}", "-1"},
      {"${name}", "name"},
      {"${}", ""},
      {"${1}-${x}-${0}", "x"},
      {"prefix-${id", "${id (unterminated)"},
      {"a${", "${ (unterminated)"},
      {"${99999999999999999999999}", "99999999999999999999999"},
  };
  for (const Ref& r : refs) {
    J m = valid();
    m["detection_patterns"][0]["canonical_id_capture"] = r.capture;
    auto result = parse(m);
    if (!r.refused) {
      EXPECT_TRUE(result) << r.capture << ": " << result.error().message;
      // An accepted result has no error to compare, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(result) << r.capture;
    EXPECT_EQ(result.error().message, "detection_pattern for kind `anime` references capture `" +
                                          *r.refused + "` which the regex does not define");
  }
  // With one group, ${2} is out of range.
  J m = valid();
  // Leaves a single group, so 2 exceeds the group count; the same reference passes in the table
  // above, where the expression has two. This shows that the limit comes from the expression in
  // the manifest.
  m["detection_patterns"][0]["regex"] = "(\\d+)";
  m["detection_patterns"][0]["canonical_id_capture"] = "${2}";
  EXPECT_EQ(parse(m).error().kind, K::DetectionCaptureUndefined);
}

// Guards against rules that are too strict: these manifests look unusual but must pass. Only
// acceptance is checked, not the parsed content.
TEST(ManifestValidation, AcceptedVariants) {
  const std::vector<std::pair<std::string, std::function<void(J&)>>> variants = {
      {"binary with trailing slash", [](J& m) { m["binary"] = "run/"; }},
      {"binary with doubled slash", [](J& m) { m["binary"] = "bin//run"; }},
      {"ids differing only in case",
       [](J& m) {
         // Ids are compared with their case, so "ANIME" is not a duplicate of "anime".
         m["media_kinds"].push_back(
             {{"id", "ANIME"}, {"display_name", "A"}, {"default_provider_id", "films"}});
         // Needed because the default provider of the new kind must list it among its supported
         // kinds; otherwise the manifest would be refused for that reason.
         m["providers"][1]["supported_kinds"].push_back("ANIME");
       }},
      {"no fetch: reachability hosts unchecked",
       [](J& m) {
         m["host_capabilities"].erase("http_fetch");
         // Has to go together with http_fetch, since a plain-http host left without it is refused.
         m["host_capabilities"].erase("allow_http_hosts");
         // Neither entry is covered by the former allowlist, so the test would fail if the hosts
         // were still checked without http_fetch.
         m["providers"][1]["reachability_hosts"] = {"anything.example", "*"};
       }},
      {"part regex with only a named group",
       [](J& m) { m["grouping"]["part_regex"] = "(?P<n>\\d)"; }},
      {"Movie with capital M is a plugin kind",
       [](J& m) { m["detection_patterns"][1]["kind_id"] = "Movie"; }},
      {"wildcard reachability host",
       [](J& m) { m["providers"][1]["reachability_hosts"] = {"img.cdn.example"}; }},
  };
  for (const auto& [name, change] : variants) {
    J m = valid();
    change(m);
    auto result = parse(m);
    // The condition keeps the message from being read out of a successful result.
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().message);
  }
}

// Breaks two rules at once in most cases and expects the error of the one checked first. Moving a
// check in the validator can therefore fail here even if no rule has changed.
TEST(ManifestValidation, TheEarliestFaultWins) {
  expect_cases({
      {"kinds before providers",
       [](J& m) {
         m["media_kinds"] = J::array();
         m["providers"] = J::array();
       },
       K::NoMediaKinds, "plugin must declare at least one media kind"},
      {"invalid kind id before the duplicate that follows",
       [](J& m) {
         // Both ids are malformed and equal. The first is refused for its form before a second one
         // is compared with it.
         m["media_kinds"][0]["id"] = "a b";
         m["media_kinds"][1]["id"] = "a b";
       },
       K::InvalidId, "invalid plugin id `a b`: must be non-empty alphanumeric / `-` / `_`"},
      {"unknown supported kind before default provider checks",
       [](J& m) {
         // The unknown default provider belongs to the first kind, yet the fault of the second
         // provider is reported, because the loop over the providers finishes before the defaults
         // are looked up.
         m["providers"][1]["supported_kinds"] = {"ova"};
         m["media_kinds"][0]["default_provider_id"] = "nobody";
       },
       K::UnknownSupportedKind,
       "provider `films` declares supported_kind `ova` which is not declared"},
      {"no fetch: first plain-http host",
       [](J& m) {
         // With http_fetch gone the first entry is reported in list order, so "b.example" comes
         // out although "a.example" sorts before it.
         m["host_capabilities"].erase("http_fetch");
         m["host_capabilities"]["allow_http_hosts"] = {"b.example", "a.example"};
       },
       K::HttpHostNotAllowed,
       "allow_http_hosts entry `b.example` is not present in http_fetch.allowed_hosts"},
      {"body cap before patterns",
       [](J& m) {
         // The limit is compared before the host patterns are compiled, so the replaced pattern
         // list is not reached.
         fetch(m)["max_body_bytes"] = 20000000;
         fetch(m)["allowed_hosts"] = {"*"};
       },
       K::MaxBodyTooLarge, "max_body_bytes 20000000 exceeds host ceiling of 16777216 bytes"},
      {"reachability before http hosts",
       [](J& m) {
         // Neither host is in the allowlist. The provider's host is reported, since plain-http
         // entries are compared only after all providers have passed.
         m["providers"][0]["reachability_hosts"] = {"other.example"};
         m["host_capabilities"]["allow_http_hosts"] = {"missing.example"};
       },
       K::ReachabilityHostNotAllowed,
       "provider `anidb` declares reachability_host `other.example` outside "
       "http_fetch.allowed_hosts"},
      {"header name before its value",
       [](J& m) {
         // The list and its pair are spelled out with J::array, because braced pairs alone become
         // an object, as the time-outs case below relies on. Both name and value are bad, and the
         // name is tested first.
         fetch(m)["static_headers"] = J::array({J::array({"Bad Name", "bad\nvalue"})});
       },
       K::InvalidStaticHeaderName, "invalid static header name `Bad Name`"},
      {"static headers before provider headers",
       [](J& m) {
         // The bad common header is reached before the header list of the undeclared provider
         // "tmdb".
         fetch(m)["static_headers"] = J::array({J::array({"X", "\n"})});
         fetch(m)["provider_static_headers"]["tmdb"] = J::array();
       },
       K::InvalidStaticHeaderValue,
       "invalid static header value for `X`: failed to parse header value"},
      {"time-outs in key order",
       [](J& m) {
         // The key "b" is written first with a zero, but "a" is reported: the validator goes
         // through the methods in key order, not in the order of the text.
         m["method_timeouts"] = {{"b", 0}, {"a", 500}};
       },
       K::TimeoutTooLong, "method timeout for `a` is 500s, exceeds host ceiling of 300s"},
      {"built-in kind before undeclared kind",
       [](J& m) { m["detection_patterns"][1]["kind_id"] = "tv_episode"; }, K::DetectionBuiltinKind,
       "detection_pattern can't claim built-in kind `tv_episode` \u2014 built-in scanner "
       "detectors own movie / tv_episode filename patterns. Capturing the typed payload "
       "(title/year for movie, show/season/episode for tv) from a manifest regex isn't "
       "expressible in v1's canonical_id_capture; until that schema lands, plugin patterns must "
       "target plugin-declared custom kinds."},
      {"detection before part regex",
       [](J& m) {
         // The broken expression is in the last pattern, so all detection patterns are checked
         // before the part expression, which would fail for having no group.
         m["detection_patterns"][1]["regex"] = "(";
         m["grouping"]["part_regex"] = "none";
       },
       K::DetectionRegexInvalid,
       "detection_pattern regex for kind `Movie` is invalid: missing ): ("},
  });
}

}  // namespace
}  // namespace quillery::plugin::manifest
