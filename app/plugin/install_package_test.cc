/*
 * Drives the plugin installer from end to end against real zip archives, a local HTTPS server and
 * temporary folders. Packages are built with libzip, downloaded or read, previewed and stashed
 * under a token, then confirmed into a plugins folder, replaced or removed, with the folder
 * contents compared after each step. Tables of cases pin the exact error text and, for downloads,
 * how many requests reached the server. The later tests fail or kill the work at successive
 * file-system calls, through the replaceable call table of fs, and check that the plugins folder
 * still holds one whole version.
 */
#include "app/plugin/install_package.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/digest/digest.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::plugin::install {
namespace {

using quillery::testing::dir_names;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The provider and media kind ids derive from `id`, so that they refer to each other: "demo" gives
// kind "demo_kind" and provider "demo_a", which is also the kind's default provider.
std::string manifest_text(const std::string& id = "demo", const std::string& version = "1.0",
                          const json::Value& extra = json::Value::object()) {
  json::Value m = {
      {"schema_version", 1},
      {"id", id},
      {"version", version},
      {"display_name", "Demo"},
      {"binary", "bin/run"},
      {"media_kinds",
       {{{"id", id + "_kind"}, {"display_name", "Kind"}, {"default_provider_id", id + "_a"}}}},
      {"providers",
       {{{"id", id + "_a"}, {"display_name", "A"}, {"supported_kinds", {id + "_kind"}}}}},
  };
  // Merges at the top level only: a key in `extra` replaces the whole value of the same key, so a
  // caller that changes one nested field must pass the complete object.
  m.update(extra);
  return m.dump();
}

// One archive entry: a file (or a directory when the name ends with "/").
struct Entry {
  std::string name;
  std::string data;
  // The entry keeps its data, which is then the link's target text, and is marked as a link in its
  // Unix mode.
  bool symlink = false;
  bool encrypted = false;
  // Repeats `data` this many times through one buffer (large entries).
  std::size_t repeat = 1;
};

// Builds a zip archive with libzip and returns its bytes.
std::string make_zip(const std::vector<Entry>& entries) {
  ScopedTempDir dir("zip");
  const std::string path = dir.path("p.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  // libzip reads a buffer source when the archive is closed, not when the entry is added, so each
  // entry's data must live until zip_close. The reserve matters too: growing the vector would move
  // the strings, and a short string keeps its characters inside the object, so its data pointer
  // would change.
  std::vector<std::string> bigs;
  bigs.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.name.ends_with("/")) {
      EXPECT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW), 0);
      continue;
    }
    bigs.push_back(std::string());
    std::string& data = bigs.back();
    for (std::size_t i = 0; i < e.repeat; ++i) data += e.data;
    // The last argument 0 leaves the buffer owned by `bigs`; with 1, libzip would free memory that
    // belongs to a std::string.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.symlink) {
      // The upper 16 bits of a zip entry's external attributes hold the Unix mode, hence the
      // shift; the file type S_IFLNK is what makes the entry a link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777) << 16);
    }
    if (e.encrypted)
      zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret");
  }
  // The archive is written here, so compression and write errors show up in this result and not in
  // the calls above.
  EXPECT_EQ(zip_close(z), 0);
  return file_contents(path);
}

std::string plugin_zip(const std::string& id = "demo", const std::string& version = "1.0",
                       std::vector<Entry> more = {}) {
  // The manifest comes first and `more` last, so an extra entry with the same cleaned path meets
  // files that are already there. The script's text carries the version, which lets a test tell
  // from bin/run alone which version is installed.
  std::vector<Entry> entries = {{"manifest.json", manifest_text(id, version)},
                                {"bin/run", "#!/bin/sh\necho " + version + "\n"}};
  entries.insert(entries.end(), more.begin(), more.end());
  return make_zip(entries);
}

// A staging whose clock the test drives.
struct DrivenClock {
  // Moves only when a test changes it, so ages can be checked to the exact second without
  // sleeping.
  std::chrono::steady_clock::time_point now{};
  // Stays fixed, so successive tokens are asked for in the same nanosecond and must still come out
  // different.
  std::uint64_t nanos = 1'700'000'000'000'000'000ULL;
  // Both functions read this object through `this`, so it must outlive the staging that uses them
  // and must not be moved meanwhile.
  PluginInstallStaging::Clock clock() {
    return {[this] { return now; }, [this] { return nanos; }};
  }
};

// ---------------------------------------------------------------------------
// Download

class Download : public ::testing::Test {
 protected:
  // The certificates are made once for the suite, while the server and the client are made anew
  // for each test.
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir("certs");
    auto certs = quillery::testing::make_test_certificates(dir_->dir());
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = new quillery::testing::TestCertificates(*certs);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    server_ =
        std::make_unique<quillery::testing::HttpServer>(certs_->server_cert, certs_->server_key);
    auto& r = server_->routes();
    // Recorded before the answer goes out (a logger runs after it, so the
    // client could read the count before the last request was added).
    r.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // Handlers run on the server's threads while the test thread reads and clears the list, so
      // both sides take the lock.
      std::lock_guard lock(mutex_);
      seen_.push_back(req.path);
      // Unhandled passes the request on to the routes below; another answer would end it here.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Serves a chain of n redirects: /hop/2 leads to /hop/1, then to /hop/0, which answers "done".
    // A fetch of /hop/n that runs to its end therefore takes n + 1 requests.
    r.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "application/octet-stream");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(n - 1));  // relative
    });
    // The target is refused for its scheme, so nothing has to listen at that address.
    r.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "http://127.0.0.1:1/x");
    });
    // A 3xx status without a Location header, which shows how the download treats a redirect that
    // names no target.
    r.Get("/not-modified",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoull(req.matches[1]), 'z'), "application/octet-stream");
    });
    r.Get("/pkg.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(package(), "application/zip");
    });
    r.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(latest_, "application/json");
    });
    ASSERT_TRUE(server_->start());
    auto builder = network::ClientBuilder();
    // The download follows redirects itself to check the scheme and count the hops. A client that
    // followed them first would hide both from it.
    builder.redirects(network::RedirectPolicy::none());
    builder.add_ca_file_for_testing(certs_->ca_cert);
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error().message();
    client_.emplace(std::move(*built));
  }
  std::string url(const std::string& path) const { return server_->url(path); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Built once and then shared: zip entries carry a modification time, so a second build could
  // differ in its bytes, and the digest computed by a test would no longer match what the server
  // sends.
  static const std::string& package() {
    static const std::string bytes = plugin_zip("demo", "1.2.0");
    return bytes;
  }
  // Clears the recorded requests as well, so the count that follows belongs to this version file
  // alone.
  void serve_latest(std::string text) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(text);
    seen_.clear();
  }
  std::string latest_;

  static ScopedTempDir* dir_;
  static quillery::testing::TestCertificates* certs_;
  std::unique_ptr<quillery::testing::HttpServer> server_;
  std::optional<network::HttpClient> client_;
  // Guards `latest_` and `seen_`, which the server's handlers and the test thread share.
  std::mutex mutex_;
  std::vector<std::string> seen_;
};
ScopedTempDir* Download::dir_ = nullptr;
quillery::testing::TestCertificates* Download::certs_ = nullptr;

