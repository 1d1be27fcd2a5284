/*
 * Builds one shard file without buffering in the file writer. Record bytes are copied into blocks
 * drawn from the ShardOutput, and each filled or flushed block, or a large payload as a whole,
 * goes to the output in the order the bytes belong in the file. The file itself reaches the output
 * through begin() just before the first bytes, so add and add_block never run before begin_shard.
 * check_counts runs before any bytes move, and byte_count_ and data_byte_count_ grow only once a
 * record's bytes have all been handed on.
 */
#include "cache/shard_writer.h"

#include "cache/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace brivane {
namespace {

// A block handed on while this little of it is filled (a record's head
// before a large payload) goes as a copy, and the block is kept.
constexpr std::size_t kCopiedFlushSize = 64 * 1024;

}  // namespace

Result<ShardWriter> ShardWriter::open(const std::filesystem::path& dir, std::uint64_t number,
                                      ShardOutput& output) {
  std::string name = shard_file_name(number);
  // A buffer of one byte: every write goes straight to the file.
  BRV_ASSIGN_OR_RETURN(BufferedFileWriter file, BufferedFileWriter::create(dir / kShardsDirName / name, 1));
  return ShardWriter(std::move(name), std::move(file), number, output);
}

Status ShardWriter::begin() {
  // After the first call file_ is empty, so later calls do nothing and begin_shard runs once per
  // shard.
  if (!file_) return ok_status();
  BufferedFileWriter file = std::move(*file_);
  file_.reset();
  return output_->begin_shard(std::move(file));
}

Status ShardWriter::check_counts(std::uint64_t head_size, std::uint64_t payload_size,
                                 std::uint64_t data_length) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (data_length > kMax - data_byte_count_) {
    return ModuleError::invalid_argument("shard uncompressed byte length overflowed u64");
  }
  // The second test cannot wrap only because the first already holds head_size to at most kMax -
  // byte_count_. For example, byte_count_ = kMax - 10 with a 4-byte head leaves room for a payload
  // of at most 6.
  if (head_size > kMax - byte_count_ || payload_size > kMax - byte_count_ - head_size) {
    return ModuleError::invalid_argument("shard byte length overflowed u64");
  }
  return ok_status();
}

Status ShardWriter::write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload,
                          std::uint64_t data_length) {
  BRV_TRY(check_counts(head.size(), payload.size(), data_length));
  BRV_TRY(copy_in(head.data(), head.size()));
  BRV_TRY(copy_in(payload.data(), payload.size()));
  byte_count_ += head.size() + payload.size();
  data_byte_count_ += data_length;
  return ok_status();
}

Status ShardWriter::write(std::span<const std::uint8_t> head, SampleBytes&& payload, std::uint64_t data_length) {
  BRV_TRY(check_counts(head.size(), payload.size(), data_length));
  const std::uint64_t length = head.size() + payload.size();
  BRV_TRY(copy_in(head.data(), head.size()));
  // The block's filled part, head included, is flushed first so the output gets the head before
  // the payload. begin() still runs because flush_block skips it when nothing is buffered, as for
  // an empty head opening the shard.
  if (payload.size() >= kDirectPayloadSize) {
    BRV_TRY(flush_block());
    BRV_TRY(begin());
    BRV_TRY(output_->add(std::move(payload)));
  } else {
    BRV_TRY(copy_in(payload.data(), payload.size()));
  }
  byte_count_ += length;
  data_byte_count_ += data_length;
  return ok_status();
}

Status ShardWriter::copy_in(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (!block_) {
      BRV_ASSIGN_OR_RETURN(block_, output_->block());
    }
    // Fills the current block to its end at most and hands it on when full. For example, 100 bytes
    // with 40 free go as 40 now and 60 into the next block.
    const std::size_t take = std::min(n, kShardBlockSize - used_);
    std::memcpy(block_.get() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    if (used_ == kShardBlockSize) BRV_TRY(flush_block());
  }
  return ok_status();
}

Status ShardWriter::flush_block() {
  const std::size_t n = std::exchange(used_, 0);
  if (n == 0) return ok_status();
  BRV_TRY(begin());
  // A mostly empty block is copied out so the block itself stays here for the rest of the shard.
  // used_ is already 0, so writing restarts at the block's start.
  if (n < kCopiedFlushSize) {
    std::unique_ptr<std::uint8_t[]> copied(new (std::nothrow) std::uint8_t[n]);
    if (!copied) {
      return ModuleError::out_of_memory("out of memory allocating " + std::to_string(n) +
                                        " bytes for a shard block");
    }
    std::memcpy(copied.get(), block_.get(), n);
    return output_->add(SampleBytes(std::move(copied), n));
  }
  // The block comes back for reuse through output_->block() once done with.
  return output_->add_block(std::move(block_), n);
}

Result<ShardManifest> ShardWriter::finish(const ShardCompression& compression) && {
  BRV_TRY(flush_block());
  // After the final flush block_ is either the kept, now empty block or null because add_block
  // took it; either way it goes back to the output.
  output_->recycle(std::move(block_));
  BRV_TRY(begin());  // an empty shard's file is still closed by the output
  BRV_TRY(output_->end_shard());
  return ShardManifest{std::move(name_), data_byte_count_, byte_count_, compression, std::string()};
}

}  // namespace brivane
