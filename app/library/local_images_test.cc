/*
 * Tests for local image serving, registration and the artwork searches, run against real files in
 * a temporary tree. The request tests build a URI, call respond and compare status, body and
 * headers. Failures that are hard to provoke on a real disk come from scoped replacements in the
 * system call layer: one makes reads fail, the other swaps a file just before it is opened. The
 * registration tests ask the allow-list directly which spelling of a path it holds.
 */
#include "app/library/local_images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/test_tree.h"
#include "base/fs/fs.h"
#include "tests/support_log/captured_log.h"

namespace quillery::local_image {
namespace {

using library::testing::TempTree;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

// The page's form of a request: the path percent-encoded as one value.
std::string request_for(std::string_view path, std::string_view extra = "&v=3") {
  // Unreserved characters stay as they are and every other byte becomes %XX, the slash included,
  // so "/a b" turns into "%2Fa%20b". The extra piece at the end shows that further parameters do
  // not disturb the path.
  std::string out = "localimg://localhost/?p=";
  // The unsigned type matters: isalnum is undefined for negative values, and "%02X" would print a
  // sign-extended byte with too many digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  out += extra;
  return out;
}

void set_mtime(const std::string& path, time_t seconds) {
  // The first entry is the access time, the second the modification time that the ETag is made
  // from.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ExtractPath, FirstPPieceDecoded) {
  // A path of none means that extract_path finds nothing usable, which differs from the empty
  // string that "p=" yields. In the %FF case the second piece is valid, yet the result is none,
  // because the first "p=" piece decides. "pp=1" is passed over since its piece does not start
  // with "p=".
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"localimg://localhost/?p=%2Fa%2Fb.jpg&v=2", "/a/b.jpg"},
      {"localimg://localhost/?v=1&p=/a+b.jpg", "/a+b.jpg"},
      {"localimg://localhost/?p=", ""},                // empty, refused later by validation
      {"localimg://localhost/?p=", ""},                // empty, refused later by validation
      {"localimg://localhost/?p&p=/x.jpg", "/x.jpg"},  // a piece under two bytes is skipped
      {"localimg://localhost/?p=%zz%4", "%zz%4"},
      {"localimg://localhost/?p=%FF&p=/ok.jpg", std::nullopt},
      {"localimg://localhost/?x&pp=1&p=%E7%95%AA.png", "\xE7\x95\xAA.png"},
      {"localimg://localhost/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_path(c.uri), c.path) << c.uri;
}

TEST(LocalImg, RefusalsWithTheirStatusesAndNoHeaders) {
  TempTree tree;
  LocalImageAccess access;
  const std::string txt = tree.write("notes.txt");
  // The text file is registered on purpose: its request must still fail, and with the extension
  // message, which shows that registration alone is not enough and that the extension is checked
  // before the allow-list.
  access.add_exact_image(txt);
  const std::string unregistered = tree.write("poster.jpg");
  struct Case {
    std::string uri;
    int status;
    const char* body;
  } cases[] = {
      {"localimg://localhost/?v=1", 400, "missing ?p= query parameter"},
      {"localimg://localhost/?p=", 400, "missing ?p= query parameter"},
      {"localimg://localhost/?p=&v=1", 400, "missing ?p= query parameter"},
      {request_for(tree.path("missing.jpg")), 404, "path could not be canonicalized"},
      {request_for(tree.mkdir("folder.jpg")), 404, "path is not a regular file"},
      {request_for(txt), 403, "extension not in image allowlist"},
      {request_for(unregistered), 403, "path not in allowlist"},
  };
  for (const Case& c : cases) {
    Response r = respond(c.uri, access);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_TRUE(r.headers.empty()) << c.uri;
  }
}

TEST(LocalImg, ServesARegisteredImageWithHeadersInOrder) {
  TempTree tree;
  LocalImageAccess access;
  // The upper-case extension has to give image/jpeg all the same.
  const std::string poster = tree.write("Film/POSTER.JPG", "jpeg-bytes");
  set_mtime(poster, 1700000000);
  access.add_exact_image(poster);

  Response r = respond(request_for(poster), access);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "jpeg-bytes");
  EXPECT_THAT(r.headers,
              ElementsAre(Pair("Content-Type", "image/jpeg"), Pair("Cache-Control", "no-cache"),
                          Pair("Access-Control-Allow-Origin", "*"), Pair("ETag", "\"1700000000\""),
                          Pair("X-Content-Type-Options", "nosniff")));
  set_mtime(poster, 1700000123);
  EXPECT_THAT(respond(request_for(poster), access).headers,
              Contains(Pair("ETag", "\"1700000123\"")));
  // Up to the cap the file is served; one byte more and it is not read.
  EXPECT_EQ(respond(request_for(poster), access, 10).status, 200);
  // The body "jpeg-bytes" is 10 bytes long, so a cap of 10 serves it and a cap of 9 refuses it.
  Response too_large = respond(request_for(poster), access, 9);
  EXPECT_EQ(too_large.status, 502);
  EXPECT_EQ(too_large.body, "read failed");
  EXPECT_TRUE(too_large.headers.empty());

