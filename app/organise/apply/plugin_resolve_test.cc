/*
 * Runs the two public resolvers against real files in a temporary folder and compares whole plans
 * and exact error texts. The `Resolve` fixture sets up a library root, one video in it and a
 * candidate with a title and a cover, and a test changes only what it is about. Most cases go
 * through the fixture's `plan` and `error`, which fill in the root, the provider and, by default,
 * the video. Since the error texts are matched word for word, a reworded message in the resolver
 * has to be changed here too.
 */
#include "app/organise/apply/plugin_resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::apply::plugin_resolve {
namespace {

using plugin_api::Candidate;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::WritePolicy;
using plugin_api::protocol::DownloadFromUrl;
using plugin_api::protocol::FileMoveIntent;
using plugin_api::protocol::InlineContent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::SidecarIntent;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;

// Without a kind the resolver has to work it out from the name. The content is a single byte,
// enough to tell whether it is carried through.
SidecarIntent sidecar(std::string name, std::vector<std::string> subdir = {},
                      std::optional<SidecarKind> kind = std::nullopt) {
  return SidecarIntent{std::move(name), std::move(subdir), kind, InlineContent{{'x'}}};
}

class Resolve : public ::testing::Test {
 protected:
  Resolve() {
    candidate.title = "Film";
    candidate.cover_url = "http://img/c.jpg";
    video = root + "/in/Movie.mkv";
    put_file(video, "video");
  }
  ResolveResult<apply::ApplyPlan> plan(const LayoutIntent& intent,
                                       std::vector<std::string> sources = {}) {
    // No sources means the fixture's video, so a test of a truly empty source list has to call the
    // resolver directly.
    if (sources.empty()) sources = {video};
    return resolve_intent_to_plan(intent, candidate, sources, root, "plug", "Plug");
  }
  // Folds success and failure into one string, which lets a case be written as one comparison.
  std::string error(const LayoutIntent& intent, std::vector<std::string> sources = {}) {
    auto r = plan(intent, std::move(sources));
    return r ? "ok" : r.error().message;
  }
  // Members are initialised in the order they are declared: `root` is built from `tmp`, and the
  // constructor body then uses `root`, so `tmp` must stay first.
  ScopedTempDir tmp{"resolve"};
  // Made canonical because the resolver's paths start from the canonical root; if the temporary
  // folder were reached through a link, the expected paths would not match.
  std::string root = [this] {
    std::filesystem::create_directories(tmp.path("lib"));
    return std::filesystem::canonical(tmp.path("lib")).string();
  }();
  std::string video;
  Candidate candidate;
};

TEST_F(Resolve, PlanOfAnIntent) {
  // The values are, in order, the base name, the layout folder, the file moves and the sidecars.
  // The upper-case `.NFO` shows that names are matched by key, and `season.nfo` would be taken for
  // a `MovieNfo` if its kind were not given.
  LayoutIntent intent{"Film (2020)",
                      {"Films", "Film (2020)"},
                      {},
                      {sidecar("Film (2020).NFO"), sidecar("Film (2020)-poster.jpg"),
                       sidecar("season.nfo", {"S1"}, SidecarKind::SeasonNfo)},
                      {}};
  auto p = plan(intent);
  ASSERT_TRUE(p) << p.error().message;
  const std::string folder = root + "/Films/Film (2020)";
  EXPECT_EQ(p->video_renames, (MovePairs{{video, folder + "/Film (2020).mkv"}}));
  ASSERT_EQ(p->sidecars.size(), 3u);
  EXPECT_EQ(p->sidecars[0].kind, SidecarKind::MovieNfo);
  EXPECT_EQ(p->sidecars[1].kind, SidecarKind::Poster);
  EXPECT_EQ(p->sidecars[2].path, folder + "/S1/season.nfo");
  EXPECT_EQ(p->sidecars[2].write_policy, WritePolicy::SkipIfExists);
  // The folder shared by the video and two sidecars appears once, and each parent stands before
  // its child.
  EXPECT_EQ(p->dirs_to_create, (std::vector<std::string>{root + "/Films", folder, folder + "/S1"}));
  EXPECT_TRUE(p->conflicts.empty());
  EXPECT_FALSE(p->cross_volume);
  EXPECT_EQ(p->provider_name, "Plug");

  // Two sources: numbered parts with their own extensions; no extension: mp4.
  put_file(root + "/in/b", "b");
  // The empty subdir puts the files directly in the root.
  auto parts = plan(LayoutIntent{"Show", {}, {}, {}, {}}, {video, root + "/in/b"});
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->video_renames[0].second, root + "/Show-part1.mkv");
  EXPECT_EQ(parts->video_renames[1].second, root + "/Show-part2.mp4");
  EXPECT_TRUE(parts->dirs_to_create.empty());  // the root itself is never listed
}

