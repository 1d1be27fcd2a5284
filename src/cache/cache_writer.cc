#include "cache/cache_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "cache/format.h"
#include "cache/embedded_metadata.h"
#include "cache/file_io.h"
#include "cache/lz4_payload.h"
#include "cache/metadata_schema.h"
#include "cache/metadata_table.h"
#include "cache/sha256.h"

namespace brivane {
namespace {

using Clock = std::chrono::steady_clock;

// A buffer grown for one huge record is given back once records are much smaller.
constexpr std::size_t kKeptRecordBuffer = 64 * 1024 * 1024;

std::chrono::nanoseconds since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

Status write_index_file(const std::filesystem::path& path, const std::vector<IndexRow>& index) {
  BRV_ASSIGN_OR_RETURN(BufferedFileWriter file, BufferedFileWriter::create(path));
  std::uint8_t row_bytes[kIndexRowSize];
  for (const IndexRow& row : index) {
    encode_index_row(row, row_bytes);
    BRV_TRY(file.write(row_bytes, kIndexRowSize));
  }
  return file.close();
}

}  // namespace

CacheWriter::CacheWriter(std::filesystem::path dir, std::string source_name, std::uint64_t max_shard_bytes,
                         ShardCompression compression, std::unique_ptr<ShardOutput> output, ShardWriter shard)
    : dir_(std::move(dir)),
      source_name_(std::move(source_name)),
      max_shard_bytes_(max_shard_bytes),
      compression_(compression),
      output_(std::move(output)),
      current_(std::move(shard)) {}

Result<CacheWriter> CacheWriter::create(const std::filesystem::path& dir, std::string source_name,
                                        std::uint64_t max_shard_bytes, ShardCompression compression,
                                        std::shared_ptr<WorkerPool> pool, ShardOutput::WaitCheck wait_check) {
  if (path_exists(dir)) return ModuleError::invalid_argument("cache path already exists: " + path_text(dir));
  std::error_code error;
  std::filesystem::create_directories(dir / kShardsDirName, error);  // mode 0777 before the umask
  if (error) return ModuleError::io(os_error_text(error.value()));
  auto output = std::make_unique<ShardOutput>(std::move(pool), std::move(wait_check));
  BRV_ASSIGN_OR_RETURN(ShardWriter shard, ShardWriter::open(dir, 0, *output));
  return CacheWriter(dir, std::move(source_name), max_shard_bytes, compression, std::move(output), std::move(shard));
}

Result<std::uint8_t*> CacheWriter::record_space(std::size_t n) {
  const bool grow = n > record_capacity_;
  const bool shrink = record_capacity_ > kKeptRecordBuffer && n < record_capacity_ / 4;
  if (grow || shrink) {
    // Growing by half at least keeps slowly rising record sizes from reallocating every time.
    std::size_t capacity = n;
    if (grow && record_capacity_ <= std::numeric_limits<std::size_t>::max() / 3) {
      capacity = std::max(n, record_capacity_ + record_capacity_ / 2);
    }
    record_.reset();
    record_capacity_ = 0;
    // Uninitialised on purpose: every byte of a record is written before use.
    record_.reset(new (std::nothrow) std::uint8_t[capacity]);
    if (!record_) {
      return ModuleError::out_of_memory("out of memory allocating " + std::to_string(capacity) +
                                        " bytes for a shard record");
    }
    record_capacity_ = capacity;
  }
  return record_.get();
}

Status CacheWriter::roll_over_if_full(std::uint64_t record_length) {
  const std::uint64_t used = current_.byte_count();
  // A still-empty shard always takes the record, so records are never split.
  if (used == 0 || (used <= max_shard_bytes_ && record_length <= max_shard_bytes_ - used)) return ok_status();
  if (current_.number() == std::numeric_limits<std::uint64_t>::max()) {
    return ModuleError::invalid_argument("shard number overflowed u64");
  }
  BRV_ASSIGN_OR_RETURN(ShardWriter next, ShardWriter::open(dir_, current_.number() + 1, *output_));
  ShardWriter previous = std::exchange(current_, std::move(next));
  BRV_ASSIGN_OR_RETURN(ShardManifest closed, std::move(previous).finish(compression_));
  finished_shards_.push_back(std::move(closed));
  return ok_status();
}

std::optional<ModuleError> CacheWriter::earlier_write_failure() {
  Status settled = output_->settle_writes();
  if (settled.ok()) return std::nullopt;
  return std::move(settled).error();
}

ModuleError CacheWriter::after_earlier_writes(ModuleError failure) {
  // A Python exception raised meanwhile (an interrupt while waiting) is
  // pending in the interpreter: it is the one to report.
  const ErrorKind kind = failure.kind();
  if (kind == ErrorKind::PythonInterrupt || kind == ErrorKind::PythonExit || kind == ErrorKind::PythonError) {
    return failure;
  }
  std::optional<ModuleError> earlier = earlier_write_failure();
  return earlier && earlier->kind() != ErrorKind::WorkerFailed ? std::move(*earlier) : std::move(failure);
}

Result<AppendResult> CacheWriter::append(SampleBytes&& data, const PayloadEncoding& encoding,
                                         const SampleMetadata& metadata) {
  Result<AppendResult> appended = append_record(std::move(data), encoding, metadata);
  if (!appended.ok()) return after_earlier_writes(std::move(appended).error());
  return appended;
}

Result<AppendResult> CacheWriter::append_record(SampleBytes&& data, const PayloadEncoding& encoding,
                                                const SampleMetadata& metadata) {
  // The clock is read as few times as the spans need, and not at all when
  // nobody asked for the stage times: at these rates a clock read costs as
  // much as a small step.
  AppendResult result;
  const bool lz4 = compression_.algo == CompressionAlgo::Lz4;
  const bool encoded_ahead = lz4 && encoding.lz4_done;
  const std::size_t n = encoded_ahead ? encoding.data_length : data.size();
  result.data_length = n;

  const Clock::time_point validate_start = stage_clock();
  BRV_ASSIGN_OR_RETURN(MetadataRow row, type_sample_metadata(schema_, schema_fixed_, metadata));
  const Clock::time_point encode_start = stage_clock();
  result.metadata_validate = since(validate_start, encode_start);

  // Size the record and find room for its head.
  if (row.size() != schema_.size()) {
    return ModuleError::invalid_argument("metadata row length does not match schema");
  }
  if (lz4 && !encoded_ahead) BRV_TRY(check_lz4_data_size(n));
  const std::size_t metadata_length = embedded_metadata_size(schema_, row);
  // A payload made ahead is in the sample's bytes, or elsewhere when marked made.
  const bool made_elsewhere = encoded_ahead && encoding.made != nullptr;
  const std::size_t payload_room = lz4 && !encoded_ahead ? lz4_max_payload_size(n)
                                   : made_elsewhere      ? encoding.made_length
                                                         : data.size();
  const std::size_t before_payload = kRecordHeaderSize + metadata_length;
  if (payload_room > std::numeric_limits<std::size_t>::max() - before_payload) {
    return ModuleError::invalid_argument("record length overflowed usize");
  }
  // The data (or the payload made ahead) is the payload as it is and goes to
  // the shard from where it is: only the head is assembled.
  BRV_ASSIGN_OR_RETURN(std::uint8_t* const record, record_space(before_payload));

  SampleBytes payload;
  Clock::time_point assembly_start = encode_start;
  if (lz4 && !encoded_ahead) {
    const Clock::time_point compression_start = stage_clock();
    result.record_encode = since(encode_start, compression_start);
    std::unique_ptr<std::uint8_t[]> room(new (std::nothrow) std::uint8_t[payload_room]);
    if (!room) {
      return ModuleError::out_of_memory("out of memory allocating " + std::to_string(payload_room) +
                                        " bytes for a shard record");
    }
    BRV_ASSIGN_OR_RETURN(std::size_t payload_length, write_lz4_payload(room.get(), data.data(), n));
    payload = SampleBytes(std::move(room), payload_length);
    data = SampleBytes();
    assembly_start = stage_clock();
    result.compression = since(compression_start, assembly_start);
  } else if (made_elsewhere) {
    data = SampleBytes();  // the data itself is written as its payload only
    result.compression = encoding.compression;
  } else {
    payload = std::move(data);
    if (encoded_ahead) result.compression = encoding.compression;
  }

  store_record_header(record, metadata_length);
  char* const metadata_start = reinterpret_cast<char*>(record + kRecordHeaderSize);
  const char* const metadata_end = write_embedded_metadata(metadata_start, schema_, row);
  if (static_cast<std::size_t>(metadata_end - metadata_start) != metadata_length) {
    return ModuleError::internal_fault("embedded metadata length differs from its computed size");
  }
  const std::size_t record_length = before_payload + (made_elsewhere ? encoding.made_length : payload.size());
  Clock::time_point write_start = stage_clock();
  result.record_encode += since(assembly_start, write_start);

  // A shard change lies outside every timed span.
  const std::uint64_t shard_before = current_.number();
  BRV_TRY(roll_over_if_full(record_length));
  if (current_.number() != shard_before) write_start = stage_clock();

  const std::uint64_t offset = current_.byte_count();
  const std::chrono::nanoseconds waited_before = output_->waited();
  if (made_elsewhere) {
    BRV_TRY(current_.write({record, before_payload}, {encoding.made, encoding.made_length}, n));
  } else {
    BRV_TRY(current_.write({record, before_payload}, std::move(payload), n));
  }
  index_.push_back(IndexRow{current_.number(), offset, record_length});
  rows_.push_back(std::move(row));
  // The writing thread's own part, without its waits for the workers, plus
  // the writing and hashing done meanwhile, wherever it ran.
  // Only read when timing: the workers keep updating that count.
  if (time_stages_) {
    const std::chrono::nanoseconds waits = output_->waited() - waited_before;
    result.disk_write = since(write_start, stage_clock()) - waits + output_->take_work_time();
  }
  result.record_length = record_length;
  return result;
}

Result<AppendResult> CacheWriter::append(const std::uint8_t* data, std::size_t n, const SampleMetadata& metadata) {
  SampleBytes copy(n);
  if (n > 0) std::memcpy(copy.writable(), data, n);
  return append(std::move(copy), PayloadEncoding{}, metadata);
}

Result<AppendResult> CacheWriter::append(std::vector<std::uint8_t>&& data, const SampleMetadata& metadata) {
  const std::vector<std::uint8_t> owned = std::move(data);
  return append(owned.data(), owned.size(), metadata);
}

Result<FinishedCache> CacheWriter::finish() && {
  if (index_.empty()) return ModuleError::invalid_argument("cache source yielded no samples");
  FinishedCache finished;

  const Clock::time_point flush_start = Clock::now();
  const std::chrono::nanoseconds flush_waits_before = output_->waited();
  BRV_ASSIGN_OR_RETURN(ShardManifest last, std::move(current_).finish(compression_));
  finished_shards_.push_back(std::move(last));
  // A shard that failed to write fails the cache before the other files are made.
  BRV_TRY(output_->settle_writes());
  const Clock::time_point metadata_start = Clock::now();
  const std::chrono::nanoseconds flush_waits = output_->waited() - flush_waits_before;

  const std::filesystem::path metadata_path = dir_ / kMetadataFileName;
  BRV_TRY(write_metadata_table(metadata_path, schema_, rows_));
  std::vector<MetadataRow>().swap(rows_);  // written out; not needed any more
  BRV_ASSIGN_OR_RETURN(std::string metadata_sha256, sha256_file(metadata_path));
  const Clock::time_point index_start = Clock::now();

  const std::filesystem::path index_path = dir_ / kIndexFileName;
  BRV_TRY(write_index_file(index_path, index_));
  BRV_ASSIGN_OR_RETURN(std::string index_sha256, sha256_file(index_path));
  const Clock::time_point manifest_start = Clock::now();

  // The shards have been hashing meanwhile; the manifest needs their digests.
  const std::chrono::nanoseconds digest_waits_before = output_->waited();
  BRV_ASSIGN_OR_RETURN(std::vector<std::string> shard_digests, output_->finish());
  const std::chrono::nanoseconds digest_waits = output_->waited() - digest_waits_before;
  if (shard_digests.size() != finished_shards_.size()) {
    return ModuleError::internal_fault("shard digests do not match the shards written");
  }
  for (std::size_t i = 0; i < shard_digests.size(); ++i) finished_shards_[i].sha256 = std::move(shard_digests[i]);

  Manifest& manifest = finished.manifest;
  manifest.format_version = kFormatVersion;
  manifest.source_name = std::move(source_name_);
  manifest.sample_count = index_.size();
  manifest.metadata_schema = std::move(schema_);
  manifest.metadata_sha256 = std::move(metadata_sha256);
  manifest.index_sha256 = std::move(index_sha256);
  manifest.shards = std::move(finished_shards_);
  BRV_TRY(write_manifest_file(dir_ / kManifestFileName, manifest));
  const Clock::time_point manifest_end = Clock::now();

  finished.shard_flush = since(flush_start, metadata_start) - flush_waits;
  finished.finish_metadata = since(metadata_start, index_start);
  finished.finish_index = since(index_start, manifest_start);
  finished.finish_manifest = since(manifest_start, manifest_end) - digest_waits;
  finished.late_disk_write = output_->take_work_time();
  return finished;
}

}  // namespace brivane
