/*
 * Checks the moves and the copy-temporary names against real temporary folders, looking at what is
 * left on disk as well as at the returned message. Another volume or a failing disk is mostly
 * simulated: a ScopedSyscallFault makes a chosen call fail with a chosen errno, and EXDEV on the
 * first link or rename sends a move into the streamed copy. Tests that need two real file systems
 * ask for a second volume and are skipped where none can be made. Tests that watch or break fsync
 * and unlink replace entries in the syscall table; those entries reach the test through globals,
 * set before the move and cleared after it.
 */
#include "app/organise/file_ops/moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/process/process.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::file_ops {
namespace {

using fs::Op;
using fs::ScopedSyscallFault;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Moves : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return temp_.path(name); }
  static void put(const std::string& p, const std::string& contents, mode_t mode = 0644) {
    testing::put_file(p, contents, mode);
  }
  static std::string get(const std::string& p) { return testing::file_contents(p); }
  static bool exists(const std::string& p) { return testing::path_exists(p); }
  std::vector<std::string> names() const { return testing::dir_names(dir_); }
  // Must stay declared before dir_, which is bound to its path: members are initialised in
  // declaration order.
  testing::ScopedTempDir temp_{"quillery-moves"};
  const std::string& dir_ = temp_.dir();
};

// Records the progress calls of the wrapped move.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The callback holds a plain pointer to this log, so the log must outlive the move and stay
  // where it is. with_copy_progress takes the callback out of the slot before it returns, so a log
  // on the test's stack is enough.
  SharedCopyProgress callback() {
    return std::make_shared<const CopyProgressFn>([this](std::uint64_t c, std::uint64_t t) {
      std::lock_guard lock(mutex);
      calls.emplace_back(c, t);
    });
  }
};

