/*
 * Tests the file helpers: BufferedFileWriter, read_whole_file, path_exists, path_text, Sha256 and
 * sha256_file. For the writer the tests check the order of mixed small and large writes, flushing
 * by the destructor and after a move, truncation on create, the creation mode and the error texts.
 * They also cover link following, replacement of invalid UTF-8 in path text, and incremental
 * hashing. Each fixture test works in its own mkdtemp directory, which TearDown removes, so no
 * test sees another's files. Errors are checked by kind and by payload text, which carries the OS
 * message with its errno as "(os error N)".
 */
#include "cache/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache/sha256.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp. mkdtemp rewrites the XXXXXX in place, so the
// template must be a writable char array, not a string literal.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/brivane_file_io_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  // remove_all deletes the directory and everything the test wrote into it, and runs even after an
  // assertion failed.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Copies the bytes into a string so that a failing EXPECT_EQ prints readable text.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

using BufferedFileWriterTest = TempDir;

TEST_F(BufferedFileWriterTest, MixedSmallAndLargeWritesKeepTheirOrder) {
  // Small writes fill the buffer; a large one must first push out what is
  // buffered. With the default buffer and with one beyond the direct-write size.
  for (std::size_t buffer : {BufferedFileWriter::kBufferSize, std::size_t{1} << 20}) {
    std::string expected;
    // The second argument sets the buffer size: once kBufferSize, once 1 MiB.
    auto writer = BufferedFileWriter::create(dir_ / "f", buffer);
    ASSERT_TRUE(writer.ok());
    // The sizes include zero, one byte, values on both sides of 8192 and 65536, and a piece of
    // 2,000,000 bytes. Some writes therefore fit in the buffer, some overflow it and some exceed
    // it outright.
    for (std::size_t size : {std::size_t{10}, std::size_t{8000}, std::size_t{500}, std::size_t{20000}, std::size_t{1},
                             std::size_t{8192}, std::size_t{0}, std::size_t{3}, std::size_t{70000},
                             std::size_t{65536}, std::size_t{65535}, std::size_t{2000000}, std::size_t{7}}) {
      // The fill letter comes from the running length, so a dropped or reordered piece changes the
      // content. For example, after the first 10 bytes the next piece is all 'k' ('a' + 10). A
      // zero-size piece adds nothing but must still succeed.
      std::string piece(size, static_cast<char>('a' + expected.size() % 26));
      expected += piece;
      ASSERT_TRUE(writer->write(piece.data(), piece.size()).ok());
    }
    ASSERT_TRUE(writer->close().ok());
    auto content = read_whole_file(dir_ / "f");
    ASSERT_TRUE(content.ok());
    // Streams the buffer size so that a failure shows which of the two runs broke.
    EXPECT_EQ(as_text(*content), expected) << buffer;
  }
}

TEST_F(BufferedFileWriterTest, DestructorWritesOutTheBufferAndCreateTruncates) {
  {
    // The writer goes out of scope without close, so only the destructor can put these 20 bytes
    // into the file.
    auto writer = BufferedFileWriter::create(dir_ / "f");
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write("a long first version", 20).ok());
  }
  {
    auto writer = BufferedFileWriter::create(dir_ / "f");
    ASSERT_TRUE(writer.ok());
    // Moving the writer must hand the buffered bytes to `moved`. The final check sees exactly
    // "short", so the second create truncated the 20-byte file and only one of the two objects
    // wrote.
    BufferedFileWriter moved = std::move(writer.value());
    ASSERT_TRUE(moved.write("short", 5).ok());
  }
  EXPECT_EQ(as_text(read_whole_file(dir_ / "f").value()), "short");
}

