/*
 * Tests the splitting of paths into POSIX-style components, the rule that a source name must be
 * exactly one plain segment, and DestinationSet's duplicate detection. Two base/name pairs are
 * duplicates when they split into the same components, but the error text shows the path as the
 * caller spelled it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "writer/destination/destination_check.h"
#include "writer/source_name.h"

namespace brivane {
namespace {

// Writes each component in brackets, e.g. "/a" becomes "[/][a]". An empty path gives an empty
// string.
std::string describe(std::string_view path) {
  std::string out;
  for (const PathComponent& part : path_components(path)) {
    switch (part.kind) {
      case PathComponentKind::Root: out += "[/]"; break;
      case PathComponentKind::CurDir: out += "[.]"; break;
      case PathComponentKind::ParentDir: out += "[..]"; break;
      case PathComponentKind::Normal: out += "[" + std::string(part.text) + "]"; break;
    }
  }
  return out;
}

TEST(WriterSourceName, SplitsLikePosixPaths) {
  // Repeated and trailing slashes are dropped, and "." is dropped except at the very start. ".."
  // is kept, and "..." and ".a" are ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "[a]"},
      {"a/", "[a]"},
      {"a//", "[a]"},
      {"a/.", "[a]"},
      {"a/./b", "[a][b]"},
      {"./a", "[.][a]"},
      {".", "[.]"},
      {"..", "[..]"},
      {"a/../b", "[a][..][b]"},
      {"/a", "[/][a]"},
      {"//a//b/", "[/][a][b]"},
      {"/./a", "[/][a]"},
      {"...", "[...]"},
      {".a", "[.a]"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(describe(path), expected) << path;
}

TEST(WriterSourceName, AcceptsOnlyOnePlainSegment) {
  // "a/" and "a/." still split into the single component [a], so they are accepted. A lone
  // non-UTF-8 byte is accepted too.
  for (std::string name : {"a", "a/", "a//", "a/.", "tmp", ".hidden", "a b", "\xff"}) {
    EXPECT_TRUE(check_source_name(name).ok()) << name;
  }
  // An empty name gets its own message, separate from the plain-segment one.
  Status empty = check_source_name("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(empty.error().text(), "CacheSource.name must not be empty");
  using namespace std::string_literals;
  // The s suffix builds std::strings that keep embedded NUL bytes; a plain C string would end at
  // the first \0.
  for (std::string name : {"a/b"s, "/a"s, "/"s, "."s, ".."s, "./a"s, "../a"s, "a/.."s, "./"s, "a\0b"s, "a\0"s, "\0"s}) {
    Status refused = check_source_name(name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().text(), "CacheSource.name must be a plain path segment") << name;
  }
}

TEST(WriterDestinationSet, EqualComponentsAreDuplicates) {
  DestinationSet seen;
  ASSERT_TRUE(seen.add("base", "a").ok());
  // Case is not folded, so "A" does not clash with "a".
  ASSERT_TRUE(seen.add("base", "A").ok());  // bytes compared exactly
  ASSERT_TRUE(seen.add("base", "b").ok());
  Status repeat = seen.add("base", "a/");
  ASSERT_FALSE(repeat.ok());
  EXPECT_EQ(repeat.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(repeat.error().text(), "duplicate generated cache path: base/a/");
  // "base//" + "b/." splits to [base][b], the same as the earlier base/b.
  EXPECT_EQ(seen.add("base//", "b/.").error().text(), "duplicate generated cache path: base//b/.");
}

TEST(WriterDestinationSet, EmptyBaseUsesTheNameItself) {
  DestinationSet seen;
  ASSERT_TRUE(seen.add("", "a").ok());
  // "./a" starts with a current-directory component, so it differs from "a".
  EXPECT_TRUE(seen.add(".", "a").ok());
  EXPECT_EQ(seen.add("", "a/").error().text(), "duplicate generated cache path: a/");
}

}  // namespace
}  // namespace brivane