  // Through a link to the file, and through a linked folder: canonicalized first.
  const std::string via_link = tree.symlink(poster, "link.jpg");
  // Neither linked spelling was registered. Both requests succeed because validate resolves them
  // to the registered real path.
  tree.symlink(tree.path("Film"), "FilmLink");
  EXPECT_EQ(respond(request_for(via_link), access).status, 200);
  EXPECT_EQ(respond(request_for(tree.path("FilmLink/POSTER.JPG")), access).status, 200);
  // A read that fails is 502.
  {
    // Only reads fail inside this block, so the request passes validation, the open and the
    // identity check before it breaks.
    fs::ScopedSyscallFault fault(fs::Op::Read, EIO);
    Response failed = respond(request_for(poster), access);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, "read failed");
    EXPECT_TRUE(failed.headers.empty());
  }
}

// The file is swapped for another one between the check and the open: the
// new file was never allowed and must not be served.
std::string g_swap_target;
// The hook below is a plain function without captures, so the two paths it works on are kept in
// globals.
std::string g_swap_source;
// Renames the source over the target just before the first open of exactly that path, then opens
// whatever is there. Clearing the target makes the swap happen once and lets the test see that it
// ran.
int swapping_open(const char* path, int flags, mode_t mode) {
  if (!g_swap_target.empty() && g_swap_target == path) {
    std::rename(g_swap_source.c_str(), g_swap_target.c_str());
    g_swap_target.clear();
  }
  return ::open(path, flags, mode);
}

TEST(LocalImg, AFileSwappedInAfterTheCheckIsNotServed) {
  TempTree tree;
  LocalImageAccess access;
  const std::string poster = tree.write("poster.jpg", "allowed");
  // Registration opens the same path, so it has to be finished before the swap is armed.
  access.add_exact_image(poster);
  g_swap_source = tree.write("secret.jpg", "never allowed");
  g_swap_target = poster;
  // Starts from the default table and replaces open alone; the guard limits the change to this
  // test.
  fs::Syscalls table = fs::default_syscalls();
  table.open = swapping_open;
  fs::ScopedSyscalls guard(table);
  Response r = respond(request_for(poster), access);
  // Without this check a 502 with some other cause would pass the test. The renamed file has its
  // own inode, which is what respond notices.
  EXPECT_TRUE(g_swap_target.empty()) << "the swap ran";
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "read failed");
}

TEST(LocalImageAccess, RegistersTheRealPathAndRefusesSymlinks) {
  auto& log = quillery::testing::CapturedLog::get();
  TempTree tree;
  LocalImageAccess access;
  const std::string real = tree.write("a/poster.png");
  const std::string link = tree.symlink(real, "link.png");
  access.add_exact_image(link);
  EXPECT_FALSE(access.allowed(link));
  // The link is not quietly replaced by its target: neither path becomes loadable.
  EXPECT_FALSE(access.allowed(real));
  auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN local_image: refusing to register symlink " + link +
                          " — replace it with a regular file (or a hard link) to enable poster "
                          "rendering for this item"),
            lines.end());
  // The request resolves the link to the real file, which exists and is an image but was never
  // registered, hence 403 and not 404.
  EXPECT_EQ(respond(request_for(link), access).status, 403);

  // A folder reached through a link: the real path is registered.
  tree.symlink(tree.path("a"), "alias");
  // Only a link in the last component is refused. Here the folder is the link, so the open
  // succeeds and the descriptor yields the path under "a".
  access.add_exact_image(tree.path("alias/poster.png"));
  EXPECT_TRUE(access.allowed(real));
  EXPECT_FALSE(access.allowed(tree.path("alias/poster.png")));
  // Missing files register nothing.
  access.add_exact_image(tree.path("gone.png"));
  EXPECT_FALSE(access.allowed(tree.path("gone.png")));
}

