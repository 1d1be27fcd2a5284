/*
 * Tests the lz4 payload format: a four-byte little-endian data length followed by an LZ4 block,
 * appended to whatever the output string already holds. append_lz4_payload and decode_lz4_payload
 * must round-trip all data, empty data included, and stay within lz4_max_payload_size. The decoder
 * treats the prefix as an upper bound: shorter output is accepted, and lz4_decoded_capacity keeps
 * an inflated prefix from driving allocation. Malformed blocks fail as InvalidCache with a fixed
 * message start. Data beyond kLz4MaxDataSize is refused as InvalidArgument with the output left
 * unchanged. encode_payloads_ahead makes the payloads of many samples into one shared buffer,
 * marking each wanted one done.
 */
#include "cache/lz4_payload.h"
#include "cache/payload_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brivane {
namespace {

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reads the first four bytes as a little-endian uint32. The payload must be at least four bytes
// long.
std::uint32_t prefix_of(const std::string& payload) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[i])) << (8 * i);
  return v;
}

Result<std::vector<std::uint8_t>> decode(const std::string& payload) {
  return decode_lz4_payload(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}

void expect_decode_failure(const std::string& payload) {
  auto decoded = decode(payload);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidCache);
  // rfind with position 0 only matches at the start, so this checks the message begins with the
  // fixed text; the decoder's detail follows it.
  EXPECT_EQ(decoded.error().payload().rfind("failed to decompress lz4 payload: ", 0), 0u) << decoded.error().payload();
}

// The fixed seed gives the same bytes on every run. Random bytes barely compress, which puts the
// result close to lz4_max_payload_size.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(Lz4Payload, RoundTripsAndPrefixesTheDataLength) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      as_bytes("x"),
      as_bytes(std::string(100000, 'a')),
      as_bytes("abcabcabcabcabcabcabcabcabcabcabcabcabcabc the quick brown fox"),
      random_bytes(70000, 7),
  };
  for (const auto& data : cases) {
    // The payload must be appended after "head", and the first four bytes must stay untouched.
    std::string payload = "head";  // appends after what is there
    ASSERT_TRUE(append_lz4_payload(payload, data.data(), data.size()).ok());
    ASSERT_EQ(payload.substr(0, 4), "head");
    const std::string own = payload.substr(4);
    EXPECT_EQ(prefix_of(own), data.size());
    // lz4_max_payload_size bounds the whole payload, prefix included, for a given data size.
    EXPECT_LE(own.size(), lz4_max_payload_size(data.size()));
    auto decoded = decode(own);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Lz4Payload, EmptyDataIsPrefixZeroAndAValidEmptyBlock) {
  std::string payload;
  ASSERT_TRUE(append_lz4_payload(payload, nullptr, 0).ok());
  // Even empty data yields block bytes after the zero prefix, and they must decode to nothing.
  ASSERT_GT(payload.size(), 4u);
  EXPECT_EQ(prefix_of(payload), 0u);
  auto decoded = decode(payload);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_TRUE(decoded->empty());
}

TEST(Lz4Payload, PrefixOnlyPayloadIsEmptyData) {
  // With no block bytes after the prefix, both a zero and a nonzero prefix decode to empty data,
  // so the prefix is not required to equal the output length.
  for (const std::string& payload : {std::string(4, '\0'), std::string("\x09\0\0\0", 4)}) {
    auto decoded = decode(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_TRUE(decoded->empty());
  }
}

TEST(Lz4Payload, DecodesABlockMadeByHand) {
  // One literal-only sequence, then a literal and a 17-byte overlapping match
  // ending in the five trailing literals the format asks for.
  const std::string literals("\x05\0\0\0\x50hello", 10);
  auto decoded = decode(literals);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, as_bytes("hello"));

  const std::string matched("\x17\0\0\0\x1d" "a\x01\0" "\x50" "bcdef", 14);
  decoded = decode(matched);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, as_bytes(std::string(18, 'a') + "bcdef"));
}

