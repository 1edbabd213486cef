/*
 * Checks the asset table compiled into the program against the build directory on disk. One test
 * walks the whole table with the disk files as reference; another decompresses the entry document,
 * follows its links back into the table and recomputes its script hash; the last hands altered
 * copies of an entry to the decoder and expects errors.
 */
#include "ui/embed/embedded_assets.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace quillery::ui {
namespace {

namespace fs = std::filesystem;

// Keys take the table's form: a leading slash, then the path below the build directory with
// forward slashes, so assets/a.js becomes "/assets/a.js".
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  fs::path dist = QUILLERY_UI_DIST;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + fs::relative(entry.path(), dist).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Returns an empty string for an extension not listed, which the table test treats as a failure,
// so a new kind of built file needs an entry here.
std::string expected_mime(const std::string& key) {
  static const std::map<std::string, std::string> kByExtension{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
      {".woff2", "font/woff2"}};
  auto it = kByExtension.find(fs::path(key).extension().string());
  return it == kByExtension.end() ? "" : it->second;
}

TEST(EmbeddedAssets, TableHoldsExactlyTheBuiltFilesByteForByte) {
  auto files = built_files();
  ASSERT_FALSE(files.empty());
  auto assets = embedded_assets();
  ASSERT_EQ(assets.size(), files.size());
  for (const EmbeddedAsset& asset : assets) {
    auto it = files.find(std::string(asset.key));
    ASSERT_NE(it, files.end()) << "embedded but not built: " << asset.key;
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, it->second) << asset.key;
    EXPECT_EQ(asset.size, it->second.size()) << asset.key;
    // Compression can make tiny or dense files slightly larger: an empty file still needs a stream
    // of at least one byte. The slack allows up to 15 extra bytes.
    EXPECT_LT(asset.stored.size(), it->second.size() + 16) << asset.key;
    std::string mime = expected_mime(it->first);
    EXPECT_FALSE(mime.empty()) << "a built file of an unexpected type: " << asset.key;
    EXPECT_EQ(asset.mime, mime) << asset.key;
    // The lookup yields the first entry with a key, so a duplicate would fail here; with the equal
    // counts above, this makes the two sets identical.
    EXPECT_EQ(find_asset(asset.key), &asset);
  }
  EXPECT_EQ(find_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
}

TEST(EmbeddedAssets, EntryDocumentNamesTheEmbeddedScriptAndStylesheet) {
  const EmbeddedAsset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decompress(*index);
  ASSERT_TRUE(html);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*html, m,
                                std::regex(R"re(<script type="module" crossorigin src="([^"]+)")re")));
  std::string script = m[1];
  ASSERT_TRUE(std::regex_search(*html, m,
                                std::regex(R"re(<link rel="stylesheet" crossorigin href="([^"]+)")re")));
  std::string css = m[1];
  ASSERT_TRUE(std::regex_search(*html, m, std::regex(R"re(<link rel="icon" type="image/svg\+xml" href="([^"]+)")re")));
  std::string icon = m[1];
  for (const std::string& key : {script, css, icon}) {
    EXPECT_NE(find_asset(key), nullptr) << key;
  }
  EXPECT_NE(html->find("<title>Quillery</title>"), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);

  // The script hash is the SHA-256 of the document's one inline script, as
  // embedded (the page's own script files are allowed as the app's files).
  const std::string open_tag = "<script>";
  const auto start = html->find(open_tag);
  ASSERT_NE(start, std::string::npos);
  const auto end = html->find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  // A second bare tag would leave it unclear which script the hash covers. The module script's tag
  // has attributes, so it does not match.
  EXPECT_EQ(html->find(open_tag, end), std::string::npos);
  const std::string inline_script =
      html->substr(start + open_tag.size(), end - start - open_tag.size());
  EXPECT_NE(inline_script.find("get_ui_language"), std::string::npos);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(inline_script.data(), inline_script.size(), digest, &length, EVP_sha256(),
                       nullptr),
            1);
  // The 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64; the
  // returned length excludes the NUL, so the resize trims to exactly 44.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length))));
  EXPECT_EQ(script_hash(), "'sha256-" + b64 + "'");
}

TEST(EmbeddedAssets, CorruptStreamIsAnErrorNotGarbage) {
  const EmbeddedAsset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  std::vector<unsigned char> broken(index->stored.begin(), index->stored.end());
  broken.resize(broken.size() / 2);
  EmbeddedAsset truncated = *index;
  // This is a view into the vector, which must outlive the decompress call.
  truncated.stored = broken;
  EXPECT_FALSE(decompress(truncated));
  EmbeddedAsset wrong_size = *index;
  // The stream itself is intact and the buffer has room to spare, so decoding succeeds and only
  // the comparison of decoded length with size rejects it.
  wrong_size.size = index->size + 1;
  EXPECT_FALSE(decompress(wrong_size));
}

}  // namespace
}  // namespace quillery::ui
