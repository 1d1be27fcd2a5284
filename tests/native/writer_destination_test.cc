/*
 * Tests how the writer prepares, guards, cleans and publishes a cache destination.
 * prepare_destination takes a base directory, a name and reuse and validate flags. It returns
 * either a final SourceResult (refused, reused or failed) or a StagedDestination with destination
 * base/name, staging base/tmp/name and a held lock. remove_staging deletes stale staging trees
 * without following symbolic links and leaves alone anything a writer would not have written.
 * DestinationLock lets one writer per destination proceed through a lock file in tmp, and
 * publish_cache renames the staging directory onto the destination.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "writer/destination/destination.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class WriterDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the base directory distinct per run and per test;
    // remove_all clears what an earlier run left.
    base_ = fs::temp_directory_path() / ("brv_dest_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first because a test may leave a directory unwritable. The
    // error_code overloads keep cleanup from throwing.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  // Creates or truncates the file with the single byte "x".
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path base_;
};

// An empty base yields the bare name, an existing trailing slash is not doubled, and a trailing
// slash on the name is kept.
TEST(WriterJoinPath, AddsOneSeparatorOnlyWhenNeeded) {
  EXPECT_EQ(join_path("b", "n"), "b/n");
  EXPECT_EQ(join_path("b/", "n"), "b/n");
  EXPECT_EQ(join_path("", "n"), "n");
  EXPECT_EQ(join_path("/", "n"), "/n");
  EXPECT_EQ(join_path("b", "n/"), "b/n/");
}

TEST_F(WriterDestination, FreshSourceIsStagedUnderTmp) {
  // A name with nothing at its destination is staged whether or not reuse was asked for.
  for (bool reuse : {false, true}) {
    DestinationPlan plan = prepare_destination(base_.string(), "a", reuse, true);
    ASSERT_TRUE(std::holds_alternative<StagedDestination>(plan));
    const auto& staged = std::get<StagedDestination>(plan);
    EXPECT_EQ(staged.destination, base_ / "a");
    EXPECT_EQ(staged.staging, base_ / "tmp" / "a");
    EXPECT_TRUE(staged.lock.held());
    // prepare_destination does not create the staging directory itself.
    EXPECT_FALSE(fs::exists(staged.staging));
  }
  // Both plans are gone by now, and their lock files with them, leaving tmp empty.
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));  // the lock file goes with the lock
}

TEST_F(WriterDestination, ExistingDestinationIsRefusedWithoutReuse) {
  fs::create_directories(base_ / "a");
  DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
  ASSERT_TRUE(std::holds_alternative<SourceResult>(plan));
  const auto& result = std::get<SourceResult>(plan);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.name, "a");
  EXPECT_EQ(result.detail, "cache path already exists: " + (base_ / "a").string());
  // The refusal happens before tmp is ever created.
  EXPECT_FALSE(fs::exists(base_ / "tmp"));
}

TEST_F(WriterDestination, ReuseWithoutValidationTrustsAnything) {
  touch(base_ / "a");  // not even a directory
  // With reuse and no validation, whatever sits at the path is accepted and the detail holds the
  // path.
  DestinationPlan plan = prepare_destination(base_.string(), "a", true, false);
  ASSERT_TRUE(std::holds_alternative<SourceResult>(plan));
  const auto& result = std::get<SourceResult>(plan);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.detail, (base_ / "a").string());
  EXPECT_TRUE(fs::is_regular_file(base_ / "a"));
}

TEST_F(WriterDestination, ReuseWithValidationRefusesABrokenCacheAndLeavesIt) {
  fs::create_directories(base_ / "a");
  touch(base_ / "a" / "junk");
  // With validation, a directory holding an unknown file fails with a non-empty detail and is left
  // as found.
  DestinationPlan plan = prepare_destination(base_.string(), "a", true, true);
  ASSERT_TRUE(std::holds_alternative<SourceResult>(plan));
  EXPECT_FALSE(std::get<SourceResult>(plan).success);
  EXPECT_FALSE(std::get<SourceResult>(plan).detail.empty());
  EXPECT_TRUE(fs::exists(base_ / "a" / "junk"));
}

TEST_F(WriterDestination, StaleStagingIsRemoved) {
  fs::create_directories(base_ / "tmp" / "a" / "shards");
  touch(base_ / "tmp" / "a" / "shards" / "000000.bin");
  fs::create_directories(base_ / "tmp" / "b");
  DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
  ASSERT_TRUE(std::holds_alternative<StagedDestination>(plan));
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));
  // Only the staging of the prepared name is cleared; the sibling b survives.
  EXPECT_TRUE(fs::exists(base_ / "tmp" / "b"));
}

TEST_F(WriterDestination, StagingSymlinkIsRemovedNotFollowed) {
  fs::create_directories(base_ / "elsewhere");
  touch(base_ / "elsewhere" / "keep");
  fs::create_directories(base_ / "tmp");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "tmp" / "a");
  ASSERT_TRUE(remove_staging(base_ / "tmp" / "a").ok());
  // symlink_status inspects the link itself, proving the link is gone while its target is kept.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "tmp" / "a")));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "keep"));
}

TEST_F(WriterDestination, UnremovableStagingIsAnIoFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(base_ / "tmp" / "a" / "shards");
  touch(base_ / "tmp" / "a" / "shards" / "000000.bin");
  // With read and exec only, entries of tmp/a cannot be unlinked; permissions are restored right
  // after the call so later assertions cannot strand the directory.
  fs::permissions(base_ / "tmp" / "a", fs::perms::owner_read | fs::perms::owner_exec);
  DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
  fs::permissions(base_ / "tmp" / "a", fs::perms::owner_all);
  ASSERT_TRUE(std::holds_alternative<SourceResult>(plan));
  EXPECT_EQ(std::get<SourceResult>(plan).detail.rfind("I/O error: ", 0), 0u) << std::get<SourceResult>(plan).detail;
}

// Whatever a writer never puts in a staging directory gives it away as
// someone else's: the source fails naming the path and nothing is removed.
TEST_F(WriterDestination, ForeignContentAtTheStagingPathIsLeftAlone) {
  // detail is the suffix after the path; it names the first foreign entry, or is empty when the
  // staging path is itself a file.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string detail;  // after the path
  };
  const std::vector<Case> cases = {
      {"user file",
       [&](const fs::path& p) {
         fs::create_directories(p);
         touch(p / "todo.txt");
       },
       " (it holds todo.txt)"},
      {"cache file and user file",
       [&](const fs::path& p) {
         fs::create_directories(p / "shards");
         touch(p / "index.bin");
         touch(p / "notes");
       },
       " (it holds notes)"},
      {"foreign shard", [&](const fs::path& p) { fs::create_directories(p / "shards"); touch(p / "shards" / "x.txt"); },
       " (it holds shards/x.txt)"},
      {"directory named like a cache file", [&](const fs::path& p) { fs::create_directories(p / "index.bin"); },
       " (it holds index.bin)"},
      {"regular file", [&](const fs::path& p) { touch(p); }, ""},
  };
  fs::create_directories(base_ / "tmp");
  for (const Case& c : cases) {
    const fs::path staging = base_ / "tmp" / "a";
    c.make(staging);
    // The listing is taken before and after so the test can prove nothing was added or removed.
    const auto before = fs::recursive_directory_iterator(base_ / "tmp");
    std::vector<fs::path> listed(fs::begin(before), fs::end(before));
    DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
    ASSERT_TRUE(std::holds_alternative<SourceResult>(plan)) << c.what;
    EXPECT_EQ(std::get<SourceResult>(plan).detail,
              "not a staging directory, left untouched: " + staging.string() + c.detail)
        << c.what;
    const auto after = fs::recursive_directory_iterator(base_ / "tmp");
    EXPECT_EQ(std::vector<fs::path>(fs::begin(after), fs::end(after)), listed) << c.what;
    // Each case starts from an empty tmp.
    fs::remove_all(staging);
  }
}

// Links stand where a writer would put a shard, the index and the shards directory; removing them
// must leave their targets under elsewhere intact.
TEST_F(WriterDestination, LinksInsideAStagingDirectoryAreRemovedNotFollowed) {
  fs::create_directories(base_ / "elsewhere" / "dir");
  touch(base_ / "elsewhere" / "keep");
  touch(base_ / "elsewhere" / "dir" / "000001.bin");
  const fs::path staging = base_ / "tmp" / "a";
  fs::create_directories(staging / "shards");
  fs::create_symlink(base_ / "elsewhere" / "keep", staging / "shards" / "000000.bin");
  fs::create_symlink(base_ / "elsewhere" / "keep", staging / "index.bin");
  fs::create_directories(base_ / "tmp" / "b");
  fs::create_directory_symlink(base_ / "elsewhere" / "dir", base_ / "tmp" / "b" / "shards");
  ASSERT_TRUE(remove_staging(staging).ok());
  ASSERT_TRUE(remove_staging(base_ / "tmp" / "b").ok());
  // Both staging trees are gone, links included.
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "dir" / "000001.bin"));
}

// When tmp itself is a symbolic link, remove_staging and prepare_destination refuse with the same
// text and nothing under elsewhere is touched.
TEST_F(WriterDestination, SymlinkedStagingParentIsNeverWalked) {
  fs::create_directories(base_ / "elsewhere" / "a" / "shards");
  touch(base_ / "elsewhere" / "a" / "shards" / "000000.bin");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "tmp");
  const std::string expected = "staging parent is a symbolic link, not a directory: " + (base_ / "tmp").string();
  Status removed = remove_staging(base_ / "tmp" / "a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text(), expected);
  DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
  ASSERT_TRUE(std::holds_alternative<SourceResult>(plan));
  EXPECT_EQ(std::get<SourceResult>(plan).detail, expected);
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "a" / "shards" / "000000.bin"));
}

TEST_F(WriterDestination, ADestinationHasOneWriterAtATime) {
  DestinationPlan first = prepare_destination(base_.string(), "a", false, false);
  ASSERT_TRUE(std::holds_alternative<StagedDestination>(first));
  // Files created as the first writer would create them.
  fs::create_directories(base_ / "tmp" / "a" / "shards");
  touch(base_ / "tmp" / "a" / "shards" / "000000.bin");
  // "a/" is the same destination; another thread of this process is refused
  // like another process would be, and the first writer's files stay.
  for (std::string name : {"a", "a/"}) {
    // "a/" resolves to the same lock as "a"; the message quotes the path joined from the name as
    // given.
    DestinationPlan second = prepare_destination(base_.string(), name, false, false);
    ASSERT_TRUE(std::holds_alternative<SourceResult>(second)) << name;
    EXPECT_EQ(std::get<SourceResult>(second).detail,
              "another writer holds the cache destination " + join_path(base_.string(), name));
  }
  EXPECT_TRUE(fs::exists(base_ / "tmp" / "a" / "shards" / "000000.bin"));
  // A different name has its own lock and is staged normally.
  EXPECT_TRUE(std::holds_alternative<StagedDestination>(prepare_destination(base_.string(), "b", false, false)));

  // Assigning a SourceResult destroys the StagedDestination held in the variant, and its lock with
  // it.
  first = SourceResult{};  // releases the lock
  DestinationPlan third = prepare_destination(base_.string(), "a", false, false);
  ASSERT_TRUE(std::holds_alternative<StagedDestination>(third));
  // The first writer's staging files are now stale, so preparing again removes them.
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));  // stale now, so removed
}

TEST_F(WriterDestination, LockFileOfAWriterThatIsGoneIsTakenOverAndRemoved) {
  fs::create_directories(base_ / "tmp");
  // A lock file nobody holds is taken over like a missing one.
  touch(base_ / "tmp" / ".a.lock");  // as a killed writer leaves it
  {
    DestinationPlan plan = prepare_destination(base_.string(), "a", false, false);
    ASSERT_TRUE(std::holds_alternative<StagedDestination>(plan));
  }
  // Leaving the scope drops the plan, which removes the lock file.
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
  touch(base_ / "tmp" / ".b.lock");
  fs::create_directories(base_ / "b");
  // The reuse path also takes the lock and removes its file afterwards, leaving tmp empty.
  DestinationPlan reused = prepare_destination(base_.string(), "b", true, false);
  EXPECT_TRUE(std::get<SourceResult>(reused).success);
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
}

TEST_F(WriterDestination, ALockWonOnAnUnlinkedLockFileHoldsNothing) {
  std::optional<Result<DestinationLock>> first = DestinationLock::acquire(base_ / "tmp", "a", base_ / "a");
  ASSERT_TRUE(first->ok());
  // Opened while the first writer held it, locked after it let go.
  const int late = ::open((base_ / "tmp" / ".a.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(late, 0);
  first.reset();
  // Releasing the first lock unlinks its file.
  EXPECT_FALSE(fs::exists(base_ / "tmp" / ".a.lock"));
  // The late descriptor now locks an unlinked file, which must not keep a new writer from
  // acquiring the path.
  ASSERT_EQ(::flock(late, LOCK_EX | LOCK_NB), 0);
  Result<DestinationLock> next = DestinationLock::acquire(base_ / "tmp", "a", base_ / "a");
  EXPECT_TRUE(next.ok());
  ::close(late);
}

TEST(WriterLockFileName, FitsAnyPlainName) {
  // "a/." names the same directory as "a". The longest plain name still yields a name within
  // NAME_MAX, and two long names must not collide.
  EXPECT_EQ(lock_file_name("a"), ".a.lock");
  EXPECT_EQ(lock_file_name("a/."), ".a.lock");
  const std::string longest(NAME_MAX, 'x');
  const std::string name = lock_file_name(longest);
  EXPECT_LE(name.size(), std::size_t{NAME_MAX});
  EXPECT_NE(name, lock_file_name(std::string(NAME_MAX - 1, 'x')));
}

TEST_F(WriterDestination, PublishRenamesOntoNothingOrAnEmptyDirectoryOnly) {
  fs::create_directories(base_ / "tmp" / "a");
  touch(base_ / "tmp" / "a" / "manifest.json");
  // Publishing moves tmp/a onto a, leaving tmp empty.
  ASSERT_TRUE(publish_cache(base_ / "tmp" / "a", base_ / "a").ok());
  EXPECT_TRUE(fs::exists(base_ / "a" / "manifest.json"));
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));

  fs::create_directories(base_ / "tmp" / "b");
  fs::create_directories(base_ / "b");
  // An empty destination directory may be replaced.
  EXPECT_TRUE(publish_cache(base_ / "tmp" / "b", base_ / "b").ok());

  fs::create_directories(base_ / "tmp" / "c");
  fs::create_directories(base_ / "c" / "occupied");
  // A non-empty destination is refused as an Io error and its content kept.
  Status refused = publish_cache(base_ / "tmp" / "c", base_ / "c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::exists(base_ / "c" / "occupied"));
}

TEST_F(WriterDestination, TrailingDotAndSlashNameTheSameDirectory) {
  // Trailing "/." and doubled slashes must all name the same directory for publish_cache and
  // remove_staging.
  for (std::string name : {"a/.", "b/", "c//./"}) {
    const fs::path staging = join_path((base_ / "tmp").string(), name);
    const fs::path destination = join_path(base_.string(), name);
    fs::create_directories(staging);
    ASSERT_TRUE(publish_cache(staging, destination).ok()) << name;
    EXPECT_TRUE(fs::is_directory(destination)) << name;
    // Recreates a staging tree so that remove_staging has something to delete.
    fs::create_directories(staging / "shards");
    ASSERT_TRUE(remove_staging(staging).ok()) << name;
    EXPECT_FALSE(fs::exists(staging)) << name;
  }
}

TEST(WriterCleanupNote, ExtendsTheFailureOnlyWhenCleanupFailed) {
  // The note is appended only when the cleanup status is not ok, as "; cleanup failed: " followed
  // by that error's text.
  EXPECT_EQ(with_cleanup_note("boom", ok_status()), "boom");
  EXPECT_EQ(with_cleanup_note("boom", ModuleError::io("Permission denied (os error 13)")),
            "boom; cleanup failed: I/O error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace brivane
