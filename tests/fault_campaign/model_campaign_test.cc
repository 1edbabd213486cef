// A model-based campaign across every road that moves or writes the user's
// files. From a seed, a random sequence of steps: applies (two movies and
// three episodes of one show on the built-in route, two episodes of another
// show through the plugin route), single and batch undos, re-tags (some made
// to fail by a file in the way), Replace, the TV show refresh and the hand
// edit (some re-tags cannot remove their marker at the end); between them
// the user replaces or edits sidecars (show, season, episode and movie
// files), writes files where a sidecar was, moves a video away and puts
// another file in its place, or picks another output profile; restarts.
// Each step of the program runs in a forked child (so its intents belong to
// an ended process, as after a restart), cleanly, with a run of its seam
// calls failing from the N-th on, or killed at its N-th seam call and
// followed by the start-up pass under either folder-listing order.
//
// The one invariant: every byte sequence the user wrote is there at the
// end (after the start-up pass, and again after every record left is
// undone), at its path or in a copy a reply named; and no reply reports a
// change that the disk does not show. A failure prints the seed and the
// steps.
//
// QUILLERY_MODEL_SEEDS="first-last" and QUILLERY_MODEL_STEPS=n pick another
// seed set (scripts/model-campaign.sh); QUILLERY_MODEL_SHRINK=1 shortens a
// failing sequence to the steps it needs; QUILLERY_MODEL_LEAVE_OUT (the
// LeftOut bits) leaves fault modes out of it; QUILLERY_MODEL_LOG=1 prints
// every sequence's steps.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/local_images.h"
#include "app/metadata/images/codec.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/apply/commands.h"
#include "app/organise/apply/plugin_apply.h"
#include "app/organise/apply/test_provider.h"
#include "app/organise/journal/commands.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record_cache.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/manual_edit.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/replace/apply.h"
#include "app/organise/replace/tv_shared.h"
#include "app/organise/startup/startup.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"
#include "tests/support_http/test_server.h"

namespace quillery::testing {
namespace {

using plugin_api::Candidate;
using plugin_api::MediaKind;
using plugin_api::naming::SidecarKind;
namespace pp = plugin_api::protocol;
using plugin_api::provider::Bytes;

// ---------------------------------------------------------------------------
// Steps: each is drawn from the seed alone, and its numbers pick among what
// the state offers when it runs, so any subset of a sequence can be run
// again (shortening a failure).

enum class Kind {
  Apply,        // one item, built-in or plugin route by the item
  BatchApply,   // two or three built-in items under one batch
  Undo,         // one record
  BatchUndo,    // one batch
  Retag,        // a built-in record re-tagged (some with a file in the way)
  Replace,      // a built-in record's sidecars replaced
  TvRefresh,    // an episode's show and season files refreshed
  HandEdit,     // a built-in record's NFO edited by hand
  UserWrite,    // the user replaces or edits a sidecar, or writes where one was
  Restart,      // the start-up pass
  SwitchProfile,  // the user picks another output profile (later Replaces remove stale files)
  SwapVideo,    // the user moves an applied video away and puts another file in its place
};

enum class Mode { Clean, Fault, Kill };

struct Step {
  Kind kind = Kind::UserWrite;
  std::uint32_t pick = 0;   // which item, record, file
  std::uint32_t extra = 0;  // a second choice (what the user writes, a blocker)
  Mode mode = Mode::Clean;
  std::uint32_t at = 0;  // per mille of the step's usual calls: where it fails or dies
  int times = 1;         // calls failing in a row
  bool reversed = false;  // folder listings handed out in reverse
  // Killed: the user writes a file before the program starts again.
  bool write_while_down = false;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Apply: return "apply";
    case Kind::BatchApply: return "batch-apply";
    case Kind::Undo: return "undo";
    case Kind::BatchUndo: return "batch-undo";
    case Kind::Retag: return "retag";
    case Kind::Replace: return "replace";
    case Kind::TvRefresh: return "tv-refresh";
    case Kind::HandEdit: return "hand-edit";
    case Kind::UserWrite: return "user-write";
    case Kind::Restart: return "restart";
    case Kind::SwitchProfile: return "switch-profile";
    case Kind::SwapVideo: return "swap-video";
  }
  return "?";
}

bool is_program_step(Kind k) {
  return k != Kind::UserWrite && k != Kind::Restart && k != Kind::SwitchProfile &&
         k != Kind::SwapVideo;
}

// Roughly how many seam calls a step of each kind makes: a fault or kill is
// placed within that many.
long usual_calls(Kind k) {
  switch (k) {
    case Kind::Apply: return 110;
    case Kind::BatchApply: return 300;
    case Kind::Undo: return 60;
    case Kind::BatchUndo: return 170;
    case Kind::Retag: return 420;
    case Kind::Replace: return 95;
    case Kind::TvRefresh: return 160;
    case Kind::HandEdit: return 140;
    default: return 1;
  }
}

// Fault modes a seed set may leave out (the long run leaves out nothing).
enum LeftOut : unsigned {
  kNothingLeftOut = 0,
  kFailingRetags = 1,  // re-tags that fail (a seam fault, a file in the way) or are killed
  kShowFileEdits = 2,  // the user's writes to show- and season-level files
};

std::vector<Step> draw_steps(std::uint64_t seed, int count, unsigned left_out) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 17);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Weights per kind, in the enum's order.
  const std::vector<int> weights = {16, 5, 12, 4, 12, 6, 6, 5, 26, 5, 3, 3};
  std::discrete_distribution<int> which(weights.begin(), weights.end());
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    Step s;
    s.kind = static_cast<Kind>(which(rng));
    s.pick = below(1u << 30);
    s.extra = below(1u << 30);
    s.reversed = below(2) == 1;
    if (is_program_step(s.kind)) {
      const std::uint32_t m = below(100);
      s.mode = m < 45 ? Mode::Clean : m < 75 ? Mode::Fault : Mode::Kill;
      s.at = below(1000);
      const std::uint32_t t = below(6);
      s.times = t < 3 ? 1 : t < 5 ? 2 : 4;
      s.write_while_down = s.mode == Mode::Kill && below(3) == 0;
    }
    if (s.kind == Kind::Retag && (left_out & kFailingRetags) != 0) {
      s.mode = Mode::Clean;
      s.extra |= 1;  // no file in the way
    }
    steps.push_back(s);
  }
  return steps;
}