TEST_F(Resolve, LimitsAndRefusals) {
  // None of these folders exist, which the walk accepts, so only the depth decides.
  const std::vector<std::string> eight(8, "d");
  const std::vector<std::string> nine(9, "d");
  EXPECT_EQ(error({"b", eight, {}, {}, {}}), "ok");
  EXPECT_EQ(error({"b", nine, {}, {}, {}}), "subdir depth 9 exceeds host cap of 8");
  EXPECT_EQ(error({"C:Movie", {}, {}, {}, {}}),
            "subdir component `C:Movie` looks like a Windows drive / UNC prefix");
  // The format check runs first and already refuses the backslashes, so the drive prefix message
  // is not reached.
  EXPECT_EQ(error({"b", {"x", "\\\\srv"}, {}, {}, {}}),
            "LayoutIntent format invalid: subdir component `\\\\srv` contains a path separator "
            "or `..`");
  // The subdir `C` passes because a lone letter is no prefix; the refusal comes from the sidecar's
  // name.
  EXPECT_EQ(error({"b", {"C"}, {}, {sidecar("d:x.nfo")}, {}}),
            "subdir component `d:x.nfo` looks like a Windows drive / UNC prefix");
  EXPECT_EQ(error({"b", {}, {}, {sidecar("notes.txt")}, {}}),
            "sidecar name `notes.txt` does not match a known type (movie.nfo, tvshow.nfo, "
            "episodedetails.nfo, poster.jpg, fanart.jpg, *-poster.jpg, *-fanart.jpg)");
  // The same name as in the case before passes once its kind is given.
  EXPECT_EQ(error({"b", {}, {}, {sidecar("notes.txt", {}, SidecarKind::MovieNfo)}, {}}), "ok");
  EXPECT_EQ(error({"b", {"", "x"}, {}, {}, {}}),
            "LayoutIntent format invalid: subdir component `` is empty");

  // Path length: the video destination is root/<name>.mkv.
  const std::size_t fixed = root.size() + 1 + 4;
  // Builds an intent whose video path has exactly `total` bytes. Each folder uses 201 bytes, 200
  // letters and a slash: with 900 bytes to fill, four folders take 804 and the name gets 96. The
  // name keeps at least 40 letters once a folder is split off, and at most four folders are
  // needed, well under the depth cap.
  auto with_length = [&](std::size_t total) {
    std::size_t base = total - fixed;
    std::vector<std::string> subdir;
    while (base > 240) {
      subdir.push_back(std::string(200, 'd'));
      base -= 201;
    }
    return LayoutIntent{std::string(base, 'b'), subdir, {}, {}, {}};
  };
  EXPECT_EQ(error(with_length(1024)), "ok");
  EXPECT_EQ(error(with_length(1025)), "resolved path length 1025 bytes exceeds host cap of 1024");

  const std::string missing = tmp.path("nope");
  auto r = resolve_intent_to_plan({"b", {}, {}, {}, {}}, candidate, {video}, missing, "p", "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "media-folder root `" + missing +
                                   "` could not be canonicalized: No such file or directory");

  // A link component is refused even when it points inside the root.
  std::filesystem::create_directory(root + "/real");
  std::filesystem::create_directory_symlink(root + "/real", root + "/link");
  EXPECT_EQ(error({"b", {"link", "x"}, {}, {}, {}}),
            "subdir component `link` resolves through a symlink — refusing (v1 host policy)");
  // A sidecar's own folder is not walked here.
  EXPECT_EQ(error({"b", {}, {}, {sidecar("a.nfo", {"link"})}, {}}), "ok");
}

TEST_F(Resolve, ExplicitMovesMoveTheItemsOwnFile) {
  // movie.mkv beside Movie.mkv: a plugin naming movie.mkv for the item
  // Movie.mkv moves Movie.mkv, never its neighbour.
  put_file(root + "/in/movie.mkv", "neighbour");
  auto p = plan({"b", {"Out"}, {FileMoveIntent{root + "/in/movie.mkv", {"Film.mkv"}}}, {}, {}});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->video_renames, (MovePairs{{video, root + "/Out/Film.mkv"}}));

  put_file(root + "/in/Movie.srt", "sub");
  put_file(root + "/in/Movie.en.srt", "sub");
  put_file(root + "/other/Movie.srt", "sub");
  // The generated `Film.nfo` is in each of these intents, so that a move can collide with it.
  auto moves = [&](std::vector<FileMoveIntent> m) {
    return error(LayoutIntent{"b", {}, std::move(m), {sidecar("Film.nfo")}, {}});
  };
  const FileMoveIntent own{video, {"Film.mkv"}};
  EXPECT_EQ(moves({own, {root + "/in/Movie.srt", {"Film.srt"}}}), "ok");
  // The stem here is `Movie.en`, not `Movie`.
  EXPECT_EQ(moves({own, {root + "/in/Movie.en.srt", {"Film.srt"}}}),
            "file move source is not part of this queue item or a same-stem local sidecar: " +
                root + "/in/Movie.en.srt");
  // The stem fits, but the file lies in another folder than the video.
  EXPECT_EQ(moves({own, {root + "/other/Movie.srt", {"Film.srt"}}}),
            "file move source is not part of this queue item or a same-stem local sidecar: " +
                root + "/other/Movie.srt");
  // The subtitle alone is a valid source; the refusal is for the video that no move names.
  EXPECT_EQ(moves({{root + "/in/Movie.srt", {"Film.srt"}}}),
            "file move source is not part of this queue item or a same-stem local sidecar: "
            "missing original source in file_moves: " +
                video);
  // `MOVIE.mkv` has the key of the item's video, so it counts as that video named a second time.
  // The message shows the plugin's spelling.
  EXPECT_EQ(moves({own, {root + "/in/MOVIE.mkv", {"x.mkv"}}}),
            "file move source appears more than once: " + root + "/in/MOVIE.mkv");
  EXPECT_EQ(moves({own, {root + "/in/Movie.srt", {"film.MKV"}}}),
            "file move destination appears more than once: " + root + "/film.MKV");
  EXPECT_EQ(moves({{video, {"FILM.nfo"}}}),
            "file move destination collides with generated sidecar: " + root + "/Film.nfo");
  EXPECT_EQ(moves({{video, {"C:", "x.mkv"}}}),
            "subdir component `C:` looks like a Windows drive / UNC prefix");
  // Calls the resolver directly, as `plan` would replace the empty list with the video. Without
  // sources nothing can match, not even a file that exists.
  auto none = resolve_intent_to_plan({"b", {}, {own}, {}, {}}, candidate, {}, root, "p", "P");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message,
      "file move source is not part of this queue item or a same-stem local sidecar: " + video);
}