// The no-clobber move over every path it can take: a table of seam faults
// that stand in for another volume or a file system without hard links.
TEST_F(Moves, NoClobberMoveTable) {
  struct Case {
    const char* name;
    // Call and errno pairs. An empty list runs the real calls, which on one volume means a hard
    // link and then the removal of the source.
    std::vector<std::pair<Op, int>> faults;
    bool occupied;        // something is at `to` already
    const char* message;  // expected error prefix; null: success
  };
  // The errno of the link picks the way: EXDEV goes straight to the streamed copy, ENOTSUP and
  // EPERM try the exclusive rename first, and EIO ends the move. A second fault on Renameat2 then
  // decides whether that rename hands over to the copy (EXDEV) or fails for good (EIO).
  const Case cases[] = {
      {"same volume", {}, false, nullptr},
      {"same volume, taken", {}, true, "rollback destination reappeared: "},
      {"across volumes", {{Op::Link, EXDEV}}, false, nullptr},
      {"across volumes, taken", {{Op::Link, EXDEV}}, true, "rollback destination reappeared: "},
      {"no hard links: exclusive rename", {{Op::Link, ENOTSUP}}, false, nullptr},
      {"no hard links, taken", {{Op::Link, EPERM}}, true, "rollback destination reappeared: "},
      {"no links, rename across volumes",
       {{Op::Link, ENOTSUP}, {Op::Renameat2, EXDEV}},
       false,
       nullptr},
      {"link fails otherwise", {{Op::Link, EIO}}, false, "rollback hard_link "},
      {"rename fails otherwise",
       {{Op::Link, ENOTSUP}, {Op::Renameat2, EIO}},
       false,
       "rollback atomic_rename "},
      {"read error mid-copy",
       {{Op::Link, EXDEV}, {Op::Read, EIO}},
       false,
       "stream rollback copy failed: read "},
      {"copy not durable",
       {{Op::Link, EXDEV}, {Op::Fsync, EIO}},
       false,
       "stream rollback copy failed: fsync "},
      {"source cannot be removed after link",
       {{Op::Unlink, EIO}},
       false,
       "unlink src after rollback hard_link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, since the exact directory listings below would
    // otherwise see the files of the case before.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const std::string from = path("video.mkv"), to = path("back.mkv");
    // Three full chunks and one of 17 bytes, so the copy loop passes through both a full and a
    // short chunk, and a fault on the second read finds 1 MiB already in the temporary.
    const std::string contents(3 * 1024 * 1024 + 17, 'v');
    // 0640 is neither the default mode of put nor the 0600 the temporary is created with, so a
    // copy that did not carry the mode over would show.
    put(from, contents, 0640);
    if (c.occupied) put(to, "occupant");
    struct stat before {};
    ::stat(from.c_str(), &before);

    ProgressLog log;
    Status status;
    {
      // The faults last only for this block, so the stat calls and file reads that check the
      // result run after they have gone.
      std::vector<std::unique_ptr<ScopedSyscallFault>> faults;
      for (auto [op, err] : c.faults) {
        // The read fault hits the second chunk, after one was written.
        const int nth = op == Op::Read ? 2 : 1;
        faults.push_back(std::make_unique<ScopedSyscallFault>(op, err, nth));
      }
      status = with_copy_progress(log.callback(),
                                  [&] { return rename_no_clobber_with_xdev_fallback(from, to); });
    }
    // Holds for failed moves as well as for completed ones, because the slot is cleared by a
    // destructor and not by the success path.
    EXPECT_FALSE(copy_progress_installed());
    if (c.message == nullptr) {
      ASSERT_TRUE(status.has_value()) << status.error().chain();
      EXPECT_FALSE(exists(from));
      EXPECT_EQ(get(to), contents);
      struct stat after {};
      ::stat(to.c_str(), &after);
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      // The listing has to be exact: it shows that the source is gone and also that no hidden
      // .quillery-copy- file stayed behind.
      EXPECT_THAT(names(), ElementsAre("back.mkv"));
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().message(), StartsWith(c.message));
    // The file is at `from` only, untouched; an occupant keeps its contents;
    // no partial copy is left anywhere.
    EXPECT_EQ(get(from), contents);
    if (c.occupied) {
      EXPECT_EQ(status.error().message(), "rollback destination reappeared: " + to);
      EXPECT_EQ(get(to), "occupant");
      EXPECT_THAT(names(), ElementsAre("back.mkv", "video.mkv"));
    } else {
      // In the case where the source cannot be removed, only the first unlink fails. The second
      // one, which takes the new name away again, goes through, so the listing returns to the
      // source alone.
      EXPECT_THAT(names(), ElementsAre("video.mkv"));
    }
  }
}

TEST_F(Moves, StreamedCopyReportsEveryChunk) {
  const std::string from = path("a.mkv"), to = path("b.mkv");
  // 2.5 MiB, that is two full chunks and a half one. The callback gets running totals, not chunk
  // sizes: 1048576, 2097152 and then 2621440, which equals the total.
  put(from, std::string(2 * 1024 * 1024 + 512 * 1024, 'x'));
  ProgressLog log;
  {
    ScopedSyscallFault xdev(Op::Link, EXDEV);
    ASSERT_TRUE(with_copy_progress(log.callback(), [&] {
      EXPECT_TRUE(copy_progress_installed());
      return rename_no_clobber_with_xdev_fallback(from, to);
    }));
  }
  const std::uint64_t total = 2621440;
  EXPECT_THAT(log.calls, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{1048576, total},
                                     std::pair<std::uint64_t, std::uint64_t>{2097152, total},
                                     std::pair<std::uint64_t, std::uint64_t>{2621440, total}));
  EXPECT_FALSE(copy_progress_installed());

  // An empty file: created, source removed, no call; a link: no call.
  put(path("empty"), "");
  // One log serves both moves below, since neither may report. For the empty file the first read
  // returns 0 and the loop ends before the callback is reached; the second move has no fault in
  // force, so the hard link succeeds and nothing is copied.
  ProgressLog quiet;
  {
    ScopedSyscallFault xdev(Op::Link, EXDEV);
    ASSERT_TRUE(with_copy_progress(quiet.callback(), [&] {
      return rename_no_clobber_with_xdev_fallback(path("empty"), path("empty2"));
    }));
  }
  ASSERT_TRUE(with_copy_progress(
      quiet.callback(), [&] { return rename_no_clobber_with_xdev_fallback(to, path("c.mkv")); }));
  EXPECT_TRUE(quiet.calls.empty());
  EXPECT_EQ(get(path("empty2")), "");
  EXPECT_FALSE(exists(path("empty")));
}

