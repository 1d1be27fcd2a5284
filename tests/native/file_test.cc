/*
 * Tests ReadOnlyFile and the per-thread shard reader caches built on it. ReadOnlyFile follows
 * links and refuses FIFOs and devices as InvalidCache without blocking. It fixes the file size at
 * open, so later growth is invisible, and reports OS read failures as Io. ScopedFileFaults
 * installs a hook that can replace a named operation with an error for as long as the guard lives.
 * ShardReaderCache keeps open readers keyed by path and by ShardFileOwner id. Destroying an owner,
 * or calling close_shard_readers with its id, drops that owner's readers from every thread's
 * cache, while a file shared by two owners stays open for the one that used it last.
 */
#include "cache/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_io.h"
#include "cache/sha256.h"
#include "cache/shard_reader_cache.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class ReadOnlyFileTest : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp directory, removed in TearDown.
  void SetUp() override {
    char templ[] = "/tmp/brivane_file_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary ofstream flushes and closes at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Both open refusals must be InvalidCache and name the path as path_text renders it.
void expect_refused(const Result<ReadOnlyFile>& opened, const fs::path& named) {
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidCache);
  EXPECT_EQ(opened.error().payload(), "not a regular file: " + path_text(named));
}

TEST_F(ReadOnlyFileTest, SpecialFilesAreRefusedWithoutWaiting) {
  // A FIFO without a writer would block a plain open forever.
  const fs::path fifo = dir_ / "fifo";
  // A FIFO with no writer would make a blocking open hang, so the test finishing at all shows the
  // file type is checked before any such open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expect_refused(ReadOnlyFile::open(fifo), fifo);
  const fs::path zero = dir_ / "zero";
  // The link is followed, so the refusal concerns the character device it points to, not the link
  // itself.
  fs::create_symlink("/dev/zero", zero);
  expect_refused(ReadOnlyFile::open(zero), zero);
  // Every reader built on the layer refuses them alike.
  for (const fs::path& path : {fifo, zero}) {
    // read_whole_file and sha256_file open through ReadOnlyFile, so they must refuse with the same
    // kind.
    auto whole = read_whole_file(path);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().kind(), ErrorKind::InvalidCache);
    auto digest = sha256_file(path);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().kind(), ErrorKind::InvalidCache);
  }
}

TEST_F(ReadOnlyFileTest, LinksToRegularFilesAreFollowed) {
  const fs::path real = write("real", "content");
  fs::create_symlink(real, dir_ / "link");
  auto opened = ReadOnlyFile::open(dir_ / "link");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto bytes = opened->read_all();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(as_text(*bytes), "content");
}

TEST_F(ReadOnlyFileTest, ReadsStopAtTheSizeSeenAtOpening) {
  const fs::path path = write("growing", "0123456789");
  auto opened = ReadOnlyFile::open(path);
  ASSERT_TRUE(opened.ok());
  // Appends 100 bytes after the open. size(), read_all and the reads below must all keep to the 10
  // bytes seen at open.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100, 'x');
  EXPECT_EQ(opened->size(), 10u);
  auto bytes = opened->read_all();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(as_text(*bytes), "0123456789");
  char out[10];
  // read_at is allowed to return short: from offset 6 only bytes 6 to 9 lie within the size, so it
  // returns 4 rather than an error.
  auto got = opened->read_at(6, out, sizeof out);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 4u);
  // read_exact_at needs all 3 bytes, but only 2 remain before byte 10, so it fails as Io with the
  // short-read text. Asking for exactly those 2 succeeds.
  auto beyond = opened->read_exact_at(8, out, 3);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind(), ErrorKind::Io);
  EXPECT_EQ(beyond.error().payload(), "failed to fill whole buffer");
  EXPECT_TRUE(opened->read_exact_at(8, out, 2).ok());
}

TEST_F(ReadOnlyFileTest, ADirectoryOpensButEveryReadFailsAsTheOsSays) {
  // Opening a directory read-only succeeds on POSIX, and EISDIR (21) first comes from the read.
  auto opened = ReadOnlyFile::open(dir_);
  ASSERT_TRUE(opened.ok());
  auto bytes = opened->read_all();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bytes.error().payload(), "Is a directory (os error 21)");
}