// Two sidecars exist already: `tvshow.nfo` is shared and drops out without a conflict, while
// `episodedetails.nfo` is reported and stays in the plan.
TEST_F(Resolve, ConflictsAndTheSidecarFilter) {
  put_file(root + "/b.mkv", "taken");
  put_file(root + "/tvshow.nfo", "kept");
  put_file(root + "/episodedetails.nfo", "kept");
  LayoutIntent intent{"b",
                      {},
                      {},
                      {sidecar("tvshow.nfo"), sidecar("episodedetails.nfo"),
                       sidecar("b-poster.jpg"), sidecar("fanart.jpg")},
                      {}};
  candidate.title = "";
  auto p = plan(intent);
  ASSERT_TRUE(p);
  // The order is fixed: the title first, then the moves, then the sidecars.
  EXPECT_EQ(p->conflicts, (std::vector<std::string>{
                              "Candidate has no title — refuse to apply",
                              "Destination already exists: " + root + "/b.mkv",
                              "Destination already exists: " + root + "/episodedetails.nfo"}));
  // The two images do not exist yet and the candidate has a cover, so both remain beside
  // `episodedetails.nfo`.
  ASSERT_EQ(p->sidecars.size(), 3u);
  EXPECT_EQ(p->sidecars[0].path, root + "/episodedetails.nfo");

  candidate.cover_url.clear();
  p = plan(intent);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sidecars.size(), 1u);  // every image dropped, inline or not
  EXPECT_FALSE(p->has_cover);
}