TEST_F(Moves, ForwardMoveNeverReplacesAndKeepsOneCopy) {
  const std::string from = path("in.mkv"), to = path("out.mkv");
  put(from, "movie", 0600);
  put(to, "already here");
  // With 0 the exclusive rename itself finds the occupant. With EXDEV the move goes on to the
  // copy, whose early lstat finds it before a temporary is made. Both must give the same message.
  for (int err : {0, EXDEV}) {
    SCOPED_TRACE(err);
    std::unique_ptr<ScopedSyscallFault> xdev;
    if (err) xdev = std::make_unique<ScopedSyscallFault>(Op::Renameat2, err);
    Status status = rename_with_xdev_fallback(from, to);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "apply destination reappeared: " + to);
    EXPECT_EQ(get(to), "already here");
    EXPECT_EQ(get(from), "movie");
  }
  ASSERT_TRUE(std::filesystem::remove(to));

  // Across volumes, a source that cannot be removed: the copy goes again.
  {
    // The filter on `from` matters: the copy is later put in place with the same call, from the
    // temporary's name, and that rename has to succeed for the test to reach the removal of the
    // source.
    ScopedSyscallFault xdev(Op::Renameat2, EXDEV, 1, 1, from);
    // Only the unlink of `from` fails, so the copy at `to` can still be removed. The message is
    // compared in full, which also shows that no "could not be removed" note was added.
    ScopedSyscallFault stuck(Op::Unlink, EROFS, 1, 1, from);
    Status status = rename_with_xdev_fallback(from, to);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "failed to remove source after cross-device copy (" + from +
                                            "): remove " + from + ": Read-only file system");
  }
  EXPECT_THAT(names(), ElementsAre("in.mkv"));

  {
    ScopedSyscallFault xdev(Op::Renameat2, EXDEV, 1, 1, from);
    ScopedSyscallFault broken(Op::Write, ENOSPC);
    Status status = rename_with_xdev_fallback(from, to);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().message(),
                StartsWith("cross-device copy failed: write " + dir_ + "/.quillery-copy-"));
    // A note about a leftover copy would come after the cause, so ending in the write error means
    // that the temporary was removed.
    EXPECT_THAT(status.error().message(), EndsWith(": No space left on device"));
  }
  EXPECT_THAT(names(), ElementsAre("in.mkv"));

  {
    ScopedSyscallFault xdev(Op::Renameat2, EXDEV, 1, 1, from);
    ASSERT_TRUE(rename_with_xdev_fallback(from, to));
  }
  EXPECT_EQ(get(to), "movie");
  struct stat st {};
  ::stat(to.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(names(), ElementsAre("out.mkv"));

  // ENOENT is neither Exists nor CrossDevice, so no copy is tried and the message holds the bare
  // system text, without naming the failing call a second time.
  Status other = rename_with_xdev_fallback(path("missing"), path("x"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "rename " + path("missing") + " -> " + path("x") +
                                         " failed: No such file or directory");
}

TEST_F(Moves, FastRenameRefusesAnythingAtTheDestination) {
  put(path("a"), "data");
  ::symlink("nowhere", path("dangling").c_str());
  // The link's target does not exist, so a check that followed links would call the destination
  // free. lstat sees the link itself.
  Status refused = fast_rename_no_clobber(path("a"), path("dangling"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "rollback destination reappeared: " + path("dangling"));
  EXPECT_EQ(get(path("a")), "data");

  // A file created between the check and the rename is not replaced either.
  {
    // Makes the early check report an absent destination while the link is still there. The
    // refusal must then come from the exclusive rename, which is the state a race would leave.
    ScopedSyscallFault raced(Op::Lstat, ENOENT, 1, 1, path("dangling"));
    EXPECT_THAT(fast_rename_no_clobber(path("a"), path("dangling")).error().message(),
                "rollback destination reappeared: " + path("dangling"));
  }
  ASSERT_TRUE(fast_rename_no_clobber(path("a"), path("b")));
  EXPECT_EQ(get(path("b")), "data");
  {
    // This move has no copy to fall back on: EXDEV comes back to the caller as an error.
    ScopedSyscallFault xdev(Op::Renameat2, EXDEV);
    EXPECT_EQ(fast_rename_no_clobber(path("b"), path("c")).error().message(),
              "fast rename " + path("b") + " -> " + path("c") + ": rename " + path("b") + " to " +
                  path("c") + ": Invalid cross-device link");
  }
}

// Two wrapped moves started together run one after the other.
TEST_F(Moves, ProgressReportingMovesDoNotInterleave) {
  // Guards `events` only. It is released during the sleep, so it does not keep the two moves
  // apart; the lock inside with_copy_progress has to do that.
  std::mutex mutex;
  std::vector<std::string> events;
  auto move = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lock(mutex);
        events.push_back(name + " start");
      }
      // Gives the other thread time to log its start in between if the moves were not serialised.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      events.push_back(name + " end");
      return Status();
    };
  };
  std::thread first([&] { (void)with_copy_progress(nullptr, move("a")); });
  std::thread second([&] { (void)with_copy_progress(nullptr, move("b")); });
  first.join();
  second.join();
  ASSERT_EQ(events.size(), 4u);
  // Either thread may win, so only the pairing is checked: "a start, a end, b start, b end" or the
  // same with b first.
  EXPECT_EQ(events[0].substr(0, 1), events[1].substr(0, 1));
  EXPECT_EQ(events[2].substr(0, 1), events[3].substr(0, 1));
}