TEST_F(Download, FollowsItsOwnRedirectRules) {
  struct Case {
    std::string url;
    std::optional<std::string> error;  // none: the body "done"
    std::size_t requests;
  };
  // Dropping five characters removes "https" and keeps "://host:port/hop/0", so only the scheme
  // changes.
  const std::string http_url = "http" + url("/hop/0").substr(5);
  const std::string upper = "HTTPS" + url("/hop/0").substr(5);
  // The request counts show where the download stops. /hop/5 takes five redirects and six
  // requests, from /hop/5 to /hop/0. /hop/6 also makes six, down to /hop/1, whose answer would be
  // the sixth redirect and is refused before /hop/0 is asked for. A plain http address is refused
  // with no request at all, and an upper-case scheme counts as https.
  const std::vector<Case> cases = {
      {http_url, "scheme `http` is not allowed (HTTPS only)", 0},
      {upper, std::nullopt, 1},
      {url("/to-http"), "scheme `http` is not allowed (HTTPS only)", 1},
      {url("/hop/5"), std::nullopt, 6},
      {url("/hop/6"), "redirect cap of 5 hops exceeded", 6},
      {url("/not-modified"), "redirect target had no Location header", 1},
      {url("/missing"), "download " + url("/missing") + " returned 404", 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    auto body = download_url_to_bytes(c.url, *client_);
    if (c.error) {
      ASSERT_FALSE(body) << c.url;
      EXPECT_EQ(body.error().message, *c.error) << c.url;
    } else {
      ASSERT_TRUE(body) << c.url << ": " << body.error().message;
      EXPECT_EQ(*body, "done");
    }
    EXPECT_EQ(seen().size(), c.requests) << c.url;
  }
}

TEST_F(Download, BodyCapCountsTheCrossingChunk) {
  // Exactly 50 MiB still passes, so the cap is inclusive.
  auto exact = download_url_to_bytes(url("/bytes/52428800"), *client_);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kPackageByteCap);

  auto over = download_url_to_bytes(url("/bytes/52428801"), *client_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, InstallErrorKind::BodyTooLarge);
  EXPECT_THAT(over.error().message, HasSubstr("exceeds installer cap of 52428800 bytes"));
  // The body is one byte over the cap, so the total that crosses it ends in 52428801; the prefix
  // leaves out that last digit.
  EXPECT_THAT(over.error().message, StartsWith("downloaded body is 5242880"));
}

TEST_F(Download, SendFailureNamesTheUrl) {
  // Nothing is expected to listen on port 1, so the connection fails before there is a status,
  // which gives the Download kind and not an HTTP status error.
  auto body = download_url_to_bytes("https://127.0.0.1:1/p.zip", *client_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, InstallErrorKind::Download);
  EXPECT_THAT(body.error().message, StartsWith("download https://127.0.0.1:1/p.zip: "));
}

TEST_F(Download, LatestJsonChecksTheFileThenThePackage) {
  const std::string digest = quillery::digest::sha256_hex(package());
  std::string upper = digest;
  // toupper is undefined for negative values, and char may be signed, hence the cast to unsigned
  // char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto latest = [&](const std::string& id, const std::string& version, const std::string& sha) {
    return json::Value{{"plugin_id", id},
                       {"version", version},
                       {"download_url", url("/pkg.zip")},
                       {"sha256", sha},
                       {"notes", "ignored"}}
        .dump();
  };
  // Well formed as a digest, so it passes the check of its shape and fails only when compared with
  // the package.
  const std::string wrong(64, 'a');
  // One character short, with only hex digits left, so its length alone is at fault.
  const std::string short_digest = digest.substr(1);
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // none: previewed
    std::size_t requests;
  };
  // A count of 1 means the version file itself was refused and the package never asked for; 2
  // means the package was fetched first. With version and sha256 both blank, version is the one
  // reported. In "space around", a space and 63 digits make 64 characters and are still refused,
  // so the value is neither trimmed nor judged by length alone. The id "demo " is likewise
  // compared untrimmed, and only after the checksum has matched.
  const std::vector<Case> cases = {
      {"upper-case digest", latest("demo", "1.2.0", upper), std::nullopt, 2},
      {"no sha256", R"({"plugin_id":"demo","version":"1.2.0","download_url":"x"})",
       "latest.json is not valid JSON: missing field `sha256`", 1},
      {"repeated key", R"({"plugin_id":"demo","plugin_id":"demo"})",
       "latest.json is not valid JSON: duplicate field `plugin_id`", 1},
      {"blank sha256", latest("demo", "1.2.0", "   "), "latest.json is missing field `sha256`", 1},
      {"blank version first", latest("demo", " ", ""), "latest.json is missing field `version`", 1},
      {"63 characters", latest("demo", "1.2.0", short_digest),
       "latest.json is not valid JSON: sha256 must be 64 hex characters, got '" + short_digest +
           "'",
       1},
      {"space around", latest("demo", "1.2.0", " " + digest.substr(1)),
       "latest.json is not valid JSON: sha256 must be 64 hex characters, got ' " +
           digest.substr(1) + "'",
       1},
      {"checksum", latest("demo", "1.2.0", wrong),
       "latest.json checksum mismatch: expected " + wrong + ", got " + digest, 2},
      {"id with a space", latest("demo ", "1.2.0", digest),
       "latest.json plugin_id mismatch: registry says `demo `, zip manifest says `demo`", 2},
      {"version", latest("demo", "1.2", digest),
       "latest.json version mismatch: registry says `1.2`, zip manifest says `1.2.0`", 2},
  };
  ScopedTempDir dir;
  PluginInstallStaging staging(PluginInstallStaging::system_clock(), dir.dir());
  for (const Case& c : cases) {
    serve_latest(c.text);
    auto preview =
        prepare_from_latest_json(*client_, url("/latest.json"), dir.path("plugins"), staging);
    if (c.error) {
      ASSERT_FALSE(preview) << c.name;
      EXPECT_THAT(preview.error().message, StartsWith(*c.error)) << c.name;
      // A refusal leaves nothing staged, even when the package had already been downloaded.
      EXPECT_EQ(staging.staged_count(), 0u) << c.name;
    } else {
      ASSERT_TRUE(preview) << c.name << ": " << preview.error().message;
      EXPECT_EQ(preview->version, "1.2.0");
      // Frees the slot again; a leftover package would break the zero count that the refused cases
      // after this one expect.
      cancel(staging, preview->token);
    }
    EXPECT_EQ(seen().size(), c.requests) << c.name;
  }
}