std::string describe(const Step& s) {
  std::string out = fmt::format("{} pick={} extra={}", kind_name(s.kind), s.pick, s.extra);
  if (!is_program_step(s.kind)) return out + (s.kind == Kind::Restart && s.reversed ? " reversed" : "");
  const long n = 1 + static_cast<long>(s.at) * usual_calls(s.kind) / 1000;
  if (s.mode == Mode::Fault) out += fmt::format(" fault at call {} x{}", n, s.times);
  if (s.mode == Mode::Kill) out += fmt::format(" killed at call {}", n);
  if (s.write_while_down) out += ", the user writes before the restart";
  if (s.reversed) out += " reversed";
  return out;
}

// ---------------------------------------------------------------------------
// The plugin route's side: a layout with the show's poster and NFO (claimed
// by the show's second episode) and the episode's NFO.

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ShowPlugin : public apply::testing::ImageHostProvider {
 public:
  ShowPlugin() : ImageHostProvider("plug", "http://127.0.0.1:9/", false) {}
  plugin_api::ProviderResult<pp::LayoutIntent> make_layout_intent(
      const Candidate& c, const std::vector<std::string>&,
      const std::filesystem::path&) const override {
    auto side = [](std::string name, pp::SidecarContent content,
                   std::optional<SidecarKind> kind) {
      return pp::SidecarIntent{std::move(name), {}, kind, std::move(content)};
    };
    return pp::LayoutIntent{
        c.title,
        {"Plug Show"},
        {},
        {side("poster.jpg", pp::InlineContent{bytes_of("plug show poster")},
              SidecarKind::ShowPoster),
         side("tvshow.nfo", pp::InlineContent{bytes_of("<tvshow><title>Plug</title></tvshow>")},
              SidecarKind::TvShowNfo),
         side(c.title + ".nfo", pp::RenderViaRpc{"make_nfo"}, SidecarKind::TvEpisodeNfo)},
        {}};
  }
  plugin_api::ProviderResult<Bytes> make_nfo_with_context(
      const Candidate& c, SidecarKind,
      const std::optional<pp::FinalSidecarContext>&) const override {
    return bytes_of("<episodedetails><title>" + c.title +
                    "</title><season>1</season><episode>1</episode></episodedetails>");
  }
};

class NoDownloads : public apply::plugin_apply::PluginApplyHost {
 public:
  std::size_t max_body_bytes() const override { return 4096; }
  plugin_api::ProviderResult<Bytes> fetch_bytes_for_apply(std::string_view,
                                                          std::string_view) const override {
    return tl::unexpected(
        plugin_api::ProviderError{plugin_api::ProviderError::Kind::Other, "no downloads here"});
  }
};

// ---------------------------------------------------------------------------
// The items: a source video each, with the candidates it may be tagged
// with.

struct Item {
  std::string key;
  std::string source;
  bool plugin = false;
  bool episode = false;
  int season = 1;
  int episode_no = 0;
  std::string title;  // movie title, or the plugin episode's name
  int year = 2001;
};

std::string video_bytes(const Item& item) {
  return fmt::format("video of {} ", item.key) + std::string(3000, 'v');
}

// One user write: its bytes, where they went, and whether a later write of
// the user over the same path (or a rewrite the user asked for that said
// it overwrote them) means they are no longer expected.
struct UserBytes {
  std::string path;
  std::string bytes;
  int step = 0;
  bool released = false;
  bool moved_by_killed_retag = false;  // a killed re-tag may have kept a copy, named nowhere
};

std::string jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  images::Image image{width, height, 3,
                      std::vector<std::uint8_t>(std::size_t{width} * height * 3, shade)};
  return images::encode_jpeg(image, 90).value();
}

std::string read_all(const std::string& path) { return file_contents(path); }

