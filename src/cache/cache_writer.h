// The writer of one cache directory: samples appended in source order become
// shard records, index rows and metadata rows; finish() writes the table, the
// index and the manifest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/format.h"
#include "cache/manifest.h"
#include "cache/metadata_value.h"
#include "cache/payload_encoding.h"
#include "cache/sample_bytes.h"
#include "cache/shard_output.h"
#include "cache/shard_writer.h"
#include "runtime/error.h"

namespace brivane {

// What one append did, for progress and profiling (steady clock). A span is
// the work its step cost, wherever that work ran: compression done ahead on
// a worker counts in `compression`, shard writing and hashing on a worker in
// `disk_write`. The writing thread's waits for those workers count in none.
struct AppendResult {
  std::uint64_t data_length = 0;    // sample data before compression
  std::uint64_t record_length = 0;  // bytes written to the shard
  std::chrono::nanoseconds metadata_validate{0};
  std::chrono::nanoseconds compression{0};
  std::chrono::nanoseconds record_encode{0};
  std::chrono::nanoseconds disk_write{0};
};

struct FinishedCache {
  Manifest manifest;  // exactly what manifest.json holds
  std::chrono::nanoseconds shard_flush{0};
  std::chrono::nanoseconds finish_metadata{0};
  std::chrono::nanoseconds finish_index{0};
  std::chrono::nanoseconds finish_manifest{0};
  // Shard writing and hashing done after the last append had reported:
  // disk_write work that belongs to no single append.
  std::chrono::nanoseconds late_disk_write{0};
};

class CacheWriter {
 public:
  // Refuses an existing `dir` (InvalidArgument "cache path already exists: {path}")
  // before creating anything, then creates dir/shards with its parents and
  // opens shard 0. With a `pool` the shard bytes are written and hashed on
  // its workers (ShardOutput), and `wait_check` runs while the calling
  // thread waits for them; without one everything happens on the calling
  // thread.
  static Result<CacheWriter> create(const std::filesystem::path& dir, std::string source_name,
                                    std::uint64_t max_shard_bytes, ShardCompression compression,
                                    std::shared_ptr<WorkerPool> pool = nullptr,
                                    ShardOutput::WaitCheck wait_check = {});

  // Types the metadata (the first sample fixes the schema), encodes the
  // record's head (length and metadata) in one reused buffer, rolls over to a
  // new shard when the record would push a non-empty shard past
  // max_shard_bytes, and writes it. The data (or, with lz4, the payload made
  // ahead as `encoding` says) becomes the record's payload as it is, and is
  // freed once written and hashed. A shard write that failed is reported by
  // a later append (or by finish): before any failure of its own, append
  // waits for the writes of earlier records and reports theirs first. After
  // a failure the writer must not be used again.
  Result<AppendResult> append(SampleBytes&& data, const PayloadEncoding& encoding, const SampleMetadata& metadata);
  // The same with a copy of the data.
  Result<AppendResult> append(const std::uint8_t* data, std::size_t n, const SampleMetadata& metadata);
  Result<AppendResult> append(std::vector<std::uint8_t>&& data, const SampleMetadata& metadata);

  // Closes the last shard (its writes finished first, so a shard that
  // failed to write is reported before anything else), then writes
  // metadata.arrow, index.bin and manifest.json in that order, hashing the
  // first two from disk; the shard digests are waited for just before the
  // manifest. Fails with
  // InvalidArgument "cache source yielded no samples" when nothing was appended.
  Result<FinishedCache> finish() &&;

  // Waits for the shard writes handed over so far and returns the failure
  // of one, if any: a failure met afterwards (the source's own) is reported
  // only when no earlier write failed.
  std::optional<ModuleError> earlier_write_failure();

  // Whether append measures its stages (AppendResult's durations); on by
  // default. Off, the durations are zero and the clock is never read.
  void time_stages(bool on) { time_stages_ = on; }

  const std::filesystem::path& dir() const { return dir_; }
  const MetadataSchema& schema() const { return schema_; }
  std::uint64_t sample_count() const { return index_.size(); }

 private:
  CacheWriter(std::filesystem::path dir, std::string source_name, std::uint64_t max_shard_bytes,
              ShardCompression compression, std::unique_ptr<ShardOutput> output, ShardWriter shard);

  Result<AppendResult> append_record(SampleBytes&& data, const PayloadEncoding& encoding,
                                     const SampleMetadata& metadata);
  // `failure`, unless a write of an earlier record failed: that one.
  ModuleError after_earlier_writes(ModuleError failure);

  // Room for a record of up to `n` bytes, reusing the buffer of earlier records.
  Result<std::uint8_t*> record_space(std::size_t n);
  Status roll_over_if_full(std::uint64_t record_length);
  std::chrono::steady_clock::time_point stage_clock() const {
    return time_stages_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  }

  std::filesystem::path dir_;
  std::string source_name_;
  std::uint64_t max_shard_bytes_;
  ShardCompression compression_;
  MetadataSchema schema_;
  bool schema_fixed_ = false;
  std::vector<MetadataRow> rows_;
  std::vector<IndexRow> index_;
  std::vector<ShardManifest> finished_shards_;
  std::unique_ptr<ShardOutput> output_;  // outlives the shard writers that feed it
  ShardWriter current_;
  std::unique_ptr<std::uint8_t[]> record_;
  std::size_t record_capacity_ = 0;
  bool time_stages_ = true;
};

}  // namespace brivane
