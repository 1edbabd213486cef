/*
 * Runs the file-system layer against real files in a scratch folder, checking what a call returns,
 * which kind, errno and text a failure carries, and what is left on disk. Path functions are
 * checked from tables and touch no file. The helpers that prepare and inspect files use the
 * standard library and raw system calls, not the layer's call table, so an injected fault hits
 * only the code under test. Fault and table guards act from construction to destruction, which
 * makes their place and scope part of a test. A guard also counts matching calls, so one set to
 * fail a call that is not reached serves as a plain counter.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::fs {
namespace {

using ::testing::HasSubstr;

// A fresh directory per test, removed afterwards.
class FsFiles : public ::testing::Test {
 protected:
  // Joins without tidying, so doubled or trailing slashes and NUL bytes in the name reach the
  // function under test as written.
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Replaces what the file held; the parent folder must exist. The assertion returns from this
  // helper only, so after a failure the test is marked failed but runs on.
  void put(const std::string& p, const std::string& contents) const {
    std::ofstream out(p, std::ios::binary);
    out << contents;
    ASSERT_TRUE(out.good()) << p;
  }

  // A file that cannot be opened reads as an empty string, so comparing the result with non-empty
  // text also proves that the file is there.
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Uses lstat, so a dangling symlink counts as present. Inside the fixture this member hides the
  // layer's function of the same name, which is why tests of that one write fs::exists.
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  // Names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // With an error code a folder that cannot be opened gives an empty list instead of an
    // exception. The sort below is needed because directory order is unspecified.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay ahead of dir_: members are initialized in order of declaration, and dir_ reads the
  // folder name from this one.
  quillery::testing::ScopedTempDir tmp_{"quillery-fs"};
  std::string dir_{tmp_.dir()};
};

// ---------------------------------------------------------------------------
// Paths

TEST(Paths, EqualityIgnoresSeparatorsAndDotComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Rows cover repeated, leading and trailing slashes and "." components, which must not matter,
  // and then differences that must.
  const Case cases[] = {
      {"/a/b/c", "/a/b/c", true},
      {"/a//b///c", "/a/b/c", true},
      {"/a/b/c/", "/a/b/c", true},
      {"/a/./b/.", "/a/b", true},
      {"//a", "/a", true},
      {"./a", "a", true},
      {"", ".", true},
      {"/", "//", true},
      {"/a", "a", false},        // absolute and relative differ
      {"/a/b/..", "/a", false},  // ".." is not resolved
      {"/a/b", "/a/B", false},   // bytes, not case-folded
      {"/a/b", "/a/b c", false},
      {"/a/..b", "/a/.b", false},
  };
  for (const Case& c : cases) {
    // Each row goes through both functions, so equality and an "equal" from the three-way
    // comparison cannot drift apart.
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_paths(c.a, c.b) == std::strong_ordering::equal, c.equal)
        << c.a << " vs " << c.b;
  }
}

TEST(Paths, OrderingIsComponentWise) {
  // Plain string order would put "/a-b" before "/a/b"; component order keeps
  // a folder's contents right after the folder.
  std::vector<std::string> paths = {"/a-b", "/a/b/", "/a", "/a//c", "/a/b/x", "/0"};
  std::sort(paths.begin(), paths.end(),
            [](const std::string& x, const std::string& y) { return compare_paths(x, y) < 0; });
  // "/0" leads because '0' sorts below 'a'. "/a/b/" and "/a//c" compare as a,b and a,c, so the
  // doubled slash does not pull "/a//c" forward. "/a-b" is last because its first component "a-b"
  // is longer than "a". The strings keep their original spelling.
  EXPECT_EQ(paths, (std::vector<std::string>{"/0", "/a", "/a/b/", "/a/b/x", "/a//c", "/a-b"}));
  EXPECT_EQ(compare_paths("/a/b", "/a/c"), std::strong_ordering::less);
  // The second component decides, c against b, although the right-hand path has one component
  // more.
  EXPECT_EQ(compare_paths("/a/c/", "/a/b/z"), std::strong_ordering::greater);
}

// The comparisons read components in place; they must give what comparing
// the lists path_components makes gives, for every pair of awkward spellings.
TEST(Paths, ComparisonsAgreeWithTheComponentLists) {
  // Besides odd slashes and dots, the list holds the bytes 0xff and 0x01: std::string compares
  // characters as unsigned, so 0xff must sort after 0x01 in the in-place comparison too.
  const std::vector<std::string> paths = {
      "",        ".",       "/",     "//",    "./",     "a",    "a/",   "./a",  "a/.",
      "a//b",    "a/b",     "a/b/",  "a/./b", "/a",     "//a",  "/a/",  "/a/b", "/a//b/",
      "/a/b/c",  "/a/b/..", "/a/..", "..",    "/..",    "/a-b", "/a.b", "/a b", "/A",
      "/a/\xff", "/a/\x01", "/.a",   "/..a",  "/a/./.", "b",    "/b/a"};
  // Each pair also behind shared leading stretches, which the comparison
  // skips: up to a slash, within a component, and across doubled slashes.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Gives both orders of each pair and each path against itself: 34 x 34 pairs under six leads,
  // 6936 in all. The lead "/lib/x" turns "a" and "b" into "/lib/xa" and "/lib/xb", so the first
  // difference falls in the middle of a component and not at its start.
  for (const std::string& a : paths)
    for (const std::string& b : paths)
      for (const char* lead : {"", "/lib/x/", "/lib/x", "/lib//x/", "lib/x/./", "/lib/x-"})
        pairs.emplace_back(lead + a, lead + b);
  for (const auto& [a, b] : pairs) {
    const auto la = path_components(a);
    const auto lb = path_components(b);
    // The slow but obvious reference: split both paths into lists and compare these component by
    // component.
    const auto by_lists =
        std::lexicographical_compare_three_way(la.begin(), la.end(), lb.begin(), lb.end());
    EXPECT_EQ(compare_paths(a, b), by_lists) << a << " vs " << b;
    EXPECT_EQ(paths_equal(a, b), la == lb) << a << " vs " << b;
    // The size test has to come first, because this form of std::equal takes no end for the second
    // range and would read past a shorter list.
    const bool prefix = la.size() <= lb.size() && std::equal(la.begin(), la.end(), lb.begin());
    EXPECT_EQ(is_within(a, b), prefix) << a << " within " << b;
  }
  for (const std::string& a : paths) {
    const auto la = path_components(a);
    // Only a whole ".." component counts: "/a/.." has one, "/..a" does not.
    EXPECT_EQ(has_dot_dot(a), std::find(la.begin(), la.end(), "..") != la.end()) << a;
  }
}

TEST(Paths, Containment) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  // Containment works on components, so "/media//tv" contains "/media/tv/./x" once the empty and
  // dot parts are dropped, and a root contains itself.
  const Case cases[] = {
      {"/media", "/media", true},
      {"/media", "/media/", true},
      {"/media/", "/media/tv/show.mkv", true},
      {"/media//tv", "/media/tv/./x", true},
      {"/", "/anything", true},
      {"/media", "/media2/x", false},  // a longer sibling name, not a child
      {"/media/tv", "/media", false},
      {"/media", "media/x", false},
      {"/media", "/media/../etc", true},  // lexically inside: ".." is a component like any other
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_within(c.root, c.path), c.within) << c.root << " / " << c.path;
  // The last row above shows that is_within accepts this path. A caller that must keep ".." from
  // climbing out of a root needs has_dot_dot as well.
  EXPECT_TRUE(has_dot_dot("/media/../etc"));
  EXPECT_FALSE(has_dot_dot("/media/..x/.y"));
}

TEST(Paths, NormalizeJoinAndSplit) {
  struct Case {
    const char* path;
    const char* normal;
    const char* name;
    const char* parent;
  };
  // The root and the empty path have neither name nor parent. A single component does have a
  // parent: "/" for an absolute path and "." for a relative one.
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c", "c", "/a/b"},
      {"/a", "/a", "a", "/"},
      {"/", "/", "", ""},
      {"a", "a", "a", "."},
      {"a/b", "a/b", "b", "a"},
      {"", ".", "", ""},
      {"./", ".", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended to it.
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  // An empty first part adds no slash, which would have turned the relative "b" into the absolute
  // "/b".
  EXPECT_EQ(join_path("", "b"), "b");
}

// ---------------------------------------------------------------------------
// The seam

TEST_F(FsFiles, FaultFailsTheNthMatchingCallOnly) {
  const std::string a = path("a"), b = path("b");
  // Arguments are the operation, the errno to report, the first matching call to fail, how many to
  // fail from there, and the path to match. Here only the second removal of b fails.
  ScopedSyscallFault fault(Op::Unlink, EIO, /*nth=*/2, /*times=*/1, "/b");
  put(a, "1");
  put(b, "2");
  EXPECT_TRUE(remove_file(a).has_value());  // not counted: the path does not match
  put(a, "1");
  EXPECT_TRUE(remove_file(b).has_value());  // first matching call
  put(b, "2");
  FsStatus second = remove_file(b);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_errno(), EIO);
  EXPECT_EQ(second.error().message(), "remove " + b + ": Input/output error");
  // The fault takes the place of the real call, so the file it was meant to remove is still there.
  EXPECT_TRUE(exists(b));
  EXPECT_TRUE(remove_file(b).has_value());  // the window has passed
  // Seen counts matching calls whether they failed or not: one success, one failure, one success.
  // The removal of a is not among them.
  EXPECT_EQ(fault.calls_seen(), 3);
  EXPECT_EQ(fault.calls_failed(), 1);
}