TEST_F(Download, LatestJsonSizeCap) {
  // Lacks the other fields on purpose: the missing-field error can only come from a reader that
  // received the whole text, which tells a file at the cap from one over it.
  std::string text = json::Value{{"plugin_id", "demo"}}.dump();
  // Spaces after the value are legal JSON, so the text grows to exactly 1,048,576 bytes without a
  // change in meaning.
  text.append(kLatestJsonByteCap - text.size(), ' ');
  serve_latest(text);
  auto exact = download_latest_json(*client_, url("/latest.json"));
  ASSERT_FALSE(exact);  // read in full: the reader then misses a field
  EXPECT_THAT(exact.error().message, StartsWith("latest.json is not valid JSON: missing field"));
  // One more space crosses the cap, and the size error now comes before the missing field is
  // noticed.
  serve_latest(text + " ");
  auto over = download_latest_json(*client_, url("/latest.json"));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message, HasSubstr("exceeds installer cap of 1048576 bytes"));
  auto http = download_latest_json(*client_, "http" + url("/latest.json").substr(5));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message, "scheme `http` is not allowed (HTTPS only)");
}

// ---------------------------------------------------------------------------
// Package reading and preparing

TEST(PackageReading, RefusesBadPackages) {
  // The manifest and the binary count as entries too, so the loop adds 4094 empty files, f2 to
  // f4095, to reach 4096.
  std::vector<Entry> many = {{"manifest.json", manifest_text()}, {"bin/run", "x"}};
  while (many.size() < kEntryCap) many.push_back({"f" + std::to_string(many.size()), ""});
  const std::string at_cap = make_zip(many);
  many.push_back({"one-more", ""});
  const std::string over_cap = make_zip(many);
  // A manifest padded with spaces to an exact size.
  auto padded = [](std::size_t size) {
    // The size must not be below that of the plain manifest, or the unsigned subtraction below
    // would wrap round.
    std::string text = manifest_text();
    text.append(size - text.size(), ' ');
    return make_zip({{"manifest.json", text}});
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;
  };
  // The manifest over the cap is 1,053,576 bytes long, yet the message names 1048577: the count
  // given is one past the cap and not the real size. A manifest in a subfolder and an encrypted
  // one are both reported as missing, not as unreadable. The case "{}" is readable JSON and gets
  // as far as validation.
  const std::vector<Case> cases = {
      {"not a zip", "hello", "zip parse failed: "},
      {"4096 entries", at_cap, std::nullopt},
      {"4097 entries", over_cap, "zip declares 4097 entries, exceeds installer cap of 4096"},
      {"manifest at cap", padded(kManifestByteCap), std::nullopt},
      {"manifest over cap", padded(kManifestByteCap + 5000),
       "manifest.json is 1048577 bytes uncompressed, exceeds installer cap of 1048576"},
      {"manifest in a folder", make_zip({{"sub/manifest.json", manifest_text()}}),
       "zip is missing `manifest.json` at the archive root"},
      {"encrypted manifest", make_zip({{"manifest.json", manifest_text(), false, true}}),
       "zip is missing `manifest.json` at the archive root"},
      {"invalid manifest", make_zip({{"manifest.json", "{}"}}), "manifest validation failed: "},
  };
  for (const Case& c : cases) {
    auto read = parse_manifest_from_body(c.bytes, kEntryCap, kManifestByteCap);
    if (c.error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_THAT(read.error().message, StartsWith(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(read) << c.name << ": " << read.error().message;
    }
  }
}

TEST(PackageReading, PreviewListsHeaderNamesNotValues) {
  // Turns name and value pairs into a JSON array of two-element arrays.
  auto pairs = [](std::vector<std::pair<std::string, std::string>> list) {
    json::Value out = json::Value::array();
    // Value::array is spelled out because a bare brace list of string pairs would be taken for an
    // object, which could not hold a repeated name.
    for (auto& [name, value] : list) out.push_back(json::Value::array({name, value}));
    return out;
  };
  const json::Value extra = {
      {"description", nullptr},
      {"host_capabilities",
       {{"http_fetch",
         {{"allowed_hosts",
           {"api.example.com", "*.IMG.Example.org", "Cache.example.net.:8080", "Cache.example.net."}},
          {"static_headers", pairs({{"x-key", "secret"}, {"X-Key", "secret2"}})},
          {"provider_static_headers",
           {{"demo_a", pairs({{"x-key", "other"}, {"Accept", "a"}})}}}}},
        {"allow_http_hosts", {"Cache.example.net."}}}}};
  json::Value m = json::parse(manifest_text("demo", "1.0", extra)).value();
  // With the key gone, not just null, the preview must still carry "description" as null.
  m.erase("description");
  const std::string bytes = make_zip({{"manifest.json", m.dump()}});
  ScopedTempDir dir;
  PluginInstallStaging staging;
  // A regular file stands where the plugin folder would be, and that is enough for the preview to
  // report the plugin as installed.
  put_file(dir.path("plugins/demo"), "a plain file counts");
  auto preview = prepare_from_bytes(dir.path("plugins"), bytes, staging);
  ASSERT_TRUE(preview) << preview.error().message;
  const json::OrderedValue j = to_json(*preview);
  // One search covers both "secret" and "secret2", wherever in the reply a value might turn up.
  EXPECT_EQ(json::write_compact(j).find("secret"), std::string::npos);
  // Names from the general and the provider lists are joined: the two "x-key" merge, while "X-Key"
  // differs in case and stays. Byte order puts upper case first, so A (65) comes before X (88) and
  // x (120).
  EXPECT_EQ(j["static_header_names"], json::OrderedValue({"Accept", "X-Key", "x-key"}));
  // The hosts as the allowlist grants them, the plain-HTTP ones after the
  // others, in the manifest's order.
  EXPECT_EQ(j["allowed_hosts"],
            json::OrderedValue({"api.example.com", "*.img.example.org", "cache.example.net.:8080",
                                "cache.example.net."}));
  EXPECT_EQ(j["allow_http_hosts"], json::OrderedValue({"cache.example.net."}));
  // The order of the keys is part of the reply's form, which is why the preview is written to an
  // OrderedValue.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "plugin_id", "version", "display_name",
                                            "description", "provider_ids", "allowed_hosts",
                                            "allow_http_hosts", "static_header_names",
                                            "binary_path", "already_installed"}));
  EXPECT_TRUE(j["description"].is_null());
  EXPECT_TRUE(j["already_installed"].get<bool>());
  EXPECT_EQ(j["binary_path"], "bin/run");
  EXPECT_EQ(staging.staged_count(), 1u);
}

