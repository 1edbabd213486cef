/*
 * Sends literal addresses and paths through app_file_response and compares the status, type, body
 * and policy header with the embedded file table and with a direct ui::decompress. One test covers
 * which addresses are answered, the other walks the whole table twice. The decompressed files are
 * kept in a function-local static, so tests run in one process share them and must not assume a
 * file is still compressed.
 */
#include "app/shell/app_scheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/bridge_protocol.h"
#include "ui/embed/embedded_assets.h"

namespace quillery::shell {
namespace {

std::string header(const schemes::SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(absent)";
}

TEST(AppScheme, ServesTheEmbeddedFilesOnTheAppOriginOnly) {
  const std::string hash = "'sha256-abc'";
  const std::string policy = content_security_policy(hash);
  struct Case {
    const char* uri;
    const char* path;
    int status;
  } cases[] = {
      {"quillery://localhost/", "/", 200},
      {"quillery://localhost", "", 200},
      {"quillery://localhost/index.html", "/index.html", 200},
      {"quillery://localhost/missing.js", "/missing.js", 404},
      // Another origin on the same scheme gets nothing, not even the page.
      {"quillery://elsewhere/index.html", "/index.html", 404},
      {"quillery://user@localhost/index.html", "/index.html", 404},
      {"quillery://localhost:8080/index.html", "/index.html", 404},
  };
  const ui::EmbeddedAsset* index = ui::find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  for (const Case& c : cases) {
    const schemes::SchemeResponse r = app_file_response(c.uri, c.path, hash);
    EXPECT_EQ(r.status, c.status) << c.uri;
    // Every answer, a refusal included, carries the policy.
    EXPECT_EQ(header(r, "Content-Security-Policy"), policy) << c.uri;
    if (c.status == 200) {
      // The three 200 cases resolve to the key "/index.html", so one table entry serves for them.
      EXPECT_EQ(r.mime, index->mime) << c.uri;
      // The table's size must be the decompressed length, since the body is sent decompressed.
      EXPECT_EQ(r.body.size(), index->size) << c.uri;
      EXPECT_NE(r.body.find("<"), std::string::npos) << c.uri;
    } else {
      EXPECT_EQ(r.body, "not found") << c.uri;
    }
  }
}

TEST(AppScheme, EveryEmbeddedFileIsServedAsBuiltEveryTime) {
  // The document first, as WebKit asks for it: the files it names are then
  // being decompressed on a worker while they are asked for here.
  std::vector<const ui::EmbeddedAsset*> order{ui::find_asset("/index.html")};
  ASSERT_NE(order.front(), nullptr);
  // The document is in this table too, so a round asks for it twice.
  for (const ui::EmbeddedAsset& asset : ui::embedded_assets()) order.push_back(&asset);
  // The second round reads the results kept from the first.
  for (int round = 0; round < 2; ++round) {
    for (const ui::EmbeddedAsset* asset : order) {
      const std::string uri = "quillery://localhost" + std::string(asset->key);
      const schemes::SchemeResponse r = app_file_response(uri, asset->key, "'sha256-x'");
      // Decompressed here without the shared table, as an independent expected value.
      auto built = ui::decompress(*asset);
      ASSERT_TRUE(built) << asset->key;
      EXPECT_EQ(r.status, 200) << asset->key;
      EXPECT_EQ(r.mime, asset->mime) << asset->key;
      EXPECT_EQ(r.body, *built) << asset->key << " (round " << round << ")";
    }
  }
}

}  // namespace
}  // namespace quillery::shell