// The reply shows only the outermost message: it names the step and its
// cause, and the temporary when its step failed. Every failure leaves the
// file at `from` alone, with its mode.
TEST_F(Moves, CopyFailuresCarryTheirCause) {
  const std::string from = path("private.mkv"), to = path("out.mkv");
  put(from, "secret video", 0600);
  const std::string temp = dir_ + "/.quillery-copy-";
  struct Case {
    const char* name;
    Op op;
    int err;
    // Narrows the fault to calls on a matching path, so that opening the source succeeds while
    // creating the temporary fails. Where it is empty the first call of that kind is the wanted
    // one: the first fstat is the source's, and the first fsync is the copy's, ahead of the
    // folder's.
    std::string path_contains;
    std::string forward;   // the forward move's message starts so
    std::string rollback;  // the no-clobber move's
    std::string ends;      // both end so
  };
  // The forward move puts one phrase before any copy failure, while the no-clobber move words it
  // by stage. An fstat error on the source reads "open src", an error from checking `to` or
  // creating the temporary reads "create_new", and the later steps read "stream".
  const Case cases[] = {
      {"source status unreadable", Op::Fstat, EIO, "", "cross-device copy failed: stat " + from,
       "open src for rollback copy: stat " + from, ": Input/output error"},
      {"read-only destination", Op::Open, EROFS, temp, "cross-device copy failed: create " + temp,
       "create_new " + to + " for rollback copy failed: create " + temp, ": Read-only file system"},
      {"destination unreadable", Op::Lstat, EIO, to, "cross-device copy failed: stat " + to,
       "create_new " + to + " for rollback copy failed: stat " + to, ": Input/output error"},
      {"times refused", Op::Futimens, EPERM, "", "cross-device copy failed: set times " + temp,
       "stream rollback copy failed: set times " + temp, ": Operation not permitted"},
      {"copy not flushed", Op::Fsync, EIO, "", "cross-device copy failed: fsync " + temp,
       "stream rollback copy failed: fsync " + temp, ": Input/output error"},
  };
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (forward ? ", forward" : ", rollback"));
      // Refuses only the first step of the move, a rename going forward and a link going back, so
      // that both enter the same copy code.
      ScopedSyscallFault xdev(forward ? Op::Renameat2 : Op::Link, EXDEV, 1, 1, from);
      ScopedSyscallFault fault(c.op, c.err, 1, 1, c.path_contains);
      Status status = forward ? rename_with_xdev_fallback(from, to)
                              : rename_no_clobber_with_xdev_fallback(from, to);
      ASSERT_FALSE(status.has_value());
      // Proves that the planned fault really fired, so the error seen is not from some other step.
      EXPECT_EQ(fault.calls_failed(), 1);
      EXPECT_THAT(status.error().message(), StartsWith(forward ? c.forward : c.rollback));
      EXPECT_THAT(status.error().message(), EndsWith(c.ends));
      EXPECT_THAT(names(), ElementsAre("private.mkv"));
      EXPECT_EQ(get(from), "secret video");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A copy that cannot be taken away again is named, not hidden.
  ScopedSyscallFault xdev(Op::Renameat2, EXDEV, 1, 1, from);
  // Two faults on one call, told apart by path: the rename from `from` starts the copy, and this
  // one fails the finished copy as it is put in place. The unlink fault below then stops the
  // clean-up, which is what produces the leftover note.
  ScopedSyscallFault place(Op::Renameat2, EIO, 1, 1, temp);
  ScopedSyscallFault stuck(Op::Unlink, EIO, 1, 1, temp);
  Status status = rename_with_xdev_fallback(from, to);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), HasSubstr("; the copy " + temp));
  EXPECT_THAT(status.error().message(), HasSubstr("could not be removed: remove " + temp));
  EXPECT_THAT(status.error().message(), EndsWith(": Input/output error"));
}