TEST(PackageReading, FileChecksComeBeforeReading) {
  ScopedTempDir dir;
  PluginInstallStaging staging;
  const std::string big = dir.path("big.zip");
  put_file(big, "");
  // Sets the size to one byte over the cap without writing 50 MiB; the file stays sparse.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kPackageByteCap + 1)), 0);
  // Any attempt to open the file would fail with EIO: the size refuses it first.
  fs::ScopedSyscallFault no_open(fs::Op::Open, EIO, 1, -1, "big.zip");
  auto too_big = prepare_from_file(dir.path("plugins"), big, staging);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message,
            "downloaded body is 52428801 bytes, exceeds installer cap of 52428800 bytes");
  // No attempt at all was made to open the file, so the refusal rests on its stat result alone.
  EXPECT_EQ(no_open.calls_seen(), 0);

  auto folder = prepare_from_file(dir.path("plugins"), dir.dir(), staging);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "io error: not a regular file: " + dir.dir());
  auto bad = prepare_from_file(dir.path("plugins"), dir.path("nope.zip"), staging);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, StartsWith("io error: stat " + dir.path("nope.zip") + ": "));
  // None of the three refusals got as far as stashing a package.
  EXPECT_EQ(staging.staged_count(), 0u);
}

// ---------------------------------------------------------------------------
// Staging

TEST(Staging, LimitsAgeAndTokens) {
  ScopedTempDir dir;
  DrivenClock t;
  PluginInstallStaging staging(t.clock(), dir.dir());
  std::vector<std::string> tokens;
  // Every stash in the same nanosecond: each keeps its own package.
  for (int i = 0; i < 4; ++i) {
    auto token = staging.stash("package " + std::to_string(i));
    ASSERT_TRUE(token) << token.error().message;
    tokens.push_back(*token);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(file_contents(fs::join_path(staging.temp_dir(), tokens[i] + ".zip")),
              "package " + std::to_string(i));
  }
  struct stat st {};
  // The mode is read from the folder itself, since the packages in it must be out of reach for
  // other users.
  ASSERT_EQ(::stat(staging.temp_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Four packages of nine bytes each ("package 0") make the 36 bytes in the message. The entry
  // count is what refuses this one, as the byte total is far below its cap.
  auto full = staging.stash("x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "install staging is full (4/4 entries, 36/104857600 bytes); cancel a pending install "
            "or wait for the existing ones to expire");
  // At 299 seconds the four packages still fill the staging. One second more brings them to the
  // limit of 300, which already counts as expired.
  t.now += std::chrono::seconds(299);
  EXPECT_FALSE(staging.stash("x"));
  t.now += std::chrono::seconds(1);
  EXPECT_TRUE(staging.stash("x"));  // all four expired at exactly 300 s
  EXPECT_EQ(staging.staged_count(), 1u);
  // Eviction deletes the files along with the entries, so the folder holds just the new package.
  EXPECT_EQ(dir_names(staging.temp_dir()).size(), 1u);
  // (The new stash may reuse the first token's number, now free again.)
  auto expired = staging.take_for_confirm(tokens[3]);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "install token is unknown or expired");
}

TEST(Staging, ByteCapAndConfirmingTokens) {
  ScopedTempDir dir;
  DrivenClock t;
  PluginInstallStaging staging(t.clock(), dir.dir());
  // Leaves room for exactly ten bytes: 104,857,600 - 10 = 104,857,590. Eleven more would make
  // 104,857,601 and are refused, while ten reach the cap and fit.
  auto first = staging.stash(std::string(PluginInstallStaging::kMaxBytes - 10, 'a'));
  ASSERT_TRUE(first);
  auto over = staging.stash(std::string(11, 'b'));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message, HasSubstr("(1/4 entries, 104857590/104857600 bytes)"));
  EXPECT_TRUE(staging.stash(std::string(10, 'c')));

  // A confirming token is neither cancelled nor evicted.
  auto taken = staging.take_for_confirm(*first);
  ASSERT_TRUE(taken);
  staging.cancel(*first);
  // Past the limit of 300 seconds for both packages, though only the first is marked as
  // confirming.
  t.now += std::chrono::seconds(400);
  // Reading the count evicts nothing: the second package is too old as well and is still counted.
  EXPECT_EQ(staging.staged_count(), 2u);
  // A failed confirmation takes the mark off but keeps the package, which from here on ages out
  // like the others.
  staging.finish_confirm(*first, false);
  // The failed confirmation is past its age: the next operation evicts it.
  staging.cancel("unknown");
  EXPECT_EQ(staging.staged_count(), 0u);
}

TEST(Staging, StagedFileRemovedBySomeoneElse) {
  ScopedTempDir dir;
  PluginInstallStaging staging(PluginInstallStaging::system_clock(), dir.dir());
  auto token = staging.stash("pkg");
  ASSERT_TRUE(token);
  const std::string path = fs::join_path(staging.temp_dir(), *token + ".zip");
  // Removes the file behind the staging's back, while its entry stays in memory.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto taken = staging.take_for_confirm(*token);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "io error: open staged zip " + path + ": No such file or directory");
  // A package that cannot be opened keeps its entry; only the open is reported as failed.
  EXPECT_EQ(staging.staged_count(), 1u);
}

// ---------------------------------------------------------------------------
// Confirmation

class Confirm : public ::testing::Test {
 protected:
  // Neither "data" nor "plugins" exists at first, so the first confirmation has to create both
  // levels.
  std::string plugins() const { return dir_.path("data/plugins"); }
  // Stashes and confirms in one step. A refused confirmation keeps the package staged, and
  // `token_out` gives the caller the token to cancel it or to try again.
  InstallResult<InstallReport> install(const std::string& bytes, bool overwrite = false,
                                       std::string* token_out = nullptr) {
    auto token = staging_.stash(bytes);
    EXPECT_TRUE(token);
    if (token_out != nullptr) *token_out = *token;
    return confirm(plugins(), staging_, *token, overwrite);
  }
  // Nothing but installed plugin folders in the plugins folder.
  std::vector<std::string> plugin_folder() const { return dir_names(plugins()); }

