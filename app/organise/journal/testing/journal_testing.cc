/*
 * Builds journal fixtures on a real file system and captures the log lines that code under test
 * emits. A test describes an apply as an item, writes the original videos, then has the apply
 * carried out by hand, which leaves both the moved files and a matching record. The item builders
 * only compute paths and touch no disk. Log capture goes through one sink shared by the whole
 * process, so captures that overlap see and clear the same lines.
 */
#include "app/organise/journal/testing/journal_testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace quillery::journal::testing {

namespace {

// The mutex guards the lines because code under test may log from several threads; readers get a
// copy, which later logging cannot change.
class CollectingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

CollectingSink& sink() {
  // The static initialiser runs once even when threads race to it. The sink is never deleted, so a
  // line logged during process shutdown still finds it alive.
  static CollectingSink* instance = [] {
    auto* s = new CollectingSink();  // lives for the whole process
    log::set_logger(*s);
    log::set_max_level(log::Level::Info);
    return s;
  }();
  return *instance;
}

}  // namespace

// Starts each capture empty by dropping what earlier tests logged.
LogCapture::LogCapture() { sink().clear(); }

std::vector<std::string> LogCapture::lines() const { return sink().lines(); }

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

void LogCapture::clear() { sink().clear(); }

void identify_from_disk(UndoRecord& record) {
  for (const auto* list : {&record.sidecars, &record.depends_on_sidecars}) {
    for (const std::string& path : *list) {
      // Looked up on every pass, so a path named in both lists gets one identity and an identity
      // already held is kept.
      if (find_sidecar_identity(record, path) != nullptr) continue;
      std::error_code ec;
      // The link itself is examined, not its target, so a symlink gets no identity. A status error
      // also skips the path.
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
      auto bytes = fs::read_file(path, std::size_t{64} << 20);
      EXPECT_TRUE(bytes.has_value()) << path;
      if (bytes) record.sidecar_identities.push_back(identify_sidecar_bytes(path, *bytes));
    }
  }
}

void write_record_file(const std::string& journal_dir, const UndoRecord& record) {
  auto text = serialize_record(record);
  // A failed ASSERT leaves only this function: the test is marked failed, but its caller carries
  // on without the file.
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  std::ofstream(journal_dir + "/" + record.id + ".json", std::ios::binary) << *text;
}

AppliedItem movie_item(const std::string& in_dir, const std::string& out_dir,
                       const std::string& title) {
  const std::string folder = out_dir + "/" + title + " (1999)";
  const std::string base = folder + "/" + title + " (1999)";
  AppliedItem item;
  item.title = title;
  item.videos = {{in_dir + "/" + title + ".mkv", base + ".mkv"}};
  // One level only, so `out_dir` must exist before the item is applied.
  item.created_dirs = {folder};
  item.sidecars = {base + ".nfo", folder + "/poster.jpg", folder + "/fanart.jpg"};
  item.scanned_kind_id = "movie";
  return item;
}

AppliedItem episode_item(const std::string& in_dir, const std::string& out_dir,
                         const std::string& show) {
  const std::string show_dir = out_dir + "/" + show;
  const std::string season = show_dir + "/Season 01";
  const std::string base = season + "/" + show + " - S01E02";
  AppliedItem item;
  item.title = show;
  item.videos = {{in_dir + "/" + show + ".s01e02.mkv", base + ".mkv"}};
  // Parent before child: apply_by_hand() makes them in this order, one level at a time.
  item.created_dirs = {show_dir, season};
  item.sidecars = {base + ".nfo", base + "-thumb.jpg", show_dir + "/tvshow.nfo",
                   season + "/season.nfo"};
  item.scanned_kind_id = "tv_episode";
  return item;
}

// Whole lines are added until at least 1,228,800 bytes stand, above the 1,048,576 of 1 MiB. The
// text depends on the path alone, so a test can recompute it to compare a moved video.
std::string video_contents(const std::string& original_path) {
  std::string out;
  while (out.size() < 1200 * 1024) out += "frame of " + original_path + "\n";
  return out;
}

namespace {

void write_plain(const std::string& path, const std::string& contents) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ::chmod(path.c_str(), 0644);
}

}  // namespace

void make_originals(const AppliedItem& item) {
  for (const auto& [original, applied] : item.videos)
    write_plain(original, video_contents(original));
}

UndoRecord apply_by_hand(const std::string& journal_dir, const AppliedItem& item,
                         const std::optional<std::string>& fixed_id) {
  for (const std::string& dir : item.created_dirs) {
    // An existing folder fails this expectation, so the item needs a tree where its folders are
    // not yet made.
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  }
  for (const auto& [original, applied] : item.videos) {
    std::error_code ec;
    std::filesystem::rename(original, applied, ec);
    if (ec) {  // another file system
      // A copy is a new file with its own inode, which is why the identities are taken only after
      // all moves.
      std::filesystem::copy_file(original, applied, ec);
      EXPECT_FALSE(ec) << ec.message();
      std::filesystem::remove(original, ec);
    }
  }
  for (const std::string& sidecar : item.sidecars) write_plain(sidecar, "sidecar " + sidecar);
  UndoRecord record;
  record.provider_id = "tmdb";
  record.provider_name = "TMDB";
  record.candidate_title = item.title;
  record.base_name = item.title;
  record.video_renames = item.videos;
  record.sidecars = item.sidecars;
  record.created_dirs = item.created_dirs;
  record.batch_id = item.batch_id;
  record.scanned_kind_id = item.scanned_kind_id;
  // These are recorded but not written here; one gets an identity only if the test has already put
  // a regular file there.
  record.depends_on_sidecars = item.depends_on_sidecars;
  record.sidecar_ref_schema_version = 1;
  // Which file each video is now, as the apply's writer records it.
  for (const auto& [original, applied] : item.videos) {
    if (!item.video_identities) break;
    auto video = identify_video(applied);
    EXPECT_TRUE(video.has_value()) << applied;
    if (video) record.video_identities.push_back(std::move(*video));
  }
  if (item.sidecar_identities) {
    identify_from_disk(record);
  }
  // A fixed id and time keep the record's text the same between runs, provided `video_identities`
  // is off, since devices and inodes may differ in a rebuilt tree.
  if (fixed_id) {
    record.id = *fixed_id;
    record.applied_at = "2024-02-29T12:34:56Z";
    write_record_file(journal_dir, record);
    return record;
  }
  auto stored = record_apply(journal_dir, record);
  EXPECT_TRUE(stored.has_value()) << stored.error().chain();
  // When storing fails, the test is marked failed and the record built above is returned, so the
  // caller still has a value.
  return stored ? *stored : record;
}

}  // namespace quillery::journal::testing