TEST_F(ReadOnlyFileTest, InjectedFaultsReplaceTheOperationTheyName) {
  const fs::path path = write("f", "0123456789");
  {
    // The hook receives the operation, the path, the offset and the length. It returns an error to
    // replace that operation, or nullopt to let it run. This one fails every Read of the file that
    // covers byte 5: offset < 6 and offset + n > 5.
    ScopedFileFaults faults([&](FileOp op, const std::string& at, std::uint64_t offset,
                                std::size_t n) -> std::optional<ModuleError> {
      if (at == path.native() && op == FileOp::Read && offset < 6 && offset + n > 5) {
        return ModuleError::io_errno(EIO);
      }
      return std::nullopt;
    });
    auto opened = ReadOnlyFile::open(path);
    ASSERT_TRUE(opened.ok());
    char out[5];
    // Bytes 0 to 4 do not include byte 5, so this read passes. The next one, bytes 3 to 7, does
    // include it.
    EXPECT_TRUE(opened->read_exact_at(0, out, 5).ok());
    auto failed = opened->read_exact_at(3, out, 5);
    ASSERT_FALSE(failed.ok());
    // text() puts "I/O error: " before the payload that io_errno built from EIO.
    EXPECT_EQ(failed.error().text(), "I/O error: Input/output error (os error 5)");
  }
  auto opened = ReadOnlyFile::open(path);
  ASSERT_TRUE(opened.ok());
  char out[5];
  // Once the guard is destroyed, the same read of bytes 3 to 7 succeeds.
  EXPECT_TRUE(opened->read_exact_at(3, out, 5).ok());  // the guard is gone
}

// ---- Shard readers closed with their owner --------------------------------

using ShardReaderClosingTest = ReadOnlyFileTest;

TEST_F(ShardReaderClosingTest, AnOwnerGoingClosesItsReadersInEveryThread) {
  const fs::path a = write("a", "aaaa"), b = write("b", "bbbb");
  std::uint8_t out[4];
  // `here` is a cache owned by the main thread. The worker uses its own thread-local cache
  // instead.
  ShardReaderCache here;
  {
    ShardFileOwner owner_a;
    ShardFileOwner owner_b;
    ASSERT_NE(owner_a.id(), owner_b.id());
    // A ShardFile pairs a path with the id of its owner, so readers can be dropped per owner.
    const ShardFile file_a = ShardFile::at(a, owner_a.id()), file_b = ShardFile::at(b, owner_b.id());
    ASSERT_TRUE(here.read_exact(file_a, 0, out, 4).ok());
    ASSERT_TRUE(here.read_exact(file_b, 0, out, 4).ok());
    std::size_t there_before = 0, there_after = 0;
    std::thread worker([&] {
      ShardReaderCache& cache = this_thread_reader_cache();
      ASSERT_TRUE(cache.read_exact(file_b, 0, out, 4).ok());
      there_before = cache.size();
      // The call runs on the worker, yet it must also remove owner b's reader from `here` on the
      // main thread.
      close_shard_readers(owner_b.id());  // reaches the other thread's cache too
      there_after = cache.size();
    });
    worker.join();
    EXPECT_EQ(there_before, 1u);
    EXPECT_EQ(there_after, 0u);
    EXPECT_EQ(here.size(), 1u);  // b's reader here went with owner b's readers
    // Only a's reader is left here: closing owner b did not touch owner a.
    EXPECT_TRUE(here.contains(a.native()));
  }
  // owner_a's destructor at the end of the block dropped a's reader, leaving `here` empty.
  EXPECT_EQ(here.size(), 0u);
}

TEST_F(ShardReaderClosingTest, TwoOwnersOfOneFileShareItsReaderUntilTheLastUserGoes) {
  const fs::path a = write("a", "aaaa");
  std::uint8_t out[4];
  ShardReaderCache readers;
  auto first = std::make_unique<ShardFileOwner>();
  ShardFileOwner second;
  ASSERT_TRUE(readers.read_exact(ShardFile::at(a, first->id()), 0, out, 4).ok());
  ASSERT_TRUE(readers.read_exact(ShardFile::at(a, second.id()), 0, out, 4).ok());
  // Two owners reading one path open the file only once. opened_files counts open files, not cache
  // entries.
  EXPECT_EQ(readers.opened_files(), 1u);
  first.reset();
  // Destroying the first owner keeps the entry, because the second owner was the last to use it.
  EXPECT_EQ(readers.size(), 1u);  // the second used it last
  ASSERT_TRUE(readers.read_exact(ShardFile::at(a, second.id()), 0, out, 4).ok());
  // The second owner reads again through the same open file, with no reopen.
  EXPECT_EQ(readers.opened_files(), 1u);
}

}  // namespace
}  // namespace brivane