// The first entry is the access time and the second the modification time; only the second carries
// the nanoseconds. A failed assertion here returns from this helper alone, and the calling test
// goes on.
void set_mtime(const std::string& p, std::time_t seconds, long nanos) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct stat stat_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// A real move between two file systems: the copy is byte-identical, keeps
// the permission bits and the modification time, the source is gone; the
// move back too. A name near the file-name limit has room for the
// temporary beside it.
TEST_F(Moves, RealCrossVolumeMovesKeepBytesModeAndTimes) {
  std::string why;
  auto volume = testing::SecondVolume::create(dir_, &why);
  if (!volume) GTEST_SKIP() << "no second file system: " << why;
  std::string contents;
  // The pattern repeats every 251 bytes, which does not divide the 1 MiB chunk, so a repeated or
  // swapped chunk changes the contents. The byte at offset 1048576 is 39, for example, where the
  // file's first byte is 0.
  for (int i = 0; i < 1500000; ++i) contents.push_back(static_cast<char>(i * 7 % 251));
  // The temporary's name is 57 bytes whatever the destination is called. One built by adding a
  // suffix to this name would pass the usual limit of 255 bytes.
  const std::string long_name = std::string(246, 'n') + ".mkv";  // 250 bytes
  for (const std::string& name : {std::string("movie.mkv"), long_name}) {
    SCOPED_TRACE(name.size());
    const std::string from = path(name), there = volume->dir() + "/" + name;
    put(from, contents, 0600);
    set_mtime(from, 1500000000, 123456789);
    ASSERT_TRUE(rename_with_xdev_fallback(from, there)) << "forward";
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(get(there), contents);
    EXPECT_EQ(stat_of(there).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(there).st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(stat_of(there).st_mtim.tv_nsec, 123456789);
    ProgressLog log;
    ASSERT_TRUE(with_copy_progress(log.callback(), [&] {
      return rename_no_clobber_with_xdev_fallback(there, from);
    })) << "back";
    EXPECT_EQ(get(from), contents);
    EXPECT_FALSE(exists(there));
    EXPECT_EQ(stat_of(from).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(from).st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(stat_of(from).st_mtim.tv_nsec, 123456789);
    // 1500000 bytes make one full chunk and one of 451424. Any call at all also shows that the way
    // back was streamed and not linked.
    EXPECT_EQ(log.calls.size(), 2u);
    ASSERT_TRUE(std::filesystem::remove(from));
  }
  // Both the files moved back and the temporaries must be gone from the second volume.
  EXPECT_TRUE(testing::dir_names(volume->dir()).empty());
}

// The cross-volume rollback matrix: each move that copies, with every seam
// call failing in turn (and, for a disk that keeps failing, the call after
// it too). The source is a private file on the second volume with an old
// modification time; after every failure the tree is unchanged (with one
// fault) or has lost nothing and holds no partial file (with two), and the
// completed move keeps mode and time.
TEST_F(Moves, CrossVolumeFaultMatrix) {
  std::string why;
  auto volume = testing::SecondVolume::create(dir_, &why);
  if (!volume) GTEST_SKIP() << "no second file system: " << why;
  const std::string from = volume->dir() + "/movie.mkv", to = path("movie.mkv");
  const std::string contents(2 * 1024 * 1024 + 3, 'm');
  // Used for the source and for the expected result alike, so the two trees differ only in where
  // the file is.
  auto place = [&](const std::string& at) {
    put(at, contents, 0600);
    set_mtime(at, 1400000000, 987654321);
  };
  testing::FaultCampaign campaign;
  campaign.roots = {dir_, volume->dir()};
  campaign.file_times = true;
  // Builds the finished state by hand, records it as the expected tree and removes it again, so a
  // completed move is compared with something the move code did not produce.
  place(to);
  campaign.expected = testing::snapshot_tree(campaign.roots, /*file_times=*/true);
  ASSERT_TRUE(std::filesystem::remove(to));
  campaign.prepare = [&] { place(from); };
  // No EXDEV is injected here. The two folders are on different file systems, so the kernel
  // refuses the first link or rename itself and the campaign is free to fail the other calls.
  for (bool second_fault : {false, true}) {
    for (bool forward : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (forward ? "forward" : "rollback") << (second_fault ? ", second fault" : ""));
      campaign.second_fault = second_fault;
      campaign.operation = [&] {
        return (forward ? rename_with_xdev_fallback(from, to)
                        : rename_no_clobber_with_xdev_fallback(from, to))
            .has_value();
      };
      testing::CampaignReport report = testing::run_fault_campaign(campaign);
      EXPECT_TRUE(report.problems.empty()) << report.summary();
      // A campaign that injected nothing would report no problems either, so a minimum number of
      // failed runs is required.
      EXPECT_GT(report.failed_runs, 10);
    }
  }
}

// The copy is on the device before its folder entry is, and both before the
// source goes: fsync of the copy, then of the folder, then the unlink.
std::vector<std::string>* g_durability_log = nullptr;

// Finds the path behind an open descriptor through /proc. readlink adds no terminating zero and
// returns the length, so the string is cut to it; a failed call gives an empty name.
std::string fd_name(int fd) {
  std::string target(4096, '\0');
  const ssize_t n =
      ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

TEST_F(Moves, CopyIsFlushedBeforeItsFolderAndBothBeforeTheSourceGoes) {
  fs::Syscalls table = fs::default_syscalls();
  table.fsync = [](int fd) {
    const std::string name = fd_name(fd);
    // The temporary's name holds the process id and a counter, so it is logged as plain "copy" to
    // keep the expected list fixed. It still has that name when it is flushed because the rename
    // into place comes after the fsync.
    g_durability_log->push_back(
        "fsync " + (name.find("/.quillery-copy-") != std::string::npos ? "copy" : name));
    return fs::default_syscalls().fsync(fd);
  };
  // Records every unlink, so removing the temporary or the new file by mistake would add a line to
  // the log and fail the comparison.
  table.unlink = [](const char* p) {
    g_durability_log->push_back(std::string("unlink ") + p);
    return fs::default_syscalls().unlink(p);
  };
  const std::string from = path("a/movie.mkv"), to = path("b/movie.mkv");
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "rollback");
    put(from, "frames");
    std::filesystem::create_directories(path("b"));
    std::vector<std::string> log;
    g_durability_log = &log;
    {
      fs::ScopedSyscalls recording(table);
      ScopedSyscallFault xdev(forward ? Op::Renameat2 : Op::Link, EXDEV, 1, 1, from);
      ASSERT_TRUE(forward ? rename_with_xdev_fallback(from, to)
                          : rename_no_clobber_with_xdev_fallback(from, to));
    }
    g_durability_log = nullptr;
    EXPECT_THAT(log, ElementsAre("fsync copy", "fsync " + path("b"), "unlink " + from));
    EXPECT_EQ(get(to), "frames");
    // Frees the destination for the second pass, which would otherwise be refused as occupied.
    ASSERT_TRUE(std::filesystem::remove(to));
  }
}