// A failed step's reply: its error's text.
std::string failure(const Error& error) {
  json::Value v = json::Value::object();
  v["error"] = error.chain();
  return v.dump();
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file of a show's folder that is not one episode's own: the show's and
// the seasons' NFOs and artwork.
bool is_show_level(const std::string& path) {
  const bool in_show = path.find("/TV Shows/Night Desk/") != std::string::npos ||
                       path.find("/Plug Show/") != std::string::npos;
  const std::string name = fs::file_name(path);
  return in_show && !name.starts_with("Night Desk - S") && !name.starts_with("Plug 1x");
}

// One sequence on a fresh data folder.
class Sequence {
 public:
  Sequence(const HttpServer& server, std::uint64_t seed, unsigned left_out)
      : server_(server), seed_(seed), left_out_(left_out) {
    profile_ = profiles::built_in_profiles().at(seed % profiles::built_in_profiles().size());
    provider_ = std::make_shared<apply::testing::ImageHostProvider>("tmdb", server.url("/"));
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{provider_}));
    store_ = std::make_shared<settings::SettingsStore>(app_.data_dir());
    app_.manage(store_);
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
    (void)fs::create_directories(in_);
    (void)fs::create_directories(out_);
    (void)fs::create_directories(journal_);
    items_ = {
        {"m0", in_ + "/cairn.mkv", false, false, 1, 0, "Cairn", 2001},
        {"m1", in_ + "/dune sea.mkv", false, false, 1, 0, "Dune Sea", 2003},
        {"e1", in_ + "/nd.s01e01.mkv", false, true, 1, 1, "", 0},
        {"e2", in_ + "/nd.s01e02.mkv", false, true, 1, 2, "", 0},
        {"e3", in_ + "/nd.s02e01.mkv", false, true, 2, 1, "", 0},
        {"p1", in_ + "/plug.1.mkv", true, false, 1, 0, "Plug 1x01", 0},
        {"p2", in_ + "/plug.2.mkv", true, false, 1, 0, "Plug 1x02", 0},
    };
    for (const Item& item : items_) put_file(item.source, video_bytes(item));
    startup::install_operation_guards();  // as the app does before its first command
  }

  // Runs the steps; the problems found (empty: the invariant held).
  std::vector<std::string> run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size() && problems_.empty(); ++i) {
      step_no_ = static_cast<int>(i) + 1;
      const auto started = std::chrono::steady_clock::now();
      const std::string done = run_step(steps[i]);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      log_.push_back(fmt::format("{:3}. {} -> {} [{} ms]", step_no_, describe(steps[i]), done, ms));
      skipped_.push_back(done == "skipped");
    }
    if (!problems_.empty()) return problems_;
    // The end: a start, every user write checked; every record left undone
    // cleanly, another start, and the check again.
    startup(seed_ % 2 == 1);
    check_user_bytes("after the last start-up pass");
    for (int round = 0; round < 3 && problems_.empty(); ++round) {
      const auto records = read_records();
      if (records.empty()) break;
      for (const journal::UndoRecord& r : records) {
        ChildRun run = in_child([&]() -> std::optional<std::string> {
          auto undone = journal::undo_with_options(journal_, r, {}, {});
          if (!undone) return failure(undone.error());
          return std::string(undone->fully_undone ? "undone" : "partly undone");
        }, Mode::Clean, 0, 1, false, Kind::Undo);
        log_.push_back(fmt::format("end: undo {} -> {}", r.id, outcome(run)));
      }
    }
    startup(seed_ % 2 == 0);
    check_user_bytes("after undoing every record left");
    check_videos();
    return problems_;
  }

  const std::vector<std::string>& log() const { return log_; }
  const std::vector<bool>& skipped() const { return skipped_; }
  int program_steps() const { return program_steps_; }

 private:
  // --- The state as the disk tells it

  std::vector<journal::UndoRecord> read_records() const {
    auto listed = journal::list_records(journal_);
    return listed ? *listed : std::vector<journal::UndoRecord>{};
  }
  const Item* item_of(const journal::UndoRecord& r) const {
    for (const Item& item : items_)
      for (const auto& [original, now] : r.video_renames)
        if (fs::paths_equal(original, item.source)) return &item;
    return nullptr;
  }
  std::vector<const Item*> unapplied(bool plugin) const {
    std::vector<const Item*> out;
    for (const Item& item : items_)
      if (item.plugin == plugin && is_regular(item.source)) out.push_back(&item);
    return out;
  }
  // Records of the built-in route whose video is where the record says.
  std::vector<journal::UndoRecord> built_in_records(bool episodes_only = false) const {
    std::vector<journal::UndoRecord> out;
    for (const journal::UndoRecord& r : read_records()) {
      const Item* item = item_of(r);
      if (item == nullptr || item->plugin || (episodes_only && !item->episode)) continue;
      if (r.video_renames.size() != 1 || !is_regular(r.video_renames[0].second)) continue;
      out.push_back(r);
    }
    return out;
  }

  // --- Candidates

  // The candidate of an item as tagged now: the one whose video name the
  // applied path carries (`tag` counts re-tags: an episode moves on to
  // episode 10 + tag, a movie gets a sequel's title).
  Candidate candidate_for(const Item& item, int tag, int cover) const {
    Candidate c;
    c.provider_id = item.plugin ? "plug" : "tmdb";
    c.provider_name = item.plugin ? "Plug" : "TMDB";
    c.cover_url = server_.url(fmt::format("/cover{}.jpg", cover % 4));
    c.plot = fmt::format("Plot {} of {}.", cover, item.key);
    if (item.plugin) {
      c.title = item.title;
      c.external_id = item.key;
      c.media_kind = MediaKind::custom("comic");
      c.cover_url.clear();
      return c;
    }
    if (item.episode) {
      c.media_kind = MediaKind::tv_episode();
      c.show_title = "Night Desk";
      c.title = fmt::format("Episode {}", item.key);
      c.year = 1999;
      c.season = static_cast<std::uint8_t>(item.season);
      c.episode = static_cast<std::uint8_t>(tag == 0 ? item.episode_no : 10 + tag);
      c.external_id = "nd";
    } else {
      c.media_kind = MediaKind::movie();
      c.title = tag == 0 ? item.title : fmt::format("{} {}", item.title, tag + 1);
      c.year = static_cast<std::uint16_t>(item.year + tag);
      c.external_id = c.title;
    }
    c.id = "tmdb:" + c.external_id;
    return c;
  }
  // The tag a record's video stands under (its applied file name).
  int current_tag(const Item& item, const journal::UndoRecord& r) const {
    const std::string name = fs::file_name(r.video_renames.at(0).second);
    for (int tag = 0; tag < 40; ++tag) {
      const Candidate c = candidate_for(item, tag, 0);
      const std::string want =
          item.episode ? fmt::format("S{:02}E{:02}", int{*c.season}, int{*c.episode})
                       : fmt::format("{} ({})", c.title, int{c.year.value_or(0)});
      if (name.find(want) != std::string::npos) return tag;
    }
    return 0;
  }

  // --- Running a step of the program

  ChildRun in_child(const std::function<std::optional<std::string>()>& op, Mode mode,
                    std::uint32_t at, int times, bool reversed, Kind kind) {
    const long n = 1 + static_cast<long>(at) * usual_calls(kind) / 1000;
    if (mode == Mode::Kill) return run_in_killable_child(op, n, reversed);
    return run_in_killable_child(
        [&]() -> std::optional<std::string> {
          if (mode == Mode::Clean) return op();
          const ArmedFault fault(n, times);
          return op();
        },
        0, reversed);
  }
  static std::string outcome(const ChildRun& run) {
    switch (run.end) {
      case ChildRun::End::Completed: return fmt::format("ok after {} calls {}", run.calls, run.reply);
      case ChildRun::End::Failed: return "failed";
      case ChildRun::End::Killed: return "killed";
      case ChildRun::End::Other: return "child ended with " + run.detail;
    }
    return "?";
  }

  void startup(bool reversed) {
    const ScopedListingOrder order(reversed);
    const startup::StartupReport report = startup::settle_interrupted_work(app_);
    for (const std::string& problem : report.retags.problems) note_copies_named_in(problem);
    manual_edit_rename::sweep_stale_preservation_folders(app_);
  }

  // The copies of the user's files a failed re-tag or a start put beside
  // their old places, as its text names them.
  void note_copies_named_in(const std::string& text) {
    static constexpr std::string_view kKept = " Your own files are kept beside their old places: ";
    const std::size_t at = text.find(kKept);
    if (at == std::string::npos) return;
    std::string list = text.substr(at + kKept.size());
    if (const std::size_t end = list.find(" Your own files could not"); end != std::string::npos)
      list.resize(end);
    if (!list.empty() && list.back() == '.') list.pop_back();
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = list.find(", ", from);
      if (comma == std::string::npos) comma = list.size();
      named_copies_.insert(list.substr(from, comma - from));
      from = comma + 2;
    }
  }

  void problem(std::string text) { problems_.push_back(fmt::format("step {}: {}", step_no_, text)); }

  // A reply's list of paths, as the child sent it.
  static std::vector<std::string> strings_at(const json::Value& v, const char* key) {
    std::vector<std::string> out;
    if (v.contains(key))
      for (const auto& e : v[key]) out.push_back(e.get<std::string>());
    return out;
  }

  std::string run_step(const Step& s) {
    switch (s.kind) {
      case Kind::UserWrite: return user_write(s);
      case Kind::Restart:
        startup(s.reversed);
        return "done";
      case Kind::SwitchProfile: return switch_profile(s);
      case Kind::SwapVideo: return swap_video(s);
      default: break;
    }
    std::function<std::optional<std::string>()> op;
    std::function<void(const json::Value&)> check_reply;
    std::vector<std::string> rewrite_targets;  // the record's files a re-tag may move
    // Set up by kind; "skipped" when the state offers nothing.
    switch (s.kind) {
      case Kind::Apply: {
        const bool plugin = s.extra % 4 == 0;
        const auto free = unapplied(plugin);
        if (free.empty()) return "skipped";
        const Item& item = *free[s.pick % free.size()];
        const Candidate c = candidate_for(item, 0, static_cast<int>(s.extra % 7));
        op = [this, &item, c]() -> std::optional<std::string> {
          Result<apply::AppliedReport> report =
              item.plugin ? plugin_apply(item, c)
                          : apply::apply_match_full(app_, {item.source}, out_, c,
                                                    std::string(c.media_kind.kind_id()),
                                                    std::string(to_string(profile_.id)), true);
          if (!report) return failure(report.error());
          return applied_json(*report).dump();
        };
        check_reply = [this, &item](const json::Value& v) { check_applied(item, v); };
        break;
      }
      case Kind::BatchApply: {
        auto free = unapplied(false);
        if (free.size() < 2) return "skipped";
        std::rotate(free.begin(), free.begin() + static_cast<long>(s.pick % free.size()),
                    free.end());
        free.resize(std::min<std::size_t>(free.size(), 2 + s.extra % 2));
        std::vector<apply::BatchApplyItem> batch;
        for (const Item* item : free) {
          apply::BatchApplyItem b;
          b.item_id = item->key;
          b.src_paths = {item->source};
          b.out_dir = out_;
          b.candidate = candidate_for(*item, 0, static_cast<int>(s.extra % 5));
          b.scanned_kind_id = std::string(b.candidate.media_kind.kind_id());
          b.profile_id = std::string(to_string(profile_.id));
          batch.push_back(b);
        }
        op = [this, batch]() -> std::optional<std::string> {
          auto report = apply::apply_batch_items(app_, batch);
          if (!report) return failure(report.error());
          json::Value v = json::Value::object();
          json::Value items = json::Value::array();
          for (const auto& item : report->items) {
            json::Value one = item.report ? applied_json(*item.report) : json::Value::object();
            one["item_id"] = item.item_id;
            items.push_back(one);
          }
          v["items"] = items;
          return v.dump();
        };
        check_reply = [this](const json::Value& v) {
          for (const auto& one : v["items"]) {
            if (!one.contains("record_id")) continue;
            for (const Item& item : items_)
              if (item.key == one["item_id"].get<std::string>()) check_applied(item, one);
          }
        };
        break;
      }
      case Kind::Undo: {
        const auto records = read_records();
        if (records.empty()) return "skipped";
        const journal::UndoRecord r = records[s.pick % records.size()];
        op = [this, r]() -> std::optional<std::string> {
          auto undone = journal::undo_with_options(journal_, r, {}, {});
          if (!undone) return failure(undone.error());
          return undo_json(*undone).dump();
        };
        check_reply = [this, r](const json::Value& v) { check_undone(r, v); };
        break;
      }
      case Kind::BatchUndo: {
        std::vector<std::string> batches;
        for (const auto& r : read_records())
          if (r.batch_id && std::find(batches.begin(), batches.end(), *r.batch_id) == batches.end())
            batches.push_back(*r.batch_id);
        if (batches.empty()) return "skipped";
        const std::string batch = batches[s.pick % batches.size()];
        std::vector<journal::UndoRecord> members;
        for (const auto& r : read_records())
          if (r.batch_id == batch) members.push_back(r);
        op = [this, batch]() -> std::optional<std::string> {
          auto undone = journal::undo_batch_inner(journal_, batch, {});
          if (!undone) return failure(undone.error());
          json::Value v = json::Value::object();
          v["fully_undone"] = undone->fully_undone;
          json::Value items = json::Value::array();
          for (const auto& item : undone->items) {
            json::Value one = item.undone ? undo_json(item.report) : json::Value::object();
            one["record_id"] = item.record_id;
            items.push_back(one);
          }
          v["items"] = items;
          return v.dump();
        };
        check_reply = [this, batch, members](const json::Value& v) {
          for (const auto& one : v["items"])
            for (const auto& r : members)
              if (r.id == one["record_id"].get<std::string>() && one.contains("fully_undone"))
                check_undone(r, one);
          if (v["fully_undone"].get<bool>())
            for (const auto& r : read_records())
              if (r.batch_id == batch)
                problem(fmt::format("batch undo of {} reported done; record {} stands", batch, r.id));
        };
        break;
      }
      case Kind::Retag: {
        const auto records = built_in_records();
        if (records.empty()) return "skipped";
        const journal::UndoRecord r = records[s.pick % records.size()];
        const Item& item = *item_of(r);
        const int tag = current_tag(item, r);
        const int next = tag + 1 + static_cast<int>(s.extra % 3);
        manual_edit_rename::RenameRequest q;
        q.src_paths = {r.video_renames[0].second};
        q.candidate = candidate_for(item, next, static_cast<int>(s.extra % 5));
        q.undo_record_id = r.id;
        q.scanned_kind_id = std::string(q.candidate.media_kind.kind_id());
        q.profile_id = std::string(to_string(profile_.id));
        for (const std::string& p : r.sidecars) rewrite_targets.push_back(p);
        for (const std::string& p : r.depends_on_sidecars) rewrite_targets.push_back(p);
        if (s.extra % 4 == 0) block_retag_target(item, q.candidate);
        // Some re-tags cannot remove their marker at the end: they stand,
        // and a later start must not take them back.
        const bool marker_stays = s.extra % 5 == 1 && (left_out_ & kFailingRetags) == 0;
        op = [this, q, marker_stays]() -> std::optional<std::string> {
          std::optional<fs::ScopedSyscallFault> stays;
          if (marker_stays)
            stays.emplace(fs::Op::Unlink, EIO, 1, -1,
                          std::string(manual_edit_rename::kRetagMarkerName));
          auto report = manual_edit_rename::manual_edit_rename(app_, q);
          if (!report) return failure(report.error());
          json::Value v = applied_json(report->applied);
          v["kept_user_files"] = report->kept_user_files;
          return v.dump();
        };
        check_reply = [this, &item, r](const json::Value& v) {
          check_applied(item, v);
          if (has_record(r.id)) problem("re-tag reported done; its old record " + r.id + " stands");
          for (const std::string& kept : strings_at(v, "kept_user_files")) {
            if (!is_regular(kept)) problem("re-tag named a kept file that is not there: " + kept);
            named_copies_.insert(kept);
          }
        };
        break;
      }
      case Kind::Replace:
      case Kind::TvRefresh:
      case Kind::HandEdit: {
        const auto records = built_in_records(s.kind == Kind::TvRefresh);
        if (records.empty()) return "skipped";
        const journal::UndoRecord r = records[s.pick % records.size()];
        const Item& item = *item_of(r);
        const std::string video = r.video_renames[0].second;
        Candidate c = candidate_for(item, current_tag(item, r), 10 + step_no_);
        const Kind kind = s.kind;
        if (kind == Kind::TvRefresh) c.episode.reset();  // the show's own match
        op = [this, kind, video, c]() -> std::optional<std::string> {
          return rewrite(kind, video, c);
        };
        check_reply = [this](const json::Value& v) { check_rewritten(v); };
        break;
      }
      default: return "skipped";
    }

    ++program_steps_;
    note_listed_sidecars();
    const auto before = user_bytes_present();
    copies_before_.clear();
    for (const std::string& copy : named_copies_) copies_before_[copy] = read_all(copy);
    ChildRun run = in_child(op, s.mode, s.at, s.times, s.reversed, s.kind);
    if (run.end == ChildRun::End::Other) {
      problem("the child ended with " + run.detail);
      return outcome(run);
    }
    if (run.end == ChildRun::End::Completed) {
      auto v = json::parse(run.reply);
      if (!v) {
        problem("unreadable reply: " + run.reply);
      } else if (v->contains("error")) {
        note_listed_sidecars();
        note_copies_named_in((*v)["error"].get<std::string>());
        return "failed: " + (*v)["error"].get<std::string>();
      } else {
        check_reply(*v);
        if (s.kind == Kind::Replace || s.kind == Kind::TvRefresh || s.kind == Kind::HandEdit)
          release_at(strings_at(*v, "overwritten"), strings_at(*v, "removed_stale_sidecars"));
      }
    }
    if (run.end == ChildRun::End::Killed) {
      if (s.write_while_down) log_.push_back("     (while down: " + user_write(s) + ")");
      startup(s.reversed);
      if (s.kind == Kind::Retag)
        for (UserBytes& u : user_bytes_)
          for (const std::string& p : rewrite_targets)
            if (!u.released && fs::paths_equal(p, u.path)) u.moved_by_killed_retag = true;
      if (s.kind == Kind::Replace || s.kind == Kind::TvRefresh || s.kind == Kind::HandEdit)
        settle_killed_rewrite(op, before, s.kind);
    }
    note_listed_sidecars();
    return outcome(run);
  }

  // --- The roads, as the children run them

  Result<apply::AppliedReport> plugin_apply(const Item& item, const Candidate& c) {
    apply::plugin_apply::PluginApplyOptions options;
    options.journal_dir = journal_;
    options.scanned_kind_id = "comic";
    options.require_undoable = true;
    return apply::plugin_apply::apply_via_plugin(plugin_, c, {item.source}, out_, &host_, {},
                                                 options);
  }

  std::optional<std::string> rewrite(Kind kind, const std::string& video, const Candidate& c) {
    json::Value v = json::Value::object();
    std::vector<std::string> overwritten;
    std::vector<std::string> removed;
    if (kind == Kind::Replace) {
      replace::ReplaceInputs in;
      in.src_paths = {video};
      in.candidate = c;
      in.profile = profile_;
      in.journal_dir = journal_;
      in.store = store_.get();
      auto report =
          replace::apply_replace_sidecars_with_policy_profile_journal_and_settings(in, *provider_);
      if (!report) return failure(report.error());
      overwritten = report->overwritten;
      removed = report->removed_stale_sidecars;
    } else if (kind == Kind::TvRefresh) {
      auto report = replace::apply_tv_shared_sidecars_with_settings(
          {{{video}, c}}, profile_, {provider_}, store_.get(), journal_);
      if (!report) return failure(report.error());
      overwritten = report->overwritten;
    } else {
      manual_edit::ManualEditInputs in;
      in.src_paths = {video};
      in.candidate = c;
      in.candidate.plot = "Edited by hand: " + c.plot.value_or("");
      in.profile = profile_;
      in.journal_dir = journal_;
      in.store = store_.get();
      auto report = manual_edit::apply_manual_metadata(in, *provider_);
      if (!report) return failure(report.error());
      overwritten = report->overwritten;
      removed = report->removed_stale_sidecars;
    }
    v["overwritten"] = overwritten;
    v["removed_stale_sidecars"] = removed;
    return v.dump();
  }

  static json::Value applied_json(const apply::AppliedReport& report) {
    json::Value v = json::Value::object();
    v["renamed"] = report.renamed;
    if (report.record_id) v["record_id"] = *report.record_id;
    return v;
  }
  static json::Value undo_json(const journal::UndoReport& report) {
    json::Value v = json::Value::object();
    v["fully_undone"] = report.fully_undone;
    v["restored_videos"] = report.restored_videos;
    v["deleted_sidecars"] = report.deleted_sidecars;
    json::Value kept = json::Value::array();
    for (const auto& f : report.sidecar_failures) kept.push_back(f.path + ": " + f.reason);
    v["sidecar_failures"] = kept;
    return v;
  }

  // --- Replies against the disk

  bool has_record(const std::string& id) const {
    for (const auto& r : read_records())
      if (r.id == id) return true;
    return false;
  }

  void check_applied(const Item& item, const json::Value& v) {
    const auto renamed = strings_at(v, "renamed");
    if (renamed.empty()) problem("an apply of " + item.key + " reported no video moved");
    for (const std::string& path : renamed)
      if (read_all(path) != video_bytes(item))
        problem(fmt::format("an apply of {} reported its video at {}; not there", item.key, path));
    if (is_regular(item.source))
      problem(fmt::format("an apply of {} reported done; the video is still at {}", item.key,
                          item.source));
    if (!v.contains("record_id") || !has_record(v["record_id"].get<std::string>()))
      problem("an apply of " + item.key + " reported done; its record is not in the journal");
  }

  void check_undone(const journal::UndoRecord& r, const json::Value& v) {
    const bool done = v["fully_undone"].get<bool>();
    if (done && has_record(r.id)) problem("undo of " + r.id + " reported done; its record stands");
    if (!done && !has_record(r.id))
      problem("undo of " + r.id + " reported not done; its record is gone");
    const Item* item = item_of(r);
    if (done && item && read_all(item->source) != video_bytes(*item))
      problem(fmt::format("undo of {} reported done; the video is not back at {}", r.id,
                          item->source));
    for (const std::string& path : strings_at(v, "deleted_sidecars"))
      if (path_exists(path) && !user_wrote_at(path))
        problem(fmt::format("undo of {} reported {} deleted; it is there", r.id, path));
  }

  void check_rewritten(const json::Value& v) {
    // Every rewritten file stands, and each record listing it holds its
    // identity, so an undo of the apply deletes it.
    const auto records = read_records();
    for (const std::string& path : strings_at(v, "overwritten")) {
      if (!is_regular(path)) {
        problem("a rewrite reported " + path + " written; nothing is there");
        continue;
      }
      for (const auto& r : records) {
        const journal::SidecarIdentity* identity = journal::find_sidecar_identity(r, path);
        if (identity == nullptr) continue;
        auto match = journal::match_sidecar(*identity);
        if (!match || *match != journal::SidecarMatch::Same)
          problem(fmt::format("a rewrite reported {} written; record {} does not know its bytes",
                              path, r.id));
      }
    }
  }

  // --- The user's writes

  bool user_wrote_at(const std::string& path) const {
    for (const UserBytes& u : user_bytes_)
      if (!u.released && fs::paths_equal(u.path, path)) return true;
    return false;
  }
  void note_user_write(const std::string& path, std::string bytes) {
    // What the user writes over is no longer theirs to keep: an earlier
    // write at this path, or one whose only copy (one a re-tag kept) is
    // the file now written over.
    const std::string there = read_all(path);
    for (UserBytes& u : user_bytes_)
      if (fs::paths_equal(u.path, path) ||
          (is_regular(path) && there == u.bytes && read_all(u.path) != u.bytes))
        u.released = true;
    put_file(path, bytes);
    user_bytes_.push_back({path, std::move(bytes), step_no_});
  }
  // A file in the way of a re-tag: the user's own, at the new video path (a
  // re-tag lays the item out again from the folder its video came from).
  void block_retag_target(const Item& item, const Candidate& c) {
    const std::string root = fs::parent_path(item.source);
    const std::string path =
        item.episode
            ? fmt::format("{}/TV Shows/Night Desk/Season {:02}/Night Desk - S{:02}E{:02}.mkv", root,
                          int{*c.season}, int{*c.season}, int{*c.episode})
            : fmt::format("{}/Movies/{} ({})/{} ({}).mkv", root, c.title, int{*c.year}, c.title,
                          int{*c.year});
    if (!path_exists(path))
      note_user_write(path, fmt::format("the user's file in the way {}", step_no_));
  }

  std::string user_write(const Step& s) {
    // The program's sidecars on disk, and paths records list where nothing is.
    std::vector<std::string> present;
    std::vector<std::string> gone;
    std::set<std::string> videos;
    for (const auto& r : read_records())
      for (const auto& [original, now] : r.video_renames) videos.insert(now);
    for (const auto& [path, entry] : snapshot_tree({lib_}))
      if (entry.kind == 'f' && !path.ends_with(".mkv") && videos.count(path) == 0 &&
          !fs::file_name(path).starts_with(".") &&
          fs::file_name(path).find(".quillery-copy-") == std::string::npos)
        present.push_back(path);
    note_listed_sidecars();
    for (const std::string& p : ever_listed_)
      if (!path_exists(p) && fs::is_within(lib_, p) && path_exists(fs::parent_path(p)))
        gone.push_back(p);
    if ((left_out_ & kShowFileEdits) != 0) {
      std::erase_if(present, is_show_level);
      std::erase_if(gone, is_show_level);
    }
    const bool where_one_was = s.extra % 5 == 0 && !gone.empty();
    if (!where_one_was && present.empty()) return "skipped";
    if (where_one_was) {
      const std::string path = gone[s.pick % gone.size()];
      note_user_write(path, fmt::format("the user's file where a sidecar was, step {}", step_no_));
      return "wrote where " + path + " was";
    }
    const std::string path = present[s.pick % present.size()];
    if (path.ends_with(".nfo") && s.extra % 2 == 0) {
      note_user_write(path, read_all(path) + fmt::format("<!-- the user's note {} -->", step_no_));
      return "noted in " + path;
    }
    note_user_write(path, fmt::format("the user's own image, step {} ", step_no_) +
                              std::string(200 + s.extra % 300, 'u'));
    return "replaced " + path;
  }

  // The user makes another built-in profile the active one: what earlier
  // applies wrote under the old one is stale for a Replace under the new.
  std::string switch_profile(const Step& s) {
    const auto& all = profiles::built_in_profiles();
    std::size_t at = 0;
    while (at < all.size() && all[at].id != profile_.id) ++at;
    profile_ = all.at((at + 1 + s.extra % (all.size() - 1)) % all.size());
    return "now " + std::string(to_string(profile_.id));
  }

  // The user moves an applied video elsewhere in the library and puts
  // another file (another cut of the film) at its applied path: no undo or
  // re-tag may move that file as the video.
  std::string swap_video(const Step& s) {
    std::vector<journal::UndoRecord> records;
    for (const journal::UndoRecord& r : read_records())
      if (r.video_renames.size() == 1 && item_of(r) != nullptr &&
          read_all(r.video_renames[0].second) == video_bytes(*item_of(r)))
        records.push_back(r);
    if (records.empty()) return "skipped";
    const journal::UndoRecord& r = records[s.pick % records.size()];
    const std::string applied = r.video_renames[0].second;
    const std::string aside = fmt::format("{}/moved by the user/{}.{}.mkv", lib_,
                                          item_of(r)->key, step_no_);
    (void)fs::create_directories(fs::parent_path(aside));
    if (::rename(applied.c_str(), aside.c_str()) != 0) {
      problem("the user could not move " + applied);
      return "failed";
    }
    note_user_write(applied, fmt::format("another cut of {}, step {} ", item_of(r)->key,
                                         step_no_) + std::string(300, 'c'));
    return "moved " + applied + " to " + aside;
  }

  // Every sidecar a record listed so far: where the user may later write a
  // file of their own.
  void note_listed_sidecars() {
    for (const auto& r : read_records()) {
      for (const std::string& p : r.sidecars) ever_listed_.insert(p);
      for (const std::string& p : r.depends_on_sidecars) ever_listed_.insert(p);
    }
  }

  // Whether each live user write is at its path now.
  std::vector<bool> user_bytes_present() const {
    std::vector<bool> out;
    for (const UserBytes& u : user_bytes_) out.push_back(!u.released && read_all(u.path) == u.bytes);
    return out;
  }

  void release_at(const std::vector<std::string>& overwritten,
                  const std::vector<std::string>& removed) {
    for (UserBytes& u : user_bytes_) {
      for (const auto* list : {&overwritten, &removed})
        for (const std::string& p : *list)
          if (fs::paths_equal(p, u.path)) u.released = true;
    }
    // A copy a reply named, overwritten or removed at the user's request
    // (the rewrite says so), takes the bytes whose only copy it was along.
    for (const auto* list : {&overwritten, &removed})
      for (const std::string& p : *list) {
        auto copy = copies_before_.find(p);
        if (copy == copies_before_.end()) continue;
        for (UserBytes& u : user_bytes_)
          if (!u.released && u.bytes == copy->second && read_all(u.path) != u.bytes)
            u.released = true;
      }
  }

  // A rewrite killed after its last change stands although no reply said
  // so: a user file it overwrote then is gone by the user's request. Run
  // the same rewrite again (it writes the same bytes): where a user file was
  // lost, the killed run must have left exactly what a whole run writes.
  void settle_killed_rewrite(const std::function<std::optional<std::string>()>& op,
                             const std::vector<bool>& before, Kind kind) {
    std::vector<std::size_t> lost;
    const auto now = user_bytes_present();
    // A write the user made over it while the program was down is theirs
    // to lose: only the others count.
    for (std::size_t i = 0; i < before.size(); ++i)
      if (before[i] && !now[i] && !user_bytes_[i].released) lost.push_back(i);
    if (lost.empty()) return;
    std::map<std::size_t, std::string> left;
    for (std::size_t i : lost) left[i] = read_all(user_bytes_[i].path);
    ChildRun again = in_child(op, Mode::Clean, 0, 1, false, kind);
    log_.push_back("     (the killed rewrite run again: " + outcome(again) + ")");
    if (again.end == ChildRun::End::Completed)
      if (auto v = json::parse(again.reply); v && !v->contains("error"))
        release_at(strings_at(*v, "overwritten"), strings_at(*v, "removed_stale_sidecars"));
    for (std::size_t i : lost) {
      if (again.end == ChildRun::End::Completed && path_exists(user_bytes_[i].path) &&
          read_all(user_bytes_[i].path) == left[i]) {
        user_bytes_[i].released = true;
      } else {
        problem(fmt::format("a killed {} left {} neither as the user wrote it (step {}) nor as a "
                            "whole rewrite writes it",
                            kind_name(kind), user_bytes_[i].path, user_bytes_[i].step));
      }
    }
  }

  void check_user_bytes(const char* when) {
    std::multiset<std::string> anywhere;
    for (const auto& [path, entry] : snapshot_tree({lib_})) {
      if (entry.kind == 'f') anywhere.insert(read_all(path));
    }
    for (const UserBytes& u : user_bytes_) {
      if (u.released || read_all(u.path) == u.bytes) continue;
      bool found = false;
      for (const std::string& copy : named_copies_)
        if (read_all(copy) == u.bytes) found = true;
      // A re-tag that died after keeping the user's copies named them to no
      // one: the copy counts wherever it is in the library.
      if (!found && u.moved_by_killed_retag && anywhere.count(u.bytes) != 0) found = true;
      if (!found)
        problems_.push_back(fmt::format("{}: the user's write of step {} at {} is lost{}", when,
                                        u.step, u.path,
                                        anywhere.count(u.bytes) ? " (a copy no reply named exists)"
                                                                : ""));
    }
  }

  // Each video is in the library exactly once: one file, whatever names it
  // has (a move back by link and unlink whose unlink and undoing both
  // failed leaves two names of one file, and says so).
  void check_videos() {
    std::multiset<std::string> anywhere;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const auto& [path, entry] : snapshot_tree({lib_})) {
      struct stat st {};
      if (entry.kind != 'f' || ::lstat(path.c_str(), &st) != 0) continue;
      if (seen.insert({st.st_dev, st.st_ino}).second) anywhere.insert(read_all(path));
    }
    for (const Item& item : items_)
      if (anywhere.count(video_bytes(item)) != 1)
        problems_.push_back(fmt::format("the video of {} is there {} times", item.key,
                                        anywhere.count(video_bytes(item))));
  }

  const HttpServer& server_;
  std::uint64_t seed_;
  unsigned left_out_;
  // Readings of the journal that depend on no clock, so a step makes the
  // same seam calls each time its sequence runs (a failure replays).
  journal::ScopedSettleWindowForTesting settle_window_{0};
  journal::ScopedFullCheckIntervalForTesting full_checks_{0};
  commands::testing::HeadlessApp app_;
  std::string lib_ = app_.data_dir().string() + "/lib";
  std::string in_ = lib_ + "/in";
  std::string out_ = lib_ + "/library";
  std::string journal_ = app_.data_dir().string() + "/undo";
  plugin_api::profile::Profile profile_;
  std::shared_ptr<apply::testing::ImageHostProvider> provider_;
  std::shared_ptr<settings::SettingsStore> store_;
  ShowPlugin plugin_;
  NoDownloads host_;
  std::vector<Item> items_;
  std::vector<UserBytes> user_bytes_;
  std::set<std::string> named_copies_;
  std::map<std::string, std::string> copies_before_;  // named copies' bytes before a step
  std::set<std::string> ever_listed_;
  std::vector<std::string> problems_;
  std::vector<std::string> log_;
  std::vector<bool> skipped_;
  int step_no_ = 0;
  int program_steps_ = 0;
};