TEST_F(Resolve, AnUnreadableDestinationCountsAsTaken) {
  LayoutIntent intent{"b", {}, {}, {}, {}};
  // A status error other than "absent" must not pass a destination as free.
  fs::ScopedSyscallFault unreadable(fs::Op::Lstat, EIO, 1, 1000, root + "/b.mkv");
  auto p = plan(intent);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->conflicts,
            (std::vector<std::string>{"Destination already exists: " + root + "/b.mkv"}));
  // Shows that the injected error was really met on the way.
  EXPECT_GT(unreadable.calls_failed(), 0);
}

TEST_F(Resolve, ExecutableCarriesTheKeptContents) {
  auto nfo = sidecar("b.nfo");
  auto poster = SidecarIntent{"b-poster.jpg", {}, std::nullopt, DownloadFromUrl{"http://img/p"}};
  // The root is given with a `..` in it to show that the result carries the canonical form.
  auto out = resolve_intent_to_executable({"b", {"D"}, {}, {nfo, poster}, {}}, candidate, {video},
                                          root + "/in/..", "p", "P");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->canonical_root, root);
  ASSERT_EQ(out->contents_by_path.size(), 2u);
  EXPECT_EQ(out->contents_by_path.at(root + "/D/b-poster.jpg"), poster.content);
  EXPECT_EQ(out->contents_by_path.at(root + "/D/b.nfo"), nfo.content);
  // The poster has a download address of its own, yet it leaves the plan with the candidate's
  // cover, and its content goes with it.
  candidate.cover_url.clear();
  out = resolve_intent_to_executable({"b", {"D"}, {}, {nfo, poster}, {}}, candidate, {video}, root,
                                     "p", "P");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->contents_by_path.size(), 1u);
}

// A root holding a NUL byte would be resolved as its prefix, and a relative
// or empty one against the working folder: each is refused before anything
// is planned.
TEST_F(Resolve, TheRootIsAnAbsolutePathWithoutNul) {
  const LayoutIntent intent{"Film", {"Films"}, {}, {}, {}};
  // The NUL is added as a `std::string` of one character, since a plain literal would end at it.
  // The part before it is a real folder, so a path cut there would have resolved without an error.
  const std::string with_nul = root + std::string(1, '\0') + "/elsewhere";
  for (const auto& [given, message] : std::vector<std::pair<std::string, std::string>>{
           {with_nul, "media-folder root contains a NUL byte"},
           {"lib", "media-folder root `lib` must be an absolute path"},
           {"", "media-folder root `` must be an absolute path"},
       }) {
    auto planned = resolve_intent_to_plan(intent, candidate, {video}, given, "plug", "Plug");
    ASSERT_FALSE(planned) << given;
    EXPECT_EQ(planned.error().message, message);
    // The executable form must refuse with the same message, not only the preview.
    auto executable =
        resolve_intent_to_executable(intent, candidate, {video}, given, "plug", "Plug");
    ASSERT_FALSE(executable) << given;
    EXPECT_EQ(executable.error().message, message);
  }
  // The same intent passes with a proper root, so the refusals above are due to the root alone.
  EXPECT_TRUE(resolve_intent_to_plan(intent, candidate, {video}, root, "plug", "Plug"));
}

}  // namespace
}  // namespace quillery::apply::plugin_resolve