TEST_F(BufferedFileWriterTest, CreatesWithMode0666BeforeUmask) {
  // umask 022 is in force only around create and is restored at once, so later tests keep the
  // process's own mask. A 0666 request with 022 cleared gives 0644.
  mode_t old = ::umask(022);
  auto writer = BufferedFileWriter::create(dir_ / "f");
  ::umask(old);
  ASSERT_TRUE(writer.ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BufferedFileWriterTest, FailuresAreIoWithTheOsText) {
  // The parent directory does not exist, so the open fails with ENOENT, errno 2.
  auto writer = BufferedFileWriter::create(dir_ / "missing" / "f");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), ErrorKind::Io);
  EXPECT_EQ(writer.error().payload(), "No such file or directory (os error 2)");

  // /dev/full opens and accepts data into the buffer. The one-byte write therefore succeeds, and
  // ENOSPC (28) first appears when close flushes.
  auto full = BufferedFileWriter::create("/dev/full");
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(full->write("x", 1).ok());  // still buffered
  Status closed = full->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().payload(), "No space left on device (os error 28)");
}

using ReadWholeFileTest = TempDir;

TEST_F(ReadWholeFileTest, MissingFileIsIo) {
  auto content = read_whole_file(dir_ / "nothing");
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().kind(), ErrorKind::Io);
}

using PathExistsTest = TempDir;

TEST_F(PathExistsTest, FollowsSymbolicLinks) {
  // create_symlink does not need the target to exist, so this makes a dangling link.
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(path_exists(dir_ / "link"));  // dangling
  // Creating and closing the writer leaves an empty regular file at the link's target.
  ASSERT_TRUE(BufferedFileWriter::create(dir_ / "target").value().close().ok());
  EXPECT_TRUE(path_exists(dir_ / "link"));
  EXPECT_TRUE(path_exists(dir_));
}

TEST(PathText, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80", "/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80"},  // valid stays as is
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                // truncated at the end
      {"\xE2\x82" "x", r + "x"},                 // truncated 3-byte sequence: one replacement
      {"\xC0\xAF", r + r},                        // overlong lead byte
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF0\x9F\x98", r},                        // truncated 4-byte sequence
      {"\x80\x80", r + r},                        // lone continuation bytes
  };
  // On POSIX an fs::path keeps the raw bytes, so path_text sees each invalid sequence exactly as
  // written. The bytes are streamed so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(path_text(fs::path(c.bytes)), c.text) << c.bytes;
}

TEST(Sha256, KnownVectors) {
  // With no update at all, hex_digest gives the digest of empty input.
  Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  // Two updates must hash the same as one update of the joined text.
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After a digest the state starts over.
  abc.update("abc", 3);
  // The same digest for a fresh "abc" shows that hex_digest reset the state. Without the reset
  // this would hash "abcabc".
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million 'a' (long inputs are hashed in steps), whole and cut at
  // sizes around the steps.
  const std::string million(1000000, 'a');
  // first == 1000000 makes the second update zero-length, which must leave the digest unchanged.
  // The other cuts split the input just before, just after and well inside the step boundaries.
  for (std::size_t first : {std::size_t{1000000}, std::size_t{4095}, std::size_t{4097}, std::size_t{6145},
                            std::size_t{999999}}) {
    Sha256 sha;
    sha.update(million.data(), first);
    sha.update(million.data() + first, million.size() - first);
    EXPECT_EQ(sha.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << first;
  }
}

using Sha256FileTest = TempDir;

TEST_F(Sha256FileTest, HashesFilesSpanningSeveralPieces) {
  // One million 'a': the classic vector, 16 pieces of 64 KiB rounded up.
  std::string data(1000000, 'a');
  auto writer = BufferedFileWriter::create(dir_ / "f");
  ASSERT_TRUE(writer->write(data.data(), data.size()).ok());
  ASSERT_TRUE(writer->close().ok());
  // sha256_file reads the file piece by piece and must reach the same digest as hashing the whole
  // buffer in memory.
  auto digest = sha256_file(dir_ / "f");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // A file that cannot be opened is an Io error, not a digest.
  auto missing = sha256_file(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace brivane