// A copy whose folder entry cannot be flushed is not relied on: the move
// fails, the copy is taken away again and the source stays, whichever way
// the video goes between the two file systems.
const std::string* g_unflushable_folder = nullptr;

TEST_F(Moves, AcrossVolumesAFailedFolderFlushKeepsTheSource) {
  std::string why;
  auto volume = testing::SecondVolume::create(dir_, &why);
  if (!volume) GTEST_SKIP() << "no second file system: " << why;
  // The move relies on a real EXDEV here. On a single device a plain rename or link would succeed
  // without any folder flush, and the test would show nothing.
  ASSERT_NE(stat_of(dir_).st_dev, stat_of(volume->dir()).st_dev);
  fs::Syscalls table = fs::default_syscalls();
  table.fsync = [](int fd) {
    // The path must match exactly, so the copy's own fsync succeeds and the failure comes after
    // the copy has been renamed to its final name. That makes the clean-up remove `to` and not the
    // temporary.
    if (g_unflushable_folder != nullptr && fd_name(fd) == *g_unflushable_folder) {
      errno = EIO;
      return -1;
    }
    return fs::default_syscalls().fsync(fd);
  };
  const std::string here = path("movie.mkv"), there = volume->dir() + "/movie.mkv";
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "rollback");
    put(here, "frames");
    const std::string folder = fs::parent_path(there);
    g_unflushable_folder = &folder;
    Status moved;
    {
      fs::ScopedSyscalls failing(table);
      moved = forward ? rename_with_xdev_fallback(here, there)
                      : rename_no_clobber_with_xdev_fallback(here, there);
    }
    // `folder` ends with this pass of the loop, so the global must not keep pointing at it.
    g_unflushable_folder = nullptr;
    ASSERT_FALSE(moved.has_value());
    EXPECT_THAT(moved.error().message(), HasSubstr("Input/output error"));
    EXPECT_EQ(get(here), "frames");
    EXPECT_FALSE(exists(there));
    EXPECT_THAT(testing::dir_names(volume->dir()), ::testing::IsEmpty());
    EXPECT_THAT(names(), ElementsAre("movie.mkv"));
    ASSERT_TRUE(std::filesystem::remove(here));
  }
}