  ScopedTempDir dir_;
  // Staged archives live apart from the plugins folder, so a look into that folder shows only what
  // the confirmation put there.
  ScopedTempDir tmp_;
  // Built from `tmp_`, so it must be declared after it; it is also destroyed first, while its
  // parent folder still exists.
  PluginInstallStaging staging_{PluginInstallStaging::system_clock(), tmp_.dir()};
};

TEST_F(Confirm, InstallsAndReports) {
  // Each extra entry stands for one rule: the path is cleaned to docs/readme.txt, the __MACOSX
  // tree and a file named exactly .DS_Store are left out, a name that merely ends in .DS_Store is
  // kept, and a link entry is not made into a link.
  auto report = install(plugin_zip("demo", "1.0",
                                   {{"./docs//readme.txt", "hi"},
                                    {"__MACOSX/._run", "junk"},
                                    {"docs/.DS_Store", "junk"},
                                    {"keep.DS_Store", "kept"},
                                    {"link", "/etc/passwd", true}}));
  ASSERT_TRUE(report) << report.error().message;
  const std::string folder = plugins() + "/demo";
  EXPECT_EQ(report->install_path, folder);
  EXPECT_EQ(
      json::write_compact(to_json(*report)),
      R"({"plugin_id":"demo","version":"1.0","display_name":"Demo","provider_ids":["demo_a"],)"
      R"("allowed_hosts":[],"allow_http_hosts":[],"static_header_names":[],"install_path":")" +
          folder + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/bin/run").c_str(), &st), 0);
  // make_zip sets no Unix mode on bin/run, so the execute bits come from the installer and not
  // from the archive.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(file_contents(folder + "/docs/readme.txt"), "hi");
  EXPECT_EQ(file_contents(folder + "/keep.DS_Store"), "kept");
  EXPECT_FALSE(path_exists(folder + "/__MACOSX"));
  EXPECT_FALSE(path_exists(folder + "/docs/.DS_Store"));
  // Uses lstat because stat would follow a link and report the regular file behind it.
  ASSERT_EQ(::lstat((folder + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(file_contents(folder + "/link"), "/etc/passwd");
  EXPECT_EQ(plugin_folder(), std::vector<std::string>{"demo"});
  // A successful confirmation uses up the staged package.
  EXPECT_EQ(staging_.staged_count(), 0u);
}

TEST_F(Confirm, RefusedPackagesLeaveNothing) {
  const std::string manifest = manifest_text();
  // Changes only the binary's path, so the manifest stays valid in its other fields.
  auto with_binary = [](const std::string& binary) {
    json::Value m = json::parse(manifest_text()).value();
    m["binary"] = binary;
    return m.dump();
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  // The bad names come after a good manifest and binary, so the refusal has to hold even when
  // earlier entries were fine. The drive case needs no slash: "C:x" is enough. In the last case
  // "./manifest.json" cleans to the same path as the manifest that was validated, and the
  // confirmation notices that the text on disk is no longer the one it checked.
  const std::vector<Case> cases = {
      {"dot-dot",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {"../x", "x"}},
       "zip entry `../x` would escape the install directory (path traversal refused)"},
      {"absolute",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {"/abs", "x"}},
       "zip entry `/abs` would escape"},
      {"drive",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {"C:x", "x"}},
       "zip entry `C:x` would escape"},
      {"backslash",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {"a\\b", "x"}},
       "zip entry `a\\b` would escape"},
      {"dot",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {".", "x"}},
       "zip entry `.` would escape"},
      {"binary missing",
       {{"manifest.json", manifest}},
       "manifest declared binary `bin/run` but it's not in the zip"},
      {"binary is a folder",
       {{"manifest.json", manifest}, {"bin/run/", ""}},
       "manifest declared binary `bin/run` but it's not in the zip"},
      {"binary with backslash",
       {{"manifest.json", with_binary("bin\\run")}, {"bin/run", "x"}},
       "manifest validation failed: invalid binary path `bin\\run`"},
      {"manifest replaced by a later entry",
       {{"manifest.json", manifest}, {"bin/run", "x"}, {"./manifest.json", with_binary("other")}},
       "manifest validation failed: extracted manifest.json differs from the validated manifest"},
  };
  for (const Case& c : cases) {
    std::string token;
    auto report = install(make_zip(c.entries), false, &token);
    ASSERT_FALSE(report) << c.name;
    EXPECT_THAT(report.error().message, StartsWith(c.error)) << c.name;
    // The listing includes hidden names, so a leftover extraction folder would show here as well.
    EXPECT_TRUE(plugin_folder().empty()) << c.name;
    EXPECT_EQ(staging_.staged_count(), 1u) << c.name;  // still staged, cancellable
    cancel(staging_, token);
    EXPECT_EQ(staging_.staged_count(), 0u) << c.name;
  }
}