TEST_F(FsFiles, FaultWithNegativeTimesFailsEveryCallAndEndsWithTheGuard) {
  {
    // A count of -1 has no end, so both creations fail; the later success on the same name shows
    // that the fault went away with the block.
    ScopedSyscallFault fault(Op::Mkdir, ENOSPC, 1, -1);
    EXPECT_FALSE(create_directory(path("x")).has_value());
    EXPECT_FALSE(create_directory(path("y")).has_value());
  }
  EXPECT_TRUE(create_directory(path("x")).has_value());
}

// A global because the lambda placed in the table captures nothing and needs somewhere to count.
int g_replaced_renames = 0;

TEST_F(FsFiles, ReplacedTableIsUsedAndRestored) {
  // Starts from a copy of the default table, so the operations not replaced keep working while the
  // guard is active.
  Syscalls table = default_syscalls();
  table.rename = [](const char*, const char*) {
    ++g_replaced_renames;
    // The layer takes its error from errno after a -1, so a replacement has to set it just as the
    // system call would.
    errno = EROFS;
    return -1;
  };
  put(path("a"), "x");
  {
    ScopedSyscalls guard(table);
    FsStatus status = rename_replace(path("a"), path("b"));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().os_errno(), EROFS);
  }
  EXPECT_EQ(g_replaced_renames, 1);
  // The replacement always fails, so a rename that succeeds here must have gone through the
  // restored table.
  EXPECT_TRUE(rename_replace(path("a"), path("b")).has_value());
}

// ---------------------------------------------------------------------------
// Renames that never replace