TEST(LocalAppliedImagePaths, LocalReferencesCoverFirst) {
  plugin_api::Candidate c;
  c.cover_url = "local-applied:/m/fanart.jpg";
  c.poster_url = "local-applied:/m/poster.jpg";
  EXPECT_THAT(local_applied_image_paths(c), ElementsAre("/m/fanart.jpg", "/m/poster.jpg"));
  // A web address and a prefix with a capital letter are both ignored, since the prefix is
  // compared byte for byte.
  c.cover_url = "https://image.example/x.jpg";
  c.poster_url = "Local-applied:/m/poster.jpg";
  EXPECT_TRUE(local_applied_image_paths(c).empty());
}

TEST(RegisterExistingAppliedImages, StandardNamesBesideEachSource) {
  TempTree tree;
  commands::testing::HeadlessApp app;
  auto access = std::make_shared<LocalImageAccess>();
  app.manage(access);
  const std::string video = tree.write("M/Film.mkv");
  const std::string own = tree.write("M/Film-poster.webp");
  const std::string folder = tree.write("M/folder.png");
  const std::string other = tree.write("M/banner.jpg");
  // A directory with a standard artwork name must not be registered. banner.jpg above is a real
  // file, but its name is not among those tried.
  tree.mkdir("M/fanart.jpg");
  register_existing_applied_images_for_sources(app, {video, "no-parent-or-missing.mkv"});
  EXPECT_TRUE(access->allowed(own));
  EXPECT_TRUE(access->allowed(folder));
  EXPECT_FALSE(access->allowed(other));
  EXPECT_FALSE(access->allowed(tree.path("M/fanart.jpg")));
}

TEST(FindAdjacentImageSidecars, RolesAndFolders) {
  TempTree tree;
  const std::string video = tree.write("Show/Season 1/ep.mkv");
  tree.write("Show/Season 1/Show-Poster.JPG");
  tree.write("Show/Season 1/notes.txt");
  tree.write("Show/Season 1/folder.png");
  tree.write("Show/landscape-logo.png");
  tree.write("Show/fanart.webp");
  tree.write("folder.jpg");
  tree.write("banner.jpeg");
  tree.write("thumb.gif");
  auto found = find_adjacent_image_sidecars_impl(video);
  auto has = [&](const std::string& rel, const char* role) {
    // A count of exactly one also catches a path that is reported twice.
    return std::count(found.begin(), found.end(), AdjacentImageSidecar{tree.path(rel), role}) == 1;
  };
  // Seven images or near-images are written and five remain: folder.png has no role, and thumb.gif
  // has a role name but an extension that is not accepted.
  EXPECT_EQ(found.size(), 5u);
  EXPECT_TRUE(has("Show/Season 1/Show-Poster.JPG", "poster"));
  EXPECT_TRUE(has("Show/landscape-logo.png", "clearlogo"));
  EXPECT_TRUE(has("Show/fanart.webp", "fanart"));
  EXPECT_TRUE(has("folder.jpg", "poster"));
  EXPECT_TRUE(has("banner.jpeg", "banner"));
  // The video's folder first, then the folders above.
  auto position = [&](const std::string& rel) {
    return std::find_if(found.begin(), found.end(),
                        [&](const AdjacentImageSidecar& s) { return s.path == tree.path(rel); }) -
           found.begin();
  };
  // Index 0 is certain because this is the only hit in the video's own folder. The other checks
  // compare files from different folders, as the order inside one folder is up to the file system.
  EXPECT_EQ(position("Show/Season 1/Show-Poster.JPG"), 0);
  EXPECT_LT(position("Show/fanart.webp"), position("folder.jpg"));
  EXPECT_LT(position("Show/landscape-logo.png"), position("banner.jpeg"));
}

}  // namespace
}  // namespace quillery::local_image