TEST(Lz4Payload, ShorterOutputThanPrefixIsAccepted) {
  const auto data = as_bytes(std::string(300, 'q'));
  std::string payload;
  ASSERT_TRUE(append_lz4_payload(payload, data.data(), data.size()).ok());
  // Sets every prefix byte to 0xff, claiming a length of about 4 GiB.
  payload[0] = '\xff';
  payload[1] = '\xff';
  payload[2] = '\xff';
  payload[3] = '\xff';
  // A lying prefix must not make the decoder reserve gigabytes.
  auto capacity = lz4_decoded_capacity(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  ASSERT_TRUE(capacity.ok());
  // However large the prefix, the capacity must stay within 255 times the block bytes after the
  // prefix.
  EXPECT_LE(*capacity, (payload.size() - 4) * 255);
  auto decoded = decode(payload);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  // The real 300 bytes still come back, so an oversized prefix is no error.
  EXPECT_EQ(*decoded, data);
}

TEST(Lz4Payload, MalformedPayloadsFailAsInvalidCache) {
  const auto data = as_bytes(std::string(300, 'q') + "tail of literals");
  std::string good;
  ASSERT_TRUE(append_lz4_payload(good, data.data(), data.size()).ok());

  std::string short_bound = good;
  // The data is 316 bytes (300 plus the 16-byte tail), under 65536, so only the low two bytes
  // change. The prefix becomes 315, one less than the real output.
  short_bound[0] = static_cast<char>(data.size() - 1);
  short_bound[1] = static_cast<char>((data.size() - 1) >> 8);

  const std::vector<std::string> cases = {
      std::string(),                                  // no prefix at all
      std::string("\x01\0\0", 3),                     // three bytes
      std::string("\x0a\0\0\0\xf0", 5),               // literal length continues past the end
      std::string("\x0a\0\0\0\x50" "ab", 7),          // literal run overruns the input
      std::string("\x0a\0\0\0\x14" "a\0\0", 8),       // match offset 0
      std::string("\x0a\0\0\0\x14" "a\x09\0", 8),     // match offset beyond the output
      good.substr(0, good.size() - 3),                // block ends inside a sequence
      short_bound,                                    // output would exceed the prefix
  };
  for (const auto& payload : cases) {
    // Payload bytes are not printable, so the trace labels a failure by payload size.
    SCOPED_TRACE(payload.size());
    expect_decode_failure(payload);
  }
}

TEST(Lz4Payload, DataBeyondTheBlockLimitIsRefusedUntouched) {
  std::string out = "keep";
  // A single byte, passed with a far larger size: the check must refuse on the size before reading
  // anything.
  static const std::uint8_t byte = 0;
  // The size alone decides; the data is never read.
  auto status = append_lz4_payload(out, &byte, kLz4MaxDataSize + 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(status.error().payload(), "lz4 payload too large: 2113929217 bytes (limit 2113929216)");
  // A refusal appends nothing, so the output keeps its earlier contents.
  EXPECT_EQ(out, "keep");
}

// Payloads made ahead for many samples share one buffer; each is the payload
// its sample's append would have made, and unwanted or done ones are left alone.
TEST(Lz4Payload, PayloadsMadeAheadTogetherAreEachSamplesOwn) {
  // Sample 1 is not wanted, sample 2 is empty, and sample 4 is marked done beforehand.
  const std::vector<std::string> data = {std::string(1000, 'a'), "not wanted", "", "xyz", "done already"};
  std::vector<SampleBytes> bytes;
  std::vector<PayloadEncoding> encodings(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // SampleBytes(size) allocates the bytes, and writable() gives the pointer they are copied
    // into.
    bytes.emplace_back(data[i].size());
    std::copy(data[i].begin(), data[i].end(), bytes.back().writable());
    encodings[i].lz4_wanted = i != 1;
  }
  encodings[4].lz4_done = true;
  std::vector<const SampleBytes*> byte_ptrs;
  std::vector<PayloadEncoding*> encoding_ptrs;
  for (std::size_t i = 0; i < data.size(); ++i) {
    byte_ptrs.push_back(&bytes[i]);
    encoding_ptrs.push_back(&encodings[i]);
  }
  // The returned buffer holds the made payloads that the `made` pointers point into, so it stays
  // alive while they are read.
  auto buffer = encode_payloads_ahead(byte_ptrs.data(), encoding_ptrs.data(), data.size());
  ASSERT_NE(buffer, nullptr);
  // Only the wanted, not-yet-done samples get payloads: 0, the empty 2, and 3.
  for (std::size_t i : {0u, 2u, 3u}) {
    const PayloadEncoding& e = encodings[i];
    ASSERT_TRUE(e.lz4_done && e.made != nullptr) << i;
    EXPECT_EQ(e.data_length, data[i].size());
    std::string own;
    ASSERT_TRUE(append_lz4_payload(own, bytes[i].data(), bytes[i].size()).ok());
    // Each made payload must equal, byte for byte, what append_lz4_payload gives for that sample
    // alone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.made), e.made_length), own) << i;
  }
  EXPECT_FALSE(encodings[1].lz4_done);
  EXPECT_EQ(encodings[1].made, nullptr);
  EXPECT_EQ(encodings[4].made, nullptr);
  // Sample 1 takes no room, so sample 2's payload starts right where sample 0's ends.
  EXPECT_EQ(encodings[0].made + encodings[0].made_length, encodings[2].made);  // back to back
}

}  // namespace
}  // namespace brivane
