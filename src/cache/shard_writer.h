// The shard file being filled: records gathered in 1 MiB blocks, each block
// and each large payload handed on from where it is, in file order, to the
// cache's shard output, which writes and hashes them (shards are never read
// back to hash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cache/format.h"
#include "cache/file_io.h"
#include "cache/manifest.h"
#include "cache/sample_bytes.h"
#include "cache/shard_output.h"
#include "runtime/error.h"

namespace brivane {

// Payloads of this size or more are handed on from where they are; smaller
// ones are copied into the current block.
inline constexpr std::size_t kDirectPayloadSize = 64 * 1024;

class ShardWriter {
 public:
  // Creates (or truncates) dir/shards/<name>, mode 0o666; failure is Io.
  // `output` receives the file with the shard's first bytes (or at its
  // finish) and must outlive the writer.
  static Result<ShardWriter> open(const std::filesystem::path& dir, std::uint64_t number, ShardOutput& output);

  // Appends one record, the bytes of `head` followed by `payload`, holding
  // `data_length` bytes of sample data before compression. Counts are
  // checked before anything is written.
  Status write(std::span<const std::uint8_t> head, SampleBytes&& payload, std::uint64_t data_length);
  // The same with a payload the writer does not own, copied in.
  Status write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload,
               std::uint64_t data_length);

  // Hands on the last block and ends the shard in the output (which closes
  // the file). The manifest's sha256 is left empty: the digest is known once
  // the output is finished.
  Result<ShardManifest> finish(const ShardCompression& compression) &&;

  std::uint64_t number() const { return number_; }
  const std::string& name() const { return name_; }
  std::uint64_t byte_count() const { return byte_count_; }
  std::uint64_t data_byte_count() const { return data_byte_count_; }

 private:
  ShardWriter(std::string name, BufferedFileWriter file, std::uint64_t number, ShardOutput& output)
      : name_(std::move(name)), file_(std::move(file)), number_(number), output_(&output) {}

  // Refuses a record that would overflow the shard's counts.
  Status check_counts(std::uint64_t head_size, std::uint64_t payload_size, std::uint64_t data_length) const;
  Status copy_in(const std::uint8_t* data, std::size_t n);
  // Hands on the filled part of the block.
  Status flush_block();
  // Gives the output the file, before the shard's first bytes.
  Status begin();

  std::string name_;
  std::optional<BufferedFileWriter> file_;  // unbuffered (the blocks are the buffer); until handed on
  std::uint64_t number_;
  ShardOutput* output_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t used_ = 0;
  std::uint64_t byte_count_ = 0;
  std::uint64_t data_byte_count_ = 0;
};

}  // namespace brivane