// ---------------------------------------------------------------------------

// Every sequence is this many steps long unless QUILLERY_MODEL_STEPS says
// otherwise.
int steps_from_environment() {
  const char* text = std::getenv("QUILLERY_MODEL_STEPS");
  return text ? std::max(1, std::atoi(text)) : 28;
}

struct Outcome {
  std::vector<std::string> problems;
  std::vector<std::string> log;
  std::vector<bool> skipped;
  int program_steps = 0;
};

std::string report(std::uint64_t seed, const Outcome& outcome) {
  std::string out = fmt::format("seed {} failed:\n", seed);
  for (const std::string& p : outcome.problems) out += "  " + p + "\n";
  out += " steps:\n";
  for (const std::string& line : outcome.log) out += "  " + line + "\n";
  return out;
}

class ModelCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i)
      covers_.push_back(jpeg(200, 100, static_cast<std::uint8_t>(40 + 50 * i)));
    server_.routes().Get(R"(/cover(\d)\.jpg)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           res.set_content(covers_.at(std::stoul(req.matches[1])), "image/jpeg");
                         });
    ASSERT_TRUE(server_.start());
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  Outcome run(std::uint64_t seed, const std::vector<Step>& steps) {
    Sequence sequence(server_, seed, left_out_);
    Outcome out;
    out.problems = sequence.run(steps);
    out.log = sequence.log();
    out.skipped = sequence.skipped();
    out.program_steps = sequence.program_steps();
    return out;
  }

  // A shorter sequence that still fails: the steps that did nothing left
  // out, then ever smaller runs of steps, while the failure stays.
  std::vector<Step> shrink(std::uint64_t seed, std::vector<Step> steps, const Outcome& failed) {
    std::vector<Step> acting;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (i >= failed.skipped.size() || !failed.skipped[i]) acting.push_back(steps[i]);
    if (!run(seed, acting).problems.empty()) steps = acting;
    for (std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2); chunk >= 1; chunk /= 2) {
      for (std::size_t at = 0; at < steps.size();) {
        std::vector<Step> fewer = steps;
        fewer.erase(fewer.begin() + static_cast<long>(at),
                    fewer.begin() + static_cast<long>(std::min(steps.size(), at + chunk)));
        if (!fewer.empty() && !run(seed, fewer).problems.empty()) {
          steps = std::move(fewer);
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    return steps;
  }

  // Runs the sequences of the seeds; each failure is reported with its
  // steps (and, when asked, shortened).
  void run_seeds(std::uint64_t first, std::uint64_t last) {
    const int count = steps_from_environment();
    const bool shrinking = std::getenv("QUILLERY_MODEL_SHRINK") != nullptr;
    const bool logging = std::getenv("QUILLERY_MODEL_LOG") != nullptr;
    int sequences = 0;
    int steps_run = 0;
    int failed = 0;
    for (std::uint64_t seed = first; seed <= last; ++seed) {
      const std::vector<Step> steps = draw_steps(seed, count, left_out_);
      const Outcome outcome = run(seed, steps);
      ++sequences;
      steps_run += outcome.program_steps;
      if (logging)
        for (const std::string& line : outcome.log) std::fprintf(stderr, "%s\n", line.c_str());
      if (outcome.problems.empty()) continue;
      ++failed;
      std::string text = report(seed, outcome);
      if (shrinking) text += " shortened:\n" + report(seed, run(seed, shrink(seed, steps, outcome)));
      ADD_FAILURE() << text;
    }
    std::fprintf(stderr, "model campaign: seeds %llu-%llu, %d sequences, %d program steps, %d failed\n",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                 sequences, steps_run, failed);
    // The sequences did reach the program: most steps find something to do.
    EXPECT_GT(steps_run, sequences * 5);
  }

  HttpServer server_;
  std::vector<std::string> covers_;
  mode_t umask_ = 0;
  unsigned left_out_ = kNothingLeftOut;
};

// The short seed set of `make test`, in slices that run side by side.
class ShortSeedSet : public ModelCampaign, public ::testing::WithParamInterface<int> {};

constexpr int kSeedsPerSlice = 3;

// The short set runs every mode, as the long run does; a mode can be left
// out of a long run through QUILLERY_MODEL_LEAVE_OUT while a fault it
// reaches is being looked into.
constexpr unsigned kShortSetLeavesOut = kNothingLeftOut;

TEST_P(ShortSeedSet, NoRoadLosesWhatTheUserWrote) {
  left_out_ = kShortSetLeavesOut;
  const auto first = static_cast<std::uint64_t>(1 + GetParam() * kSeedsPerSlice);
  run_seeds(first, first + kSeedsPerSlice - 1);
}

INSTANTIATE_TEST_SUITE_P(Slices, ShortSeedSet, ::testing::Range(0, 4));

// The long run (scripts/model-campaign.sh): QUILLERY_MODEL_SEEDS="first-last".
TEST_F(ModelCampaign, SeedsFromTheEnvironment) {
  const char* text = std::getenv("QUILLERY_MODEL_SEEDS");
  if (text == nullptr) GTEST_SKIP() << "QUILLERY_MODEL_SEEDS names no seeds";
  const std::string range = text;
  const std::size_t dash = range.find('-');
  const std::uint64_t first = std::strtoull(range.c_str(), nullptr, 10);
  const std::uint64_t last =
      dash == std::string::npos ? first : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
  if (const char* leave = std::getenv("QUILLERY_MODEL_LEAVE_OUT"))
    left_out_ = static_cast<unsigned>(std::atoi(leave));
  run_seeds(first, last);
}

}  // namespace
}  // namespace quillery::testing