TEST(CopyTemporaryName, HasAFixedLengthAndNamesItsOwner) {
  const std::string short_one = copy_temporary_name(7, 0);
  // The largest pid and the largest 32-bit counter both have ten digits, the width the short name
  // is padded to, so both names come to 36 bytes.
  const std::string long_one = copy_temporary_name(2147483647, 4294967295u);
  EXPECT_EQ(short_one, ".quillery-copy-0000000007-0000000000");
  EXPECT_EQ(short_one.size(), long_one.size());
  EXPECT_EQ(copy_temporary_owner(short_one), 7);
  EXPECT_EQ(copy_temporary_owner(long_one), 2147483647);

  // The owner is read from what follows the last marker, so dots, spaces or dashes in an older
  // name's title do no harm. Both fields must be plain digits, at most ten of them: "12-x", an
  // empty field and the eleven-digit pid are all refused.
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {".Movie (2020).mkv.quillery-copy-4242-3", 4242},  // the older form
      {".quillery-copy-12-x", std::nullopt},
      {".quillery-copy--3", std::nullopt},
      {".quillery-copy-12-", std::nullopt},
      {".quillery-copy-0000000000-0000000001", std::nullopt},  // no process 0
      {"quillery-copy-12-3", std::nullopt},                    // not hidden
      {".Movie.mkv", std::nullopt},
      {".quillery-copy-99999999999-1", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(copy_temporary_owner(name), owner) << name;
}

// The form that holds the writer's start time keeps a fixed length too; the
// earlier forms read as "start unknown".
TEST(CopyTemporaryName, NamesItsOwnersStartTime) {
  const std::string short_one = copy_temporary_name(7, 0, 0);
  // The largest start time fills all twenty digits, so the length also holds at the top of the
  // range.
  const std::string long_one = copy_temporary_name(2147483647, UINT64_MAX, 4294967295u);
  EXPECT_EQ(short_one, ".quillery-copy-0000000007-00000000000000000000-0000000000");
  EXPECT_EQ(short_one.size(), long_one.size());
  EXPECT_EQ(copy_temporary_owner(long_one), 2147483647);
  EXPECT_EQ(copy_temporary_process_start(long_one), UINT64_MAX);
  EXPECT_EQ(copy_temporary_process_start(copy_temporary_name(42, 123456, 9)), 123456u);

  // 18446744073709551616 is one more than 64 bits hold. It passes the limit of twenty digits and
  // is stopped at its last digit: 1844674407370955161 is above (UINT64_MAX - 6) / 10, which is
  // 1844674407370955160. The other refused names have a start that is not digits, an empty one, or
  // four fields where two or three are allowed.
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {copy_temporary_name(42, 9), 42},                        // no start time
      {".quillery-copy-42-18446744073709551616-1", std::nullopt},  // beyond 64 bits
      {".quillery-copy-42-x-1", std::nullopt},
      {".quillery-copy-42--1", std::nullopt},
      {".quillery-copy-42-1-2-3", std::nullopt},
  };
  for (const auto& [name, owner] : cases) {
    EXPECT_EQ(copy_temporary_owner(name), owner) << name;
    // 0 stands both for a valid name without a start time and for a name that is not a
    // temporary's, so a caller has to ask for the owner to tell them apart.
    EXPECT_EQ(copy_temporary_process_start(name), 0u) << name;
  }
}

