// The shard file being filled: records gathered in 1 MiB blocks, each block
// and each large payload written out from where it is, and every byte handed
// on in file order to the cache's shard digests, so shards are never read
// back to hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "cache/format.h"
#include "cache/file_io.h"
#include "cache/manifest.h"
#include "cache/sample_bytes.h"
#include "cache/shard_digests.h"
#include "runtime/error.h"

namespace brivane {

// Payloads of this size or more go to the file and to the digests from
// where they are; smaller ones are copied into the current block.
inline constexpr std::size_t kDirectPayloadSize = 64 * 1024;

class ShardWriter {
 public:
  // Creates (or truncates) dir/shards/<name>, mode 0o666; failure is Io.
  // `digests` receives the shard's bytes and must outlive the writer.
  static Result<ShardWriter> open(const std::filesystem::path& dir, std::uint64_t number, ShardDigests& digests);

  // Appends one record, the bytes of `head` followed by `payload`, holding
  // `data_length` bytes of sample data before compression. Counts are
  // checked before anything is written.
  Status write(std::span<const std::uint8_t> head, SampleBytes&& payload, std::uint64_t data_length);
  // The same with a payload the writer does not own, copied in.
  Status write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload,
               std::uint64_t data_length);

  // Writes out the last block, closes the file and ends the shard in the
  // digests. The manifest's sha256 is left empty: the digest is known once
  // the digests are finished.
  Result<ShardManifest> finish(const ShardCompression& compression) &&;

  std::uint64_t number() const { return number_; }
  const std::string& name() const { return name_; }
  std::uint64_t byte_count() const { return byte_count_; }
  std::uint64_t data_byte_count() const { return data_byte_count_; }

 private:
  ShardWriter(std::string name, BufferedFileWriter file, std::uint64_t number, ShardDigests& digests)
      : name_(std::move(name)), file_(std::move(file)), number_(number), digests_(&digests) {}

  // Refuses a record that would overflow the shard's counts.
  Status check_counts(std::uint64_t head_size, std::uint64_t payload_size, std::uint64_t data_length) const;
  Status copy_in(const std::uint8_t* data, std::size_t n);
  // Writes the filled part of the block and hands it on.
  Status flush_block();

  std::string name_;
  BufferedFileWriter file_;  // unbuffered: the blocks are the buffer
  std::uint64_t number_;
  ShardDigests* digests_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t used_ = 0;
  std::uint64_t byte_count_ = 0;
  std::uint64_t data_byte_count_ = 0;
};

}  // namespace brivane
