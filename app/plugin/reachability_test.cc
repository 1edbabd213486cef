/*
 * Checks the conversion from manifest to probe targets twice: on manifests built in memory,
 * through a table of cases, and on a manifest file written into a temporary plugin folder. Two
 * helpers keep the cases short, one building the input and the other the expected target, and they
 * agree on the plugin id "plug". The comparisons cover whole lists, so order and count matter as
 * well as content.
 */
#include "app/plugin/reachability.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"

namespace quillery::plugin::install {
namespace {

using network::ReachabilityTarget;

manifest::Manifest with_hosts(std::vector<manifest::ProviderDecl> providers, bool fetch = true,
                              std::vector<std::string> http_hosts = {}) {
  manifest::Manifest m;
  m.id = "plug";
  m.providers = std::move(providers);
  // An empty capability is enough, because the conversion asks only whether http_fetch is present
  // and does not look at its allowed hosts.
  if (fetch) m.host_capabilities.http_fetch = manifest::HttpFetchCapability{};
  m.host_capabilities.allow_http_hosts = std::move(http_hosts);
  return m;
}

ReachabilityTarget target(const std::string& provider, const std::string& label,
                          const std::string& host, const std::string& scheme = "https") {
  return {"plugin:plug:" + provider + ":" + host, label + ": " + host, scheme + "://" + host + "/",
          provider};
}

TEST(ReachabilityTargetsForManifest, Table) {
  struct Case {
    std::string name;
    manifest::Manifest manifest;
    std::vector<ReachabilityTarget> expected;
  };
  // In the second case " . " trims to "." and then to nothing, while the other three entries share
  // one id. In the wildcard case "*." has no domain left, and "api.*.org" and "*" hold a star that
  // is not a leading "*.".
  const std::vector<Case> cases = {
      {"no http_fetch", with_hosts({{"a", "A", {}, {"api.example"}}}, false), {}},
      {"blanks and leading dots give one target",
       with_hosts({{"a", "A", {}, {"api.example", "  api.example\t", "..api.example", " . "}}}),
       {target("a", "A", "api.example")}},
      {"wildcard probes www",
       with_hosts({{"a", "A", {}, {"*.example.org", "*.", "api.*.org", "*"}}}),
       {target("a", "A", "www.example.org")}},
      {"plain http for listed hosts, by probe host or as written",
       with_hosts(
           {{"a", "A", {}, {"local.example", " .dotted.example", "*.wild.example", "tls.example"}}},
           true, {"local.example", " .dotted.example", "www.wild.example"}),
       {target("a", "A", "local.example", "http"), target("a", "A", "dotted.example", "http"),
        target("a", "A", "www.wild.example", "http"), target("a", "A", "tls.example")}},
      {"per provider, in declaration order",
       with_hosts({{"a", "A", {}, {"x.example"}}, {"b", "B", {}, {"x.example", "y.example"}}}),
       {target("a", "A", "x.example"), target("b", "B", "x.example"),
        target("b", "B", "y.example")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reachability_targets_for_manifest(c.manifest), c.expected) << c.name;
  }
}

TEST(ReachabilityTargetsForInstalled, ReadsTheInstalledManifest) {
  commands::testing::HeadlessApp app;
  const auto plugins = app.data_dir() / "plugins";
  std::filesystem::create_directories(plugins / "plug");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the manifest is read back.
  std::ofstream(plugins / "plug" / "manifest.json") << R"({
    "schema_version": 1, "id": "plug", "version": "1", "display_name": "Plug", "binary": "run",
    "media_kinds": [{"id": "k", "display_name": "K", "default_provider_id": "a"}],
    "providers": [{"id": "a", "display_name": "A", "supported_kinds": ["k"],
                   "reachability_hosts": ["api.example"]}],
    "host_capabilities": {"http_fetch": {"allowed_hosts": ["api.example"]}}})";

  auto targets = reachability_targets_for_installed(plugins, "plug");
  ASSERT_TRUE(targets) << targets.error().message();
  EXPECT_EQ(*targets, std::vector<ReachabilityTarget>{target("a", "A", "api.example")});

  // Both failures carry the requested id in front of the install error: one for a plugin that is
  // absent, one for an id that is refused because it contains a slash.
  auto missing = reachability_targets_for_installed(plugins, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "gone: plugin `gone` is not installed");
  EXPECT_EQ(
      InstalledPluginReachabilityTargets().targets_for_installed(plugins, "a/b").error().message(),
      "a/b: zip entry `a/b` would escape the install directory (path traversal refused)");
}

}  // namespace
}  // namespace quillery::plugin::install