TEST_F(Confirm, ExtractionCapCountsEveryFile) {
  const std::string manifest = manifest_text();
  const std::string binary = "x";
  const std::size_t chunk = 1 << 20;
  // The rest of 209,715,200 bytes, as many 1 MiB runs of zeros plus a tail.
  const std::size_t rest = kExtractByteCap - manifest.size() - binary.size();
  // The cap is 200 MiB and the manifest and binary take far less than one, so 199 whole runs go
  // into "zeros" and the tail fills the last MiB less those two files. With `extra` at 1 the total
  // is 209,715,201 bytes.
  auto bomb = [&](std::size_t extra) {
    std::vector<Entry> entries = {{"manifest.json", manifest}, {"bin/run", binary}};
    entries.push_back({"zeros", std::string(chunk, '\0'), false, false, rest / chunk});
    entries.push_back({"tail", std::string(rest % chunk + extra, '\0')});
    return make_zip(entries);
  };
  auto exact = install(bomb(0));
  ASSERT_TRUE(exact) << exact.error().message;
  // Without this the second package, which has the same id, would be refused as already installed
  // before its size mattered.
  ASSERT_TRUE(uninstall(plugins(), "demo"));
  auto over = install(bomb(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, InstallErrorKind::ExtractTooLarge);
  EXPECT_THAT(over.error().message, HasSubstr("exceeds installer cap of 209715200"));
  EXPECT_TRUE(plugin_folder().empty());
}

TEST_F(Confirm, ReplacesOnlyWhenAsked) {
  ASSERT_TRUE(install(plugin_zip("demo", "1.0")));
  std::string token;
  // The refusal keeps the token, so the same staged package can be confirmed again below, this
  // time with permission to overwrite.
  auto refused = install(plugin_zip("demo", "2.0"), false, &token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "plugin `demo` is already installed at " + plugins() +
                                         "/demo. Uninstall it first before installing again.");
  EXPECT_THAT(file_contents(plugins() + "/demo/bin/run"), HasSubstr("1.0"));
  auto replaced = confirm(plugins(), staging_, token, true);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_THAT(file_contents(plugins() + "/demo/bin/run"), HasSubstr("2.0"));
  EXPECT_EQ(plugin_folder(), std::vector<std::string>{"demo"});
  // The success above used up the token, so a repeated confirmation finds nothing to install.
  auto again = confirm(plugins(), staging_, token, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, InstallErrorKind::UnknownToken);
}

TEST_F(Confirm, DanglingLinkNamedLikeThePluginIsMovedAside) {
  ASSERT_TRUE(fs::create_directories(plugins()));
  ASSERT_EQ(::symlink((dir_.dir() + "/nowhere").c_str(), (plugins() + "/demo").c_str()), 0);
  // Overwriting was not allowed here, and yet it succeeds: a link whose target is missing does not
  // count as an installed plugin.
  auto report = install(plugin_zip());
  ASSERT_TRUE(report) << report.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat((plugins() + "/demo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Nothing was written through the link, or its target would exist now.
  EXPECT_FALSE(path_exists(dir_.dir() + "/nowhere"));
}

TEST(Publish, RestoresTheOldVersionWhenTheFinalRenameFails) {
  ScopedTempDir dir;
  const std::string plugins = dir.path("plugins");
  // Starts each half of the test from the same two folders, an installed "old" and an extracted
  // "new".
  auto setup = [&] {
    quillery::testing::empty_roots({dir.dir()});
    put_file(plugins + "/demo/manifest.json", "old");
    put_file(plugins + "/.install-staging-1-2/manifest.json", "new");
  };
  const std::string staging = plugins + "/.install-staging-1-2";
  const std::string final_dir = plugins + "/demo";

  setup();
  // The renames come in a fixed order: 1 moves the old folder aside, 2 moves the new one into
  // place, and 3 happens only after 2 failed and puts the old one back.
  int calls = 0;
  auto fail_second = [&](const std::string& from, const std::string& to) -> fs::FsStatus {
    // Fails only the second rename, so the third can restore the old version.
    if (++calls == 2) return fs::make_os_error("rename", from, EIO);
    return fs::rename_noreplace(from, to);
  };
  auto restored = publish_over_existing(staging, final_dir, plugins, "demo", fail_second);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message,
              StartsWith("io error: rename staging→final failed (existing install restored): "));
  EXPECT_EQ(file_contents(final_dir + "/manifest.json"), "old");
  // The extraction folder and the marker are gone too, not only the backup.
  EXPECT_EQ(dir_names(plugins), std::vector<std::string>{"demo"});

  setup();
  calls = 0;
  auto fail_after_first = [&](const std::string& from, const std::string& to) -> fs::FsStatus {
    // Fails the restoring rename as well, the one case where the plugin's own name is left empty.
    if (++calls >= 2) return fs::make_os_error("rename", from, EIO);
    return fs::rename_noreplace(from, to);
  };
  auto stuck = publish_over_existing(staging, final_dir, plugins, "demo", fail_after_first);
  ASSERT_FALSE(stuck);
  const std::vector<std::string> left = dir_names(plugins);
  // The backup is now the only copy of the old version, so it must stay while the other leftovers
  // are removed.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith(".uninstall-backup-demo-"));
  EXPECT_EQ(file_contents(plugins + "/" + left[0] + "/manifest.json"), "old");
  EXPECT_THAT(stuck.error().message, HasSubstr("ALSO failed to restore backup"));
  // The message names both paths, so the user can put the old version back by hand.
  EXPECT_THAT(stuck.error().message,
              HasSubstr("rename `" + plugins + "/" + left[0] + "` to `" + final_dir + "`"));
}

// Each file-system call of a replacing confirmation failed in turn: the
// plugins folder holds the old version or the new one, never a mix.
TEST(ConfirmFaults, ReplacementIsAllOrNothing) {
  ScopedTempDir root("campaign");
  ScopedTempDir tmp;
  const std::string plugins = root.path("plugins");
  // Each version has a file that the other lacks, so a mixture of the two shows up as a difference
  // in the tree.
  const std::string v1 = plugin_zip("demo", "1.0", {{"old-only.txt", "old"}});
  const std::string v2 = plugin_zip("demo", "2.0", {{"docs/new-only.txt", "new"}});
  // Held by pointer because a staging can be neither copied nor assigned, and each run of the
  // campaign needs a new one.
  auto staging =
      std::make_unique<PluginInstallStaging>(PluginInstallStaging::system_clock(), tmp.dir());
  std::string token;
  auto install_v1 = [&] {
    // Uses a staging of its own, so the one under test holds just version 2.
    PluginInstallStaging first(PluginInstallStaging::system_clock(), tmp.dir());
    auto t = first.stash(v1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(confirm(plugins, first, *t, false));
  };
  // The expected tree: version 2 alone.
  install_v1();
  token = *staging->stash(v2);
  ASSERT_TRUE(confirm(plugins, *staging, token, true));
  // Taken from an undisturbed replacement, and so the tree that a successful run has to end with.
  const quillery::testing::Tree expected = quillery::testing::snapshot_tree({root.dir()});

  quillery::testing::FaultCampaign campaign;
  campaign.roots = {root.dir()};
  // Puts version 1 and a fresh token in place before the operation runs, since the previous token
  // may be used up.
  campaign.prepare = [&] {
    install_v1();
    staging =
        std::make_unique<PluginInstallStaging>(PluginInstallStaging::system_clock(), tmp.dir());
    token = *staging->stash(v2);
  };
  campaign.operation = [&] {
    // The result is kept before the recovery pass runs, so the pass cannot turn a failed
    // confirmation into a reported success.
    auto report = confirm(plugins, *staging, token, true);
    // A backup whose own removal failed may stay after a success, with its
    // marker; the next start-up's pass removes both.
    for (const std::string& name : dir_names(plugins)) {
      if (name.starts_with(".uninstall-backup-") || name.starts_with(".install-replacing-")) {
        EXPECT_TRUE(report.has_value()) << report.error().message;
      }
    }
    (void)recover_interrupted_installs(plugins);
    return report.has_value();
  };
  campaign.expected = expected;
  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  // Guards against a campaign that passes because hardly any call was made to fail.
  EXPECT_GT(report.failed_runs, 10);
}

// Kill points: the operation runs in a forked child whose file-system seam
// raises SIGKILL at its N-th call, as a crash or a power cut would stop it.
namespace kill_point {

// Counts the seam calls in the child. The parent never passes through tick, so every fork starts
// again from 0.
std::atomic<long> calls{0};
long kill_at = 0;
// The table that was in force before the counting one; the wrappers pass their calls on to it.
const fs::Syscalls* real = nullptr;

void tick() {
  // fetch_add returns the old value, so adding 1 gives the number of this call. With kill_at 3,
  // two calls have been carried out and the third never starts. SIGKILL cannot be caught, so no
  // clean-up code gets a chance to run.
  if (calls.fetch_add(1) + 1 == kill_at) ::kill(::getpid(), SIGKILL);
}

template <auto Member>
struct Counted;
// Takes the return and argument types from the table's member, so `call` has exactly the type of
// the pointer it replaces and one template serves every signature.
template <typename R, typename... A, R (*fs::Syscalls::*Member)(A...)>
struct Counted<Member> {
  // The table holds plain function pointers, which carry no state; that is why the counter and the
  // real table are globals.
  static R call(A... args) {
    tick();
    return (real->*Member)(args...);
  }
};

fs::Syscalls table() {
  using S = fs::Syscalls;
  // Starts as a copy, so an entry not replaced below still works but is not counted as a kill
  // point.
  S t = fs::syscalls();
  t.open = &Counted<&S::open>::call;
  t.read = &Counted<&S::read>::call;
  t.write = &Counted<&S::write>::call;
  t.fsync = &Counted<&S::fsync>::call;
  t.close = &Counted<&S::close>::call;
  t.fstat = &Counted<&S::fstat>::call;
  t.stat = &Counted<&S::stat>::call;
  t.lstat = &Counted<&S::lstat>::call;
  t.rename = &Counted<&S::rename>::call;
  t.renameat2 = &Counted<&S::renameat2>::call;
  t.link = &Counted<&S::link>::call;
  t.unlink = &Counted<&S::unlink>::call;
  t.rmdir = &Counted<&S::rmdir>::call;
  t.mkdir = &Counted<&S::mkdir>::call;
  t.readlink = &Counted<&S::readlink>::call;
  t.opendir = &Counted<&S::opendir>::call;
  t.readdir = &Counted<&S::readdir>::call;
  t.closedir = &Counted<&S::closedir>::call;
  t.fchmod = &Counted<&S::fchmod>::call;
  t.mkdtemp = &Counted<&S::mkdtemp>::call;
  t.openat = &Counted<&S::openat>::call;
  t.unlinkat = &Counted<&S::unlinkat>::call;
  t.fdopendir = &Counted<&S::fdopendir>::call;
  t.symlink = &Counted<&S::symlink>::call;
  return t;
}

enum class End { Killed, Finished, Failed };

// Runs `operation` in a child killed at its n-th seam call. Finished: it
// made fewer calls and reported success; Failed: anything else.
End run_killed_at(long n, const std::function<bool()>& operation) {
  // The child gets its own copy of memory, so its counter and call table leave the parent
  // untouched, while its file changes are real and can be looked at afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    // Must be taken before the seam is installed, or the wrappers would call themselves.
    real = &fs::syscalls();
    kill_at = n;
    const fs::Syscalls counting = table();
    // The seam stays in place until _exit, which also keeps the child from returning into the test
    // and runs no destructors or exit handlers; the temporary folders belong to the parent.
    fs::ScopedSyscalls seam(counting);
    ::_exit(operation() ? 0 : 3);
  }
  int status = 0;
  // Waiting also makes sure the child is gone before the parent starts to look at the files.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return End::Failed;
  // Only SIGKILL counts as a planned stop; a crash by another signal ends up as Failed.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return End::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return End::Finished;
  return End::Failed;
}

}  // namespace kill_point

// A replacing install killed at every call in turn, then the start-up pass:
// the plugins folder holds the old version or the new one, whole, and no
// staging folder, backup or marker.
TEST(ConfirmKillPoints, ReplacementSurvivesACrashAnywhere) {
  ScopedTempDir root("killpoints");
  ScopedTempDir tmp;
  const std::string plugins = root.path("plugins");
  const std::string v1 = plugin_zip("demo", "1.0", {{"old-only.txt", "old"}});
  const std::string v2 = plugin_zip("demo", "2.0", {{"docs/new-only.txt", "new"}});
  auto install_v1 = [&] {
    // A killed round can leave anything behind, so each one starts from an empty root.
    quillery::testing::empty_roots({root.dir()});
    PluginInstallStaging first(PluginInstallStaging::system_clock(), tmp.dir());
    auto t = first.stash(v1);
    ASSERT_TRUE(t);
    ASSERT_TRUE(confirm(plugins, first, *t, false));
  };
  install_v1();
  const quillery::testing::Tree old_tree = quillery::testing::snapshot_tree({root.dir()});
  {
    PluginInstallStaging staging(PluginInstallStaging::system_clock(), tmp.dir());
    ASSERT_TRUE(confirm(plugins, staging, *staging.stash(v2), true));
  }
  const quillery::testing::Tree new_tree = quillery::testing::snapshot_tree({root.dir()});
  // Equal trees would make the test below meaningless, as no result could be told to be old or
  // new.
  ASSERT_NE(old_tree, new_tree);

  int old_kept = 0;
  int new_kept = 0;
  bool finished = false;
  // Moves the kill one call later each round, until the operation finishes before its number comes
  // up. The limit only stops a run that would never finish.
  for (long n = 1; n < 5000 && !finished; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    install_v1();
    PluginInstallStaging staging(PluginInstallStaging::system_clock(), tmp.dir());
    // Stashed before the fork and outside the seam, so the calls that are counted belong to the
    // confirmation alone.
    const std::string token = *staging.stash(v2);
    const kill_point::End end = kill_point::run_killed_at(
        n, [&] { return confirm(plugins, staging, token, true).has_value(); });
    // Failed would mean that the confirmation was refused or the child ended in some other way,
    // and the round would then say nothing about a kill.
    ASSERT_NE(end, kill_point::End::Failed);
    finished = end == kill_point::End::Finished;

    // Stands for the next start of the program. The names it returns are what it could not settle,
    // so the list has to be empty.
    const std::vector<std::string> unsettled = recover_interrupted_installs(plugins);
    EXPECT_TRUE(unsettled.empty()) << ::testing::PrintToString(unsettled);
    const quillery::testing::Tree now = quillery::testing::snapshot_tree({root.dir()});
    if (now == old_tree) {
      ++old_kept;
    } else if (now == new_tree) {
      ++new_kept;
    } else {
      ADD_FAILURE() << "neither version whole; against the new one:\n"
                    << quillery::testing::describe_tree_diff(new_tree, now)
                    << "against the old one:\n"
                    << quillery::testing::describe_tree_diff(old_tree, now);
    }
    if (finished) {
      // With no kill at all the old version is no longer an acceptable result.
      EXPECT_EQ(now, new_tree);
    }
    // Stops at the first bad kill point, since later rounds would mostly repeat the same report.
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished);
  // Kills fell on both sides of the publication.
  EXPECT_GT(old_kept, 10);
  EXPECT_GT(new_kept, 1);
}

// A child started while a confirmation has the package open (here: while
// its files are written) inherits no descriptor of the staged package.
TEST(ConfirmDescriptors, ChildrenDoNotInheritTheStagedPackage) {
  ScopedTempDir root("cloexec");
  ScopedTempDir tmp;
  PluginInstallStaging staging(PluginInstallStaging::system_clock(), tmp.dir());
  auto token = staging.stash(plugin_zip());
  ASSERT_TRUE(token);
  const std::string staged_dir = staging.temp_dir();

  // A lambda has to be free of captures to become a plain function pointer, so what it needs is
  // kept in static variables.
  static pid_t child = -1;
  static const fs::Syscalls* real = nullptr;
  // Static initialisers run only once, so both values are set again in case the test is repeated
  // in the same process.
  child = -1;
  real = &fs::syscalls();
  fs::Syscalls spawning = fs::syscalls();
  spawning.open = [](const char* path, int flags, mode_t mode) {
    // Extraction opens bin/run for writing while the package is still open for reading, which is
    // the moment of interest. The check for a negative child starts just one process.
    if (child < 0 && std::string_view(path).ends_with("/bin/run")) {
      char sleep_path[] = "/bin/sleep";
      // Long enough for the child to be alive while its descriptors are listed; it is killed right
      // afterwards.
      char seconds[] = "60";
      char* argv[] = {sleep_path, seconds, nullptr};
      // Setting 0 after a failed start prevents another try and makes the check for a positive id
      // fail below.
      if (::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ) != 0) child = 0;
    }
    return real->open(path, flags, mode);
  };
  std::vector<std::string> held;
  {
    fs::ScopedSyscalls seam(spawning);
    ASSERT_TRUE(confirm(root.path("plugins"), staging, *token, false));
  }
  ASSERT_GT(child, 0);
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  // Each entry is a link to what the descriptor refers to, so an inherited package would show its
  // path in the staging folder.
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    held.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // An empty list would let the loop below pass without checking anything.
  EXPECT_FALSE(held.empty());  // its standard streams at least
  for (const std::string& target : held) EXPECT_THAT(target, Not(HasSubstr(staged_dir)));
}

// Cleaning an entry name is idempotent: a cleaned name cleans to itself,
// and nothing cleans to a path outside the install folder.
TEST(SanitizeRelative, CleansOnceAndRefusesEscapes) {
  // "a/C:/x" passes because a drive only matters at the start of the path. "./C:/x" is refused
  // since dropping the "./" would leave "C:/x", a name that is itself refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"bin/run", "bin/run"},
      {"./docs//readme.txt", "docs/readme.txt"},
      {"a/./b/", "a/b"},
      {"a/C:/x", "a/C:/x"},
      {"keep.DS_Store", "keep.DS_Store"},
      {"./C:/x", std::nullopt},
      {".//c:", std::nullopt},
      {"C:x", std::nullopt},
      {"/abs", std::nullopt},
      {"./../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\b", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    const std::optional<std::string> cleaned = sanitize_relative(name);
    EXPECT_EQ(cleaned, want) << name;
    if (cleaned) {
      // Compares the second cleaning with the first, so a rule that shows its effect only on a
      // cleaned name is caught.
      EXPECT_EQ(sanitize_relative(*cleaned), cleaned) << name;
    }
  }
}

// ---------------------------------------------------------------------------
// Uninstall

TEST(Uninstall, RemovesThePluginFolderOnly) {
  ScopedTempDir root("uninstall");
  const std::string plugins = root.path("plugins");
  // Lies beside the plugins folder and is reached only through links, so damage to it would mean
  // that a link was followed.
  const std::string user = root.path("user");
  // Puts one link inside a plugin and makes another plugin folder a link itself, as both could
  // lead a removal out of the plugins folder.
  auto prepare = [&] {
    put_file(user + "/movie.mkv", "precious");
    put_file(plugins + "/demo/manifest.json", manifest_text());
    put_file(plugins + "/demo/bin/run", "x", 0755);
    put_file(plugins + "/demo/cache/a", "a");
    ASSERT_EQ(::symlink(user.c_str(), (plugins + "/demo/cache/to-user").c_str()), 0);
    ASSERT_EQ(::symlink(user.c_str(), (plugins + "/linked").c_str()), 0);
    put_file(plugins + "/other/manifest.json", manifest_text("other"));
  };
  prepare();
  ASSERT_TRUE(uninstall(plugins, "demo"));
  ASSERT_TRUE(uninstall(plugins, "linked"));  // a plugin folder that is a link loses the link
  EXPECT_TRUE(uninstall(plugins, "missing"));
  // Taken after the three removals, so it is what every successful campaign run must end with.
  const quillery::testing::Tree expected = quillery::testing::snapshot_tree({root.dir()});
  EXPECT_EQ(file_contents(user + "/movie.mkv"), "precious");
  EXPECT_EQ(dir_names(plugins), std::vector<std::string>{"other"});

  // Each of these would name something other than a direct child of the plugins folder: the empty
  // id and "." give the folder itself, ".." its parent.
  for (const std::string bad : {"", "a/b", "a\\b", ".", ".."}) {
    auto refused = uninstall(plugins, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(
        refused.error().message,
        "zip entry `" + bad + "` would escape the install directory (path traversal refused)");
  }

  quillery::testing::FaultCampaign campaign;
  campaign.roots = {root.dir()};
  campaign.prepare = prepare;
  campaign.operation = [&] {
    auto a = uninstall(plugins, "demo");
    // Runs even when the first removal failed, so the failure of one plugin does not keep the
    // other from being tried.
    auto b = uninstall(plugins, "linked");
    if (!a) {
      EXPECT_THAT(a.error().message, StartsWith("io error: "));
      // Half-removed: the manifest goes last, so the plugin is still listed
      // (or its folder is already empty) and can be uninstalled again.
      EXPECT_TRUE(path_exists(plugins + "/demo/manifest.json") ||
                  dir_names(plugins + "/demo").empty());
    }
    return a.has_value() && b.has_value();
  };
  campaign.expected = expected;
  // There is no backup to go back to here, so a failed run may leave part of the folder, to be
  // finished by uninstalling again.
  campaign.after_failure = quillery::testing::AfterFailure::Resumable;
  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_GT(report.failed_runs, 5);
}

}  // namespace
}  // namespace quillery::plugin::install