// A copy across volumes names its temporary with this process's start time,
// so a later process given this pid does not take it for its own.
TEST_F(Moves, TheCopyTemporaryNamesThisProcessAndItsStart) {
  fs::Syscalls table = fs::default_syscalls();
  // Notes the name at the moment the copy is flushed, the last point at which it can be seen
  // before the rename. The folder's own fsync does not match the marker and is left out, hence
  // exactly one entry.
  table.fsync = [](int fd) {
    if (const std::string name = fd_name(fd); name.find("/.quillery-copy-") != std::string::npos)
      g_durability_log->push_back(fs::file_name(name));
    return fs::default_syscalls().fsync(fd);
  };
  const std::string from = path("movie.mkv"), to = path("b/movie.mkv");
  put(from, "frames");
  std::filesystem::create_directories(path("b"));
  std::vector<std::string> temps;
  g_durability_log = &temps;
  {
    fs::ScopedSyscalls recording(table);
    ScopedSyscallFault xdev(Op::Renameat2, EXDEV, 1, 1, from);
    ASSERT_TRUE(rename_with_xdev_fallback(from, to));
  }
  g_durability_log = nullptr;
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(copy_temporary_owner(temps[0]), ::getpid());
  EXPECT_EQ(copy_temporary_process_start(temps[0]), process::own_start());
  // 0 is also what an unreadable name gives, so without this line the comparison above could hold
  // with no start time recorded.
  EXPECT_NE(process::own_start(), 0u);
}

}  // namespace
}  // namespace quillery::file_ops