TEST_F(FsFiles, RenameNoReplaceMovesOrRefuses) {
  put(path("src"), "new");
  put(path("taken"), "old");
  FsStatus refused = rename_noreplace(path("src"), path("taken"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Exists);
  EXPECT_EQ(refused.error().message(),
            "rename " + path("src") + " to " + path("taken") + ": File exists");
  // A refusal must leave both names as they were, so source and target contents are checked.
  EXPECT_EQ(get(path("taken")), "old");
  EXPECT_EQ(get(path("src")), "new");

  ASSERT_TRUE(rename_noreplace(path("src"), path("free")).has_value());
  EXPECT_EQ(get(path("free")), "new");
  EXPECT_FALSE(exists(path("src")));

  // The source was moved away just above, so the same call now fails for want of a source, and
  // that must not look like a taken target.
  FsStatus missing = rename_noreplace(path("src"), path("other"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(FsFiles, RenameNoReplaceReportsCrossDevice) {
  put(path("src"), "data");
  // EXDEV means that the rename can't be done here, unlike EINVAL in the next test, which means
  // the flag is unknown. It is therefore passed to the caller: nothing is copied, the source keeps
  // its data and no target appears.
  ScopedSyscallFault fault(Op::Renameat2, EXDEV);
  FsStatus status = rename_noreplace(path("src"), path("dst"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::CrossDevice);
  EXPECT_EQ(status.error().os_errno(), EXDEV);
  EXPECT_THAT(status.error().message(), HasSubstr("Invalid cross-device link"));
  EXPECT_EQ(get(path("src")), "data");
  EXPECT_FALSE(exists(path("dst")));
}

// File systems without RENAME_NOREPLACE answer EINVAL; the fallbacks must
// keep the same promise.
TEST_F(FsFiles, RenameNoReplaceFallbacksWithoutKernelSupport) {
  struct Case {
    const char* name;
    bool directory;
    int link_errno;  // 0: hard links work
  };
  const Case cases[] = {
      {"file by link and unlink", false, 0},
      {"file without hard links", false, EPERM},
      {"directory", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share these three names, so the end of the loop has to remove what a row leaves
    // behind.
    const std::string src = path("src"), taken = path("taken"), free = path("free");
    if (c.directory) {
      ASSERT_TRUE(create_directory(src).has_value());
      put(src + "/inner", "inner");
      ASSERT_TRUE(create_directory(taken).has_value());
    } else {
      put(src, "new");
      put(taken, "old");
    }
    // Fails every renameat2 call of this row, so both the refused and the successful rename have
    // to take the fallback.
    ScopedSyscallFault no_flag(Op::Renameat2, EINVAL, 1, -1);
    // Optional because only one row also forbids hard links. Declared inside the loop, both guards
    // end with their row.
    std::optional<ScopedSyscallFault> no_link;
    if (c.link_errno != 0) no_link.emplace(Op::Link, c.link_errno, 1, -1);

    FsStatus refused = rename_noreplace(src, taken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Exists);
    // Only a file has contents to compare; for a folder the refusal and the surviving source are
    // the evidence.
    if (!c.directory) {
      EXPECT_EQ(get(taken), "old");
    }
    EXPECT_TRUE(exists(src));

    ASSERT_TRUE(rename_noreplace(src, free).has_value())
        << rename_noreplace(src, free).error().message();
    EXPECT_FALSE(exists(src));
    // For the folder row the inner file is read, which shows that the contents moved along with
    // the name.
    EXPECT_EQ(get(c.directory ? free + "/inner" : free), c.directory ? "inner" : "new");

    // The source is already gone, so clearing the other two names lets the next row start afresh.
    // The error code keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(free, ec);
    std::filesystem::remove_all(taken, ec);
  }
}

TEST_F(FsFiles, RenameFallbackLeavesOneNameWhenUnlinkFails) {
  put(path("src"), "data");
  ScopedSyscallFault no_flag(Op::Renameat2, EINVAL);
  // In the fallback the new name is linked first and the old one unlinked after. The fault matches
  // only the source, so removing the new link again still works, and the caller ends with the file
  // under its old name alone.
  ScopedSyscallFault unlink_fails(Op::Unlink, EIO, 1, 1, "/src");
  FsStatus status = rename_noreplace(path("src"), path("dst"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().os_errno(), EIO);
  EXPECT_EQ(get(path("src")), "data");
  EXPECT_FALSE(exists(path("dst")));
}

// ---------------------------------------------------------------------------
// Atomic replace

TEST_F(FsFiles, AtomicReplaceWritesWithModeAndLeavesNoTemporary) {
  const std::string target = path("settings.json");
  put(target, "old");
  AtomicWriteOptions private_file;
  // The old file was made without asking for this mode, so finding 0600 afterwards shows that the
  // bits come from the options and not from the file replaced.
  private_file.mode = 0600;
  ASSERT_TRUE(write_file_atomic(target, "new contents", private_file).has_value());
  EXPECT_EQ(get(target), "new contents");
  // Comparing the whole listing catches a leftover temporary whatever its name is.
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target that did not exist, with a chosen temporary name.
  AtomicWriteOptions named_temp;
  // The temporary sits in the target's folder because rename can't move a file between file
  // systems.
  named_temp.temp_path = path(".fresh.part");
  ASSERT_TRUE(write_file_atomic(path("fresh"), "x", named_temp).has_value());
  EXPECT_EQ(get(path("fresh")), "x");
  EXPECT_EQ(entries(), (std::vector<std::string>{"fresh", "settings.json"}));
}

TEST_F(FsFiles, AtomicReplaceFailureKeepsTheOldFileAndRemovesTheTemporary) {
  struct Case {
    Op op;
    int nth;
    const char* message_start;
  };
  // One row for each step of the write, in the order they run. The first fsync is that of the
  // temporary's data; the second, for the folder, comes after the rename and has a test of its
  // own.
  const Case cases[] = {
      {Op::Open, 1, "create "}, {Op::Write, 1, "write "},   {Op::Fsync, 1, "fsync "},
      {Op::Close, 1, "close "}, {Op::Rename, 1, "rename "},
  };
  const std::string target = path("settings.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    put(target, "old");
    // Set up after the old contents are in place and dropped at the end of the row, so each row
    // meets exactly one failing step.
    ScopedSyscallFault fault(c.op, ENOSPC, c.nth);
    AtomicWriteOptions options;
    options.mode = 0600;
    FsStatus status = write_file_atomic(target, std::string(100000, 'n'), options);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().os_errno(), ENOSPC);
    EXPECT_THAT(status.error().message(), ::testing::StartsWith(c.message_start));
    EXPECT_THAT(status.error().message(), HasSubstr("No space left on device"));
    // Proves that the step was really reached; without it a row whose fault did not fire would
    // have to be told apart by its message alone.
    EXPECT_EQ(fault.calls_failed(), 1);
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(FsFiles, AtomicReplaceRefusesALeftoverTemporaryOrSymlink) {
  const std::string target = path("settings.json");
  put(target, "old");
  // With no temporary name in the options the write uses the target's name plus ".tmp". It creates
  // that file exclusively, so one already there stops the write before the target is touched.
  put(path("settings.json.tmp"), "someone else's");
  FsStatus status = write_file_atomic(target, "new");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "create " + target + ".tmp: File exists");
  EXPECT_EQ(status.error().kind(), ErrorKind::Exists);
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(get(path("settings.json.tmp")), "someone else's");

  // A symlink planted as the temporary is not followed.
  ASSERT_EQ(::unlink(path("settings.json.tmp").c_str()), 0);
  put(path("victim"), "keep");
  // Opening through this link would write into the victim file. Exclusive creation refuses a
  // symlink as it does any existing name, so both the victim and the target keep their contents.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("settings.json.tmp").c_str()), 0);
  EXPECT_FALSE(write_file_atomic(target, "new").has_value());
  EXPECT_EQ(get(path("victim")), "keep");
  EXPECT_EQ(get(target), "old");
}

TEST_F(FsFiles, AtomicReplaceReportsAFailedDirectorySyncAfterTheRename) {
  const std::string target = path("journal.json");
  put(target, "old");
  // The first fsync flushes the temporary and the second the folder, after the rename. The write
  // then reports failure although the new contents are in place, so a caller must not take an
  // error as proof that the old file is still there.
  ScopedSyscallFault fault(Op::Fsync, EIO, /*nth=*/2);
  FsStatus status = write_file_atomic(target, "new");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "fsync directory " + dir_ + ": Input/output error");
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"journal.json"});
}

// A file opened relative to an open folder: its contents, the full path in
// messages, and faults matched on the name given.
TEST_F(FsFiles, OpenAtAFolderDescriptor) {
  put(path("inner"), "bytes");
  auto folder = open_file(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.has_value());
  // The short name is what gets opened relative to the descriptor; the full path serves path() and
  // the error messages.
  auto file = open_file_at(folder->fd(), "inner", path("inner"), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path(), path("inner"));
  EXPECT_EQ(file->read_all(100).value_or(""), "bytes");
  // The caller passed O_RDONLY alone, so the close-on-exec flag was added by the layer.
  EXPECT_GE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 1);

  auto missing = open_file_at(folder->fd(), "gone", path("gone"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("gone") + ": No such file or directory");
  // Matched against "inner", the name handed to openat. Faults for lstat_at, in the next test,
  // match the full path instead.
  ScopedSyscallFault fault(Op::Openat, EACCES, 1, -1, "inner");
  EXPECT_FALSE(open_file_at(folder->fd(), "inner", path("inner"), O_RDONLY).has_value());
  EXPECT_EQ(fault.calls_failed(), 1);
}

TEST_F(FsFiles, StatAtAFolderListingDescriptorNeverFollowsALink) {
  put(path("inner"), "bytes");
  // The link points at a regular file beside it, so following it would report a regular file.
  // Seeing a link below proves that it was not followed.
  ASSERT_EQ(::symlink("inner", path("link").c_str()), 0);
  auto listing = open_directory(dir_);
  ASSERT_TRUE(listing.has_value());
  ASSERT_GE(listing->fd(), 0);
  // A Directory that was never opened answers -1 instead of needing an open stream.
  EXPECT_EQ(Directory().fd(), -1);

  struct stat direct {};
  ASSERT_EQ(::lstat(path("inner").c_str(), &direct), 0);
  auto file = lstat_at(listing->fd(), "inner", path("inner"));
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(S_ISREG(file->st_mode));
  // The same inode as a direct lstat, so the descriptor and name led to the intended entry; 5 is
  // the length of "bytes".
  EXPECT_EQ(file->st_ino, direct.st_ino);
  EXPECT_EQ(file->st_size, 5);
  auto link = lstat_at(listing->fd(), "link", path("link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(S_ISLNK(link->st_mode));

  auto missing = lstat_at(listing->fd(), "gone", path("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "stat " + path("gone") + ": No such file or directory");
  EXPECT_TRUE(missing.error().means_absent());
  // Failed as an lstat, matched on the full path.
  ScopedSyscallFault fault(Op::Lstat, EIO, 1, -1, path("inner"));
  EXPECT_EQ(lstat_at(listing->fd(), "inner", path("inner")).error().message(),
            "stat " + path("inner") + ": Input/output error");
  // The fault is still active but matches only the path of "inner", so the link can be examined.
  EXPECT_TRUE(lstat_at(listing->fd(), "link", path("link")).has_value());
  EXPECT_EQ(fault.calls_failed(), 1);
  // The listing still lists after its descriptor was used.
  std::vector<std::string> names;
  // The loop ends on a failed read, the inner check at the end of the listing. An early failure
  // would leave names short and fail the comparison below.
  while (auto entry = listing->next()) {
    if (!*entry) break;
    names.push_back(**entry);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inner", "link"}));
}

// ---------------------------------------------------------------------------
// Create-new

TEST_F(FsFiles, CreateNewRefusesAnythingAlreadyThere) {
  put(path("file"), "old");
  put(path("victim"), "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  // Its target does not exist, so a creation that followed the link would bring "nowhere" into
  // being.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_TRUE(create_directory(path("dir")).has_value());
  // File, live link, dangling link and folder must all give the same kind and message, so callers
  // need only one test for "name taken".
  for (const char* name : {"file", "link", "dangling", "dir"}) {
    FsStatus status = write_new_file(path(name), "new");
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error().kind(), ErrorKind::Exists) << name;
    EXPECT_EQ(status.error().message(), "create " + path(name) + ": File exists");
  }
  EXPECT_EQ(get(path("file")), "old");
  EXPECT_EQ(get(path("victim")), "keep");
  EXPECT_FALSE(exists(path("nowhere")));  // the dangling link was not followed

  ASSERT_TRUE(write_new_file(path("fresh"), "hello", 0640).has_value());
  EXPECT_EQ(get(path("fresh")), "hello");
}

TEST_F(FsFiles, CreateNewRemovesAHalfWrittenFile) {
  // The file has been created by the time the write fails. It must be removed, or a retry would be
  // refused because the name exists.
  ScopedSyscallFault fault(Op::Write, ENOSPC);
  FsStatus status = write_new_file(path("poster.jpg"), "bytes");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "write " + path("poster.jpg") + ": No space left on device");
  EXPECT_FALSE(exists(path("poster.jpg")));
}

TEST_F(FsFiles, DurableCreateNewFlushesFileAndFolderAndCleansUpOnEachFailure) {
  {  // Two flushes: the file's data, then the folder entry.
    // Set to fail the third flush, of which there is none: the guard only counts, and the write
    // succeeds.
    ScopedSyscallFault count(Op::Fsync, EIO, 3);
    ASSERT_TRUE(write_new_file(path("a.nfo"), "x", 0644, Durability::Durable).has_value());
    EXPECT_EQ(count.calls_seen(), 2);
    EXPECT_EQ(get(path("a.nfo")), "x");
  }
  {  // Buffered writes flush nothing.
    // Here the very first flush would fail, so the success alone already shows that none is made.
    ScopedSyscallFault count(Op::Fsync, EIO, 1);
    ASSERT_TRUE(write_new_file(path("b.nfo"), "x").has_value());
    EXPECT_EQ(count.calls_seen(), 0);
  }
  struct Row {
    Op op;
    int nth;
    const char* message_start;
  };
  // The failures are the data flush, the close and the folder flush. In all three the new file is
  // removed, unlike an atomic replace, which keeps the new contents when its folder flush fails.
  for (const Row& row : {Row{Op::Fsync, 1, "fsync "}, Row{Op::Close, 1, "close "},
                         Row{Op::Fsync, 2, "fsync directory "}}) {
    SCOPED_TRACE(row.message_start);
    ScopedSyscallFault fault(row.op, EIO, row.nth);
    // The rows reuse one name, so a file left behind by one would make the next stop at creation
    // with a different message.
    FsStatus status = write_new_file(path("c.nfo"), "x", 0644, Durability::Durable);
    ASSERT_FALSE(status.has_value());
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    EXPECT_EQ(status.error().message().rfind(row.message_start, 0), 0u) << status.error().message();
    EXPECT_FALSE(exists(path("c.nfo")));
  }
}

TEST_F(FsFiles, AtomicWriteNamesTheFailedStepAndCanReplaceItsStaleTemporary) {
  const std::string target = path("settings.json");
  put(target, "old");
  put(target + ".tmp", "half");
  AtomicWriteStep step{};
  AtomicWriteOptions options;
  // The caller owns the variable, which has to outlive the write; a failed write stores there the
  // step it stopped at.
  options.failed_step = &step;
  ASSERT_FALSE(write_file_atomic(target, "new", options).has_value());
  EXPECT_EQ(step, AtomicWriteStep::CreateTemp);
  EXPECT_EQ(get(target + ".tmp"), "half");  // not ours to remove unless asked
  // Allows the write to discard the leftover temporary and make its own, where the call above had
  // to leave it alone.
  options.replace_stale_temp = true;
  ASSERT_TRUE(write_file_atomic(target, "new", options).has_value());
  EXPECT_EQ(get(target), "new");
  EXPECT_FALSE(exists(target + ".tmp"));
}

// ---------------------------------------------------------------------------
// Descriptors, reading, directories

TEST_F(FsFiles, DescriptorPathFollowsRenames) {
  put(path("before.mkv"), "v");
  // The descriptor stays tied to the file itself, so the path asked for later is the current one
  // and not the one it was opened with.
  FsResult<File> file = open_file(path("before.mkv"), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(create_directory(path("moved")).has_value());
  ASSERT_TRUE(rename_noreplace(path("before.mkv"), path("moved/after.mkv")).has_value());
  FsResult<std::string> real = fd_path(file->fd());
  ASSERT_TRUE(real.has_value()) << real.error().message();
  // fd_path gives the resolved path, while the scratch folder may be reached through a symlink, so
  // the expected value has to be resolved too.
  char* canonical_dir = ::realpath(dir_.c_str(), nullptr);
  ASSERT_NE(canonical_dir, nullptr);
  EXPECT_EQ(*real, std::string(canonical_dir) + "/moved/after.mkv");
  // realpath allocated this buffer. It is released before the next assertion, which could leave
  // the test early.
  std::free(canonical_dir);

  // Removing the last name leaves the open descriptor valid but without a path, which has to be an
  // error and not the old path.
  ASSERT_TRUE(remove_file(path("moved/after.mkv")).has_value());
  FsResult<std::string> gone = fd_path(file->fd());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_THAT(gone.error().message(), HasSubstr("file was deleted"));
}

TEST_F(FsFiles, DescriptorPathLongerThanTheFirstBuffer) {
  std::string deep = dir_;
  // Six components of 60 characters and a slash make 366 characters, and "/f" brings that to 368
  // before the scratch folder is counted. Each component stays within the usual limit of 255 bytes
  // for a name.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  ASSERT_TRUE(create_directories(deep).has_value());
  put(deep + "/f", "x");
  FsResult<File> file = open_file(deep + "/f", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  FsResult<std::string> real = fd_path(file->fd());
  ASSERT_TRUE(real.has_value());
  // The last component is 'a' + 5, so sixty times 'f'. A path cut off at the size of a buffer
  // would lose this ending.
  EXPECT_THAT(*real, ::testing::EndsWith(std::string(60, 'f') + "/f"));
  EXPECT_GT(real->size(), 360u);
}

TEST_F(FsFiles, ReadFileWithCap) {
  put(path("f"), "0123456789");
  EXPECT_EQ(read_file(path("f"), 10).value(), "0123456789");
  // The cap is inclusive: ten bytes pass with a cap of 10, while a cap of 9 is an error and not a
  // shortened text.
  FsResult<std::string> big = read_file(path("f"), 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(big.error().message(), "read " + path("f") + ": file is larger than 9 bytes");

  FsResult<std::string> missing = read_file(path("none"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "open " + path("none") + ": No such file or directory");

  ScopedSyscallFault fault(Op::Read, EIO);
  EXPECT_EQ(read_file(path("f"), 10).error().os_errno(), EIO);
}

// A FIFO, a folder or a device where a file is expected is refused at once:
// a FIFO with no writer never blocks the reader, through a link or not.
TEST_F(FsFiles, ReadFileRefusesAnythingButARegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(create_directory(path("d")).has_value());
  ASSERT_TRUE(create_symlink(path("fifo"), path("to-fifo")).has_value());
  // Reading this device never reaches an end, so it must be turned down for its type and not by
  // running into the size cap.
  ASSERT_TRUE(create_symlink("/dev/zero", path("to-device")).has_value());
  struct Case {
    std::string name;
    int err;
  };
  const Case cases[] = {
      {"fifo", EINVAL}, {"to-fifo", EINVAL}, {"d", EISDIR}, {"to-device", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsResult<std::string> read = read_file(path(c.name), 1 << 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "not a regular file: " + path(c.name));
    EXPECT_EQ(read.error().os_errno(), c.err);
    // Something is there, only of the wrong type, so a caller must not go on as if the file were
    // missing.
    EXPECT_FALSE(read.error().means_absent());
  }
}

TEST_F(FsFiles, CreateDirectoriesMakesMissingParents) {
  ASSERT_TRUE(create_directories(path("a/b//c/")).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(create_directories(path("a/b")).has_value());  // existing is fine
  put(path("a/file"), "x");
  // The message names "a/file", the entry in the way, and not the deeper folder that was asked
  // for.
  FsStatus blocked = create_directories(path("a/file/sub"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "create directory " + path("a/file") + ": Not a directory");
}

// An existing leaf costs one mkdir and one stat, so a folder further up
// that fails its status call (a flaky mount, say) does not matter; missing
// folders are made from the deepest existing one down.
TEST_F(FsFiles, CreateDirectoriesTriesTheLeafFirst) {
  ASSERT_TRUE(create_directories(path("a/b")).has_value());
  {
    // Every stat under "a" fails but the leaf's; the second guard (errno 0)
    // lets the leaf's through and counts it.
    ScopedSyscallFault far_parent(Op::Stat, EIO, 1, -1, path("a"));
    ScopedSyscallFault leaf_ok(Op::Stat, 0, 1, -1, path("a/b"));
    // With an existing leaf the single mkdir finds the name taken, and the single stat confirms
    // that it is a folder.
    ScopedSyscallFault mkdirs(Op::Mkdir, EIO, 1000);  // counts only
    EXPECT_TRUE(create_directories(path("a/b")).has_value());
    EXPECT_EQ(mkdirs.calls_seen(), 1);
    EXPECT_EQ(leaf_ok.calls_seen(), 1);
  }
  {
    ScopedSyscallFault mkdirs(Op::Mkdir, EIO, 1000);
    ScopedSyscallFault stats(Op::Stat, EIO, 1000);
    ASSERT_TRUE(create_directories(path("a/b/c/d")).has_value());
    // d (missing parent), c, d again; nothing above b is looked at.
    EXPECT_EQ(mkdirs.calls_seen(), 3);
    // A mkdir that succeeds or reports a missing parent already tells enough, so no stat is spent.
    EXPECT_EQ(stats.calls_seen(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c/d")));
  ScopedSyscallFault broken(Op::Mkdir, EIO, 2);  // the parent's mkdir
  // The first mkdir is for y and finds no parent; the second, for x, gets the fault. The error
  // names x, where the work stopped.
  FsStatus failed = create_directories(path("x/y"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "create directory " + path("x") + ": Input/output error");
}

// FsResult errors keep their errno through fs::context and convert into
// plain Results for callers that only need the message.
Result<int> plain_caller(const std::string& p) {
  // On failure the macro returns from here, which is where an FsResult error becomes that of a
  // plain Result.
  ASSIGN_OR_RETURN(std::string text, read_file(p, 100));
  return static_cast<int>(text.size());
}

TEST_F(FsFiles, ErrorsComposeWithPlainResults) {
  // The context becomes the message, the errno of the cause stays readable, and chain() joins the
  // two from the outside in.
  FsResult<std::string> with_context = context(read_file(path("none"), 1), "read settings.json");
  ASSERT_FALSE(with_context.has_value());
  EXPECT_EQ(with_context.error().message(), "read settings.json");
  EXPECT_EQ(with_context.error().os_errno(), ENOENT);
  EXPECT_EQ(with_context.error().chain(),
            "read settings.json: open " + path("none") + ": No such file or directory");

  Result<int> plain = plain_caller(path("none"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "open " + path("none") + ": No such file or directory");
}

// Only a missing entry or a missing folder on the way proves absence.
TEST_F(FsFiles, OnlyNotFoundAndNotADirectoryMeanAbsent) {
  put(path("file"), "x");
  EXPECT_TRUE(stat_path(path("none")).error().means_absent());
  // A path that runs through a regular file can't exist, so this error proves absence just as a
  // missing entry does.
  EXPECT_TRUE(lstat_path(path("file/child")).error().means_absent());
  EXPECT_EQ(fs::exists(path("file")), true);
  EXPECT_EQ(fs::exists(path("none")), false);
  EXPECT_EQ(exists_no_follow(path("file/child")), false);
  ASSERT_EQ(::symlink(path("none").c_str(), path("dangling").c_str()), 0);
  // One dangling link, two answers: following it finds nothing, while the entry itself is there.
  EXPECT_EQ(fs::exists(path("dangling")), false);
  EXPECT_EQ(exists_no_follow(path("dangling")), true);
  for (int err : {EIO, EACCES, ELOOP, ENAMETOOLONG}) {
    SCOPED_TRACE(err);
    // Both calls need a fault, because the functions that follow links use stat and the others
    // lstat.
    ScopedSyscallFault stat_fault(Op::Stat, err, 1, -1);
    ScopedSyscallFault lstat_fault(Op::Lstat, err, 1, -1);
    auto st = stat_path(path("file"));
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().means_absent());
    // This file really is missing, yet the answer must be an error and not "no": with the lookup
    // failing, its absence has not been shown.
    auto followed = fs::exists(path("none"));
    ASSERT_FALSE(followed.has_value());
    EXPECT_EQ(followed.error().message(), "stat " + path("none") + ": " + std::strerror(err));
    EXPECT_FALSE(exists_no_follow(path("file")).has_value());
  }
}

// ---------------------------------------------------------------------------
// Directory listings, hard links, chunked reads

TEST_F(FsFiles, DirectoryListsNamesAndReportsAFailedRead) {
  put(path("a"), "1");
  ASSERT_TRUE(create_directory(path("b")).has_value());
  {
    ASSERT_TRUE(open_directory(path("b")).has_value());
    auto listing = open_directory(dir_);
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> names;
    while (true) {
      auto name = listing->next();
      ASSERT_TRUE(name.has_value());
      // Two layers: the outer result tells whether the read failed, and an empty inner value marks
      // the end of the folder.
      if (!*name) break;
      names.push_back(**name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
  auto missing = open_directory(path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // Opening succeeds and only the read fails. This must come out as an error, since otherwise a
  // listing cut short would pass for a complete one.
  ScopedSyscallFault fault(Op::Readdir, EIO);
  auto listing = open_directory(dir_);
  ASSERT_TRUE(listing.has_value());
  auto failed = listing->next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read directory " + dir_ + ": Input/output error");
}

TEST_F(FsFiles, HardLinkRefusesAnExistingName) {
  put(path("a"), "one");
  put(path("b"), "two");
  // Linking does not replace: the taken name keeps its own contents, and only the free name below
  // gets the link.
  FsStatus refused = hard_link(path("a"), path("b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Exists);
  EXPECT_EQ(get(path("b")), "two");
  ASSERT_TRUE(hard_link(path("a"), path("c")).has_value());
  EXPECT_EQ(get(path("c")), "one");
}

TEST_F(FsFiles, ReadSomeRetriesInterruptsAndEndsWithZero) {
  put(path("a"), "abcdef");
  auto file = open_file(path("a"), O_RDONLY);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->set_mode(0600).has_value());
  // The wider mask also takes in the set-id and sticky bits, so 0600 means that none of them is
  // set.
  EXPECT_EQ(file->stat()->st_mode & 07777, 0600u);
  char buf[4];
  ScopedSyscallFault interrupted(Op::Read, EINTR);
  // The first read is interrupted and tried again inside the call, so the caller sees only the
  // bytes. Six bytes through a buffer of four come out as 4, then 2, then 0 at the end of the
  // file.
  auto n = file->read_some(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abcd");
  EXPECT_EQ(interrupted.calls_failed(), 1);
  EXPECT_EQ(*file->read_some(buf, sizeof buf), 2u);
  EXPECT_EQ(*file->read_some(buf, sizeof buf), 0u);
}

TEST_F(FsFiles, RemoveTreeNeverFollowsLinksAndKeepsTheNamedEntryForLast) {
  ASSERT_TRUE(create_directories(path("outside/keep")).has_value());
  put(path("outside/keep/file"), "user data");
  ASSERT_TRUE(create_directories(path("tree/sub")).has_value());
  put(path("tree/manifest.json"), "m");
  put(path("tree/sub/a"), "a");
  // Two links lead outside: this one lies within the tree, the next is itself handed to
  // remove_tree. Either way only the link may go.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/sub/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("link-to-outside").c_str()), 0);

  {
    // The first removal inside fails: the entry named last is still there.
    ScopedSyscallFault fail(Op::Unlinkat, EIO);
    // The second argument names the entry to remove last. After a failure partway the manifest
    // still marks the folder, and the second run below finishes the job.
    auto failed = remove_tree(path("tree"), "manifest.json");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), HasSubstr("Input/output error"));
    EXPECT_TRUE(exists(path("tree/manifest.json")));
  }
  ASSERT_TRUE(remove_tree(path("tree"), "manifest.json").has_value());
  ASSERT_TRUE(remove_tree(path("link-to-outside")).has_value());
  // A tree that is not there counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_tree(path("never-there")).has_value());
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_FALSE(exists(path("link-to-outside")));
  EXPECT_EQ(get(path("outside/keep/file")), "user data");

  auto made = make_temp_directory(path("t-XXXXXX"));
  ASSERT_TRUE(made.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The temporary folder is open to its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A file system mounted inside the tree is not entered: the removal stops
// with an error and what is mounted there keeps every file.
TEST_F(FsFiles, RemoveTreeStopsAtAnotherFileSystem) {
  const std::string mount_point = path("tree/sub/mnt");
  ASSERT_TRUE(create_directories(mount_point).has_value());
  // Mounting needs privileges that a test run often lacks, so the test is skipped then and not
  // failed.
  if (::mount("quillery-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Unmounts on every way out of the test, a failed assertion included, and before the fixture
  // removes the scratch folder. Detaching works even if something still holds the mount open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  // Written after the mount, so the file lives on the mounted file system and not in the folder
  // beneath it.
  put(mount_point + "/other-disk.mkv", "not ours");
  put(path("tree/sub/a"), "a");

  FsStatus removed = remove_tree(path("tree"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(),
            "remove " + mount_point + ": folder is on another file system");
  EXPECT_EQ(removed.error().os_errno(), EXDEV);
  EXPECT_EQ(get(mount_point + "/other-disk.mkv"), "not ours");
}

TEST_F(FsFiles, FreshTemporaryNamesAreNeverReused) {
  const std::string a = fresh_temp_name("x.tmp-"), b = fresh_temp_name("x.tmp-");
  EXPECT_NE(a, b);
  // A name is the prefix, the process id and a counter, both padded to ten digits, so the length
  // does not change as the counter grows.
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(fresh_temp_owner(a, "x.tmp-"), ::getpid());
  // Near misses, in order: nothing after the prefix, a counter of nine digits, a wrong separator,
  // another prefix, process id zero, and a letter among the digits. None may be credited to a
  // process.
  for (const char* name : {"x.tmp-", "x.tmp-0000000001-000000000", "x.tmp-0000000001_0000000001",
                           "y.tmp-0000000001-0000000001", "x.tmp-0000000000-0000000001",
                           "x.tmp-00000000a1-0000000001"})
    EXPECT_EQ(fresh_temp_owner(name, "x.tmp-"), std::nullopt) << name;
  EXPECT_EQ(fresh_temp_owner("x.tmp-0000000042-0000000007", "x.tmp-"), 42);

  // Whatever is planted under a name (a link to a file elsewhere here) is
  // neither followed nor removed: the write passes over it.
  put(path("elsewhere"), "keep");
  AtomicWriteOptions options;
  options.fresh_temp_prefix = "t-";
  // The name this process makes next: the counter after this one's.
  const std::string last = fresh_temp_name("t-");
  // In "t-" plus ten digits plus "-" the counter starts at index 13. It is read as decimal in
  // spite of its leading zeros, raised by one and padded again, which predicts the name the write
  // will try first.
  const std::string next =
      path(fmt::format("t-{:010}-{:010}", ::getpid(), std::stoul(last.substr(13)) + 1));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), next.c_str()), 0);
  // The first name tried is the planted link, so the write has to move on to a later one and still
  // succeed.
  ASSERT_TRUE(write_file_atomic(path("target"), "new", options).has_value());
  EXPECT_EQ(get(path("target")), "new");
  EXPECT_EQ(get(path("elsewhere")), "keep");
  struct stat st {};
  EXPECT_EQ(::lstat(next.c_str(), &st), 0);  // the planted link stays
}

TEST_F(FsFiles, SetTimesKeepsNanoseconds) {
  auto file = create_new_file(path("f"));
  ASSERT_TRUE(file.has_value());
  // A call that kept only microseconds would turn 123456789 into 123456000, which the comparison
  // below would catch.
  const struct timespec accessed { 1000000000, 5 }, modified{1200000000, 123456789};
  ASSERT_TRUE(file->set_times(accessed, modified).has_value());
  auto st = file->stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mtim.tv_sec, modified.tv_sec);
  EXPECT_EQ(st->st_mtim.tv_nsec, modified.tv_nsec);
  ScopedSyscallFault fault(Op::Futimens, EIO);
  EXPECT_EQ(file->set_times(accessed, modified).error().message(),
            "set times " + path("f") + ": Input/output error");
}

// ---------------------------------------------------------------------------
// Paths holding a NUL byte

// Calls that reached the table in force with a path.
int g_path_calls = 0;

Syscalls counting_path_calls() {
  // Starts from the defaults and wraps operations that take a path. Each wrapper forwards to the
  // default table; calling through the table in force would lead back into itself. The comma
  // counts first and then returns the real call's result.
  Syscalls t = default_syscalls();
  t.open = [](const char* p, int f, mode_t m) {
    return ++g_path_calls, default_syscalls().open(p, f, m);
  };
  t.stat = [](const char* p, struct stat* st) {
    return ++g_path_calls, default_syscalls().stat(p, st);
  };
  t.lstat = [](const char* p, struct stat* st) {
    return ++g_path_calls, default_syscalls().lstat(p, st);
  };
  t.rename = [](const char* a, const char* b) {
    return ++g_path_calls, default_syscalls().rename(a, b);
  };
  t.renameat2 = [](int fa, const char* a, int fb, const char* b, unsigned f) {
    return ++g_path_calls, default_syscalls().renameat2(fa, a, fb, b, f);
  };
  t.link = [](const char* a, const char* b) {
    return ++g_path_calls, default_syscalls().link(a, b);
  };
  t.unlink = [](const char* p) { return ++g_path_calls, default_syscalls().unlink(p); };
  t.rmdir = [](const char* p) { return ++g_path_calls, default_syscalls().rmdir(p); };
  t.mkdir = [](const char* p, mode_t m) { return ++g_path_calls, default_syscalls().mkdir(p, m); };
  t.opendir = [](const char* p) { return ++g_path_calls, default_syscalls().opendir(p); };
  // Names relative to a descriptor are counted too, since they can hold a NUL just like a full
  // path.
  t.fstatat = [](int d, const char* n, struct stat* st, int f) {
    return ++g_path_calls, default_syscalls().fstatat(d, n, st, f);
  };
  t.mkdtemp = [](char* p) { return ++g_path_calls, default_syscalls().mkdtemp(p); };
  t.openat = [](int d, const char* n, int f, mode_t m) {
    return ++g_path_calls, default_syscalls().openat(d, n, f, m);
  };
  t.unlinkat = [](int d, const char* n, int f) {
    return ++g_path_calls, default_syscalls().unlinkat(d, n, f);
  };
  return t;
}

// The error of a failed call; a success reads "succeeded".
template <typename R>
FsError error_of(R result) {
  // This text lacks the words the test looks for, so an unexpected success fails its row without
  // touching an error that is not there.
  if (result) return FsError("succeeded", 0);
  return std::move(result).error();
}

// Each of these, cut at its NUL, would name the video, the folder "sub" or a
// new entry beside them.
TEST_F(FsFiles, APathHoldingANulByteIsRefusedBeforeAnyCall) {
  const std::string video = path("video.mkv");
  const std::string other = path("other.json");
  put(video, "the user's video");
  put(other, "other");
  ASSERT_TRUE(create_directory(path("sub")).has_value());
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. Appended as a plain literal the text would end at
  // once, leaving just the video's own path.
  const std::string nul = video + "\0.json"s;
  const std::string nul_dir = path("sub") + "\0x"s;
  const std::string nul_new = path("new") + "\0x"s;
  // Opened before the counting table is in force, so this call is not counted and the lstat_at row
  // has a valid descriptor.
  auto listing = open_directory(dir_);
  ASSERT_TRUE(listing.has_value());

  struct Case {
    const char* name;
    // Held as a function so that the call runs later, inside the loop, with the counting table in
    // place.
    std::function<FsError()> call;
  };
  // Many rows would do damage if the path were cut at the NUL: the first would empty the video,
  // and remove_file would delete it.
  const std::vector<Case> cases = {
      {"open_file", [&] { return error_of(open_file(nul, O_WRONLY | O_TRUNC)); }},
      {"create_new_file", [&] { return error_of(create_new_file(nul_new)); }},
      {"read_file", [&] { return error_of(read_file(nul, 1 << 20)); }},
      {"write_new_file", [&] { return error_of(write_new_file(nul_new, "x")); }},
      {"write_file_atomic", [&] { return error_of(write_file_atomic(nul, "{}")); }},
      {"write_file_atomic temporary",
       [&] {
         // Cut short, this temporary would be the video itself, and replacing a stale one would
         // delete it.
         AtomicWriteOptions options{.temp_path = nul, .replace_stale_temp = true};
         return error_of(write_file_atomic(other, "{}", options));
       }},
      {"rename_noreplace from", [&] { return error_of(rename_noreplace(nul, path("moved"))); }},
      {"rename_noreplace to", [&] { return error_of(rename_noreplace(other, nul_new)); }},
      {"rename_replace", [&] { return error_of(rename_replace(other, nul)); }},
      {"hard_link", [&] { return error_of(hard_link(nul, path("second"))); }},
      {"remove_file", [&] { return error_of(remove_file(nul)); }},
      {"remove_directory", [&] { return error_of(remove_directory(nul_dir)); }},
      {"create_directory", [&] { return error_of(create_directory(nul_new)); }},
      {"create_directories", [&] { return error_of(create_directories(nul_new + "/y")); }},
      {"stat_path", [&] { return error_of(stat_path(nul)); }},
      {"lstat_path", [&] { return error_of(lstat_path(nul)); }},
      {"lstat_at", [&] { return error_of(lstat_at(listing->fd(), "video.mkv\0.json"s, nul)); }},
      {"exists", [&] { return error_of(quillery::fs::exists(nul)); }},
      {"exists_no_follow", [&] { return error_of(quillery::fs::exists_no_follow(nul)); }},
      {"read_link", [&] { return error_of(read_link(nul)); }},
      {"create_symlink", [&] { return error_of(create_symlink(other, nul_new)); }},
      {"create_symlink target", [&] { return error_of(create_symlink(nul, path("link"))); }},
      {"open_directory", [&] { return error_of(open_directory(nul_dir)); }},
      {"make_temp_directory",
       [&] { return error_of(make_temp_directory(path("t-XXXXXX") + "\0y"s)); }},
      {"remove_tree", [&] { return error_of(remove_tree(nul)); }},
      {"sync_directory", [&] { return error_of(sync_directory(nul_dir)); }},
  };

  // Compared again after each row, so a change on disk is reported with the name of the call that
  // made it.
  const quillery::testing::Tree before = quillery::testing::snapshot_tree({dir_});
  for (const Case& c : cases) {
    g_path_calls = 0;
    FsError error;
    {
      // Covers only the call under test; the table is restored before the checks and the snapshot,
      // and the error declared outside the block outlives it.
      ScopedSyscalls counting(counting_path_calls());
      error = c.call();
    }
    EXPECT_THAT(error.message(), HasSubstr("path holds a NUL byte")) << c.name;
    EXPECT_EQ(error.os_errno(), EINVAL) << c.name;
    // A raw NUL would cut the message short wherever it is handled as a C string.
    EXPECT_EQ(error.message().find('\0'), std::string::npos) << c.name;  // shown as "\0"
    // Zero proves that the path was refused up front and not by a system call that happened to
    // fail.
    EXPECT_EQ(g_path_calls, 0) << c.name;
    EXPECT_EQ(
        quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_})), "")
        << c.name;
  }
  // In the message the byte appears as two characters, a backslash and a zero, followed by the
  // rest of the path, so the reader sees the whole name.
  EXPECT_EQ(error_of(remove_file(nul)).message(),
            "remove " + video + "\\0.json: path holds a NUL byte");
}

}  // namespace
}  // namespace quillery::fs
