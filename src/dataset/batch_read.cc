#include "dataset/batch_read.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "cache/format.h"
#include "cache/lz4_payload.h"
#include "cache/read_sample.h"
#include "cache/shard_record.h"
#include "dataset/prefetch_pipeline.h"

namespace brivane {
namespace {

// A record's head is read first when its payload goes straight into the batch.
constexpr std::size_t kHeadBytes = 4096;
// Scratch memory kept by a worker between batches.
constexpr std::size_t kScratchKeepLimit = 8u << 20;

// Every byte a batch takes from a shard file is read here, with the shard
// held by its supply (a cache on object storage) for the read.
Status read_shard_bytes(const OpenedCache& cache, std::uint64_t shard_id, std::uint64_t offset, std::uint8_t* out,
                        std::size_t n, ShardReaderCache& readers) {
  ShardUse use;
  BRV_TRY(use.take(cache.supply.get(), shard_id));
  return readers.read_exact(cache.shard_files[shard_id], offset, out, n);
}

std::vector<std::uint8_t>& scratch() {
  thread_local std::vector<std::uint8_t> bytes;
  return bytes;
}

Result<std::uint8_t*> scratch_of(std::size_t n) {
  std::vector<std::uint8_t>& bytes = scratch();
  try {
    if (bytes.size() < n) bytes.resize(n);
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory("out of memory allocating " + std::to_string(n) + " bytes for records");
  }
  return bytes.data();
}

void trim_scratch() {
  std::vector<std::uint8_t>& bytes = scratch();
  if (bytes.size() > kScratchKeepLimit) std::vector<std::uint8_t>().swap(bytes);
}

bool compressed(const OpenedCache& cache, const IndexRow& row) {
  return cache.manifest.shards[row.shard_id].compression.algo == CompressionAlgo::Lz4;
}

bool valid_row(const OpenedCache& cache, std::uint64_t sample_id) {
  if (sample_id >= cache.index.size()) return false;
  const std::uint64_t shard = cache.index[sample_id].shard_id;
  return shard < cache.manifest.shards.size() && shard < cache.shard_files.size();
}

// One record held in memory: its framing checked, its payload copied (or
// decoded) into the batch. The metadata comes from the stored table.
Status append_record(const OpenedCache& cache, std::uint64_t cache_id, std::uint64_t sample_id,
                     const std::uint8_t* record, BatchColumns& out) {
  const IndexRow& row = cache.index[sample_id];
  BRV_ASSIGN_OR_RETURN(RecordParts parts, split_record(record, static_cast<std::size_t>(row.length)));
  const std::uint8_t* payload = record + parts.payload_offset;
  if (compressed(cache, row)) {
    BRV_ASSIGN_OR_RETURN(std::size_t capacity,
                         lz4_decoded_capacity(payload, parts.payload_size,
                                              cache.manifest.shards[row.shard_id].uncompressed_byte_len));
    BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(capacity));
    BRV_ASSIGN_OR_RETURN(std::size_t n, decode_lz4_payload_into(payload, parts.payload_size, space, capacity));
    return out.add_row(cache_id, sample_id, n);
  }
  BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(parts.payload_size));
  if (parts.payload_size != 0) std::memcpy(space, payload, parts.payload_size);
  return out.add_row(cache_id, sample_id, parts.payload_size);
}

// A large uncompressed record: its head (the header), then the payload read
// straight into the batch, so its bytes are copied once.
Status append_large_record(const OpenedCache& cache, std::uint64_t cache_id, std::uint64_t sample_id,
                           BatchColumns& out, ShardReaderCache& readers) {
  const IndexRow& row = cache.index[sample_id];
  const auto length = static_cast<std::size_t>(row.length);
  std::size_t head = std::min(length, kHeadBytes);
  BRV_ASSIGN_OR_RETURN(std::uint8_t * bytes, scratch_of(head));
  BRV_TRY(read_shard_bytes(cache, row.shard_id, row.offset, bytes, head, readers));
  if (head < kRecordHeaderSize) return ModuleError::invalid_cache("invalid binary record");
  const std::uint64_t metadata_length = load_record_header(bytes);
  if (metadata_length > length - kRecordHeaderSize) return ModuleError::invalid_cache("invalid binary record");
  const std::size_t payload_at = kRecordHeaderSize + static_cast<std::size_t>(metadata_length);
  // The metadata itself is not needed: the batch takes it from the stored table.
  if (payload_at > head) head = payload_at;
  const std::size_t payload_size = length - payload_at;
  const std::size_t have = head > payload_at ? head - payload_at : 0;
  BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(payload_size));
  if (have != 0) std::memcpy(space, bytes + payload_at, have);
  if (payload_size > have) {
    BRV_TRY(read_shard_bytes(cache, row.shard_id, row.offset + head, space + have, payload_size - have, readers));
  }
  return out.add_row(cache_id, sample_id, payload_size);
}

// The samples first .. first + count - 1 of one cache.
Status append_samples(const OpenedCache& cache, std::uint64_t cache_id, std::uint64_t first, std::size_t count,
                      BatchColumns& out, ShardReaderCache& readers) {
  std::size_t k = 0;
  while (k < count) {
    const std::uint64_t id = first + k;
    if (cache.validate) {
      // Validating reads compare with metadata.arrow, which read_sample does.
      BRV_ASSIGN_OR_RETURN(SampleData sample, read_sample(cache, id, readers));
      BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(sample.data_size));
      if (sample.data_size != 0) std::memcpy(space, sample.data().data(), sample.data_size);
      BRV_TRY(out.add_row(cache_id, id, sample.data_size));
      ++k;
      continue;
    }
    const std::size_t run = record_run_length(cache, id, count - k);
    if (run >= 1) {
      const IndexRow& head = cache.index[id];
      const IndexRow& last = cache.index[id + run - 1];
      const auto bytes = static_cast<std::size_t>(last.offset + last.length - head.offset);
      BRV_ASSIGN_OR_RETURN(std::uint8_t * records, scratch_of(bytes));
      BRV_TRY(read_shard_bytes(cache, head.shard_id, head.offset, records, bytes, readers));
      for (std::size_t r = 0; r < run; ++r) {
        BRV_TRY(append_record(cache, cache_id, id + r, records + (cache.index[id + r].offset - head.offset), out));
      }
      k += run;
      continue;
    }
    if (!valid_row(cache, id)) return ModuleError::invalid_cache("sample index is out of range");
    const IndexRow& row = cache.index[id];
    if (compressed(cache, row)) {
      BRV_ASSIGN_OR_RETURN(std::uint8_t * record, scratch_of(static_cast<std::size_t>(row.length)));
      BRV_TRY(read_shard_bytes(cache, row.shard_id, row.offset, record, static_cast<std::size_t>(row.length), readers));
      BRV_TRY(append_record(cache, cache_id, id, record, out));
    } else {
      BRV_TRY(append_large_record(cache, cache_id, id, out, readers));
    }
    ++k;
  }
  return ok_status();
}

// The error per-sample reading reports for the first of the samples that
// fails; `fallback` should they all read (a failure of the batch itself).
ModuleError first_failure(const OpenedCache& cache, std::uint64_t first, std::size_t count, ShardReaderCache& readers,
                          ModuleError fallback) {
  for (std::size_t k = 0; k < count; ++k) {
    Result<SampleData> sample = read_sample(cache, first + k, readers);
    if (!sample.ok()) return std::move(sample).error();
  }
  return fallback;
}

}  // namespace

Status read_batch_rows(const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                       std::span<const std::uint64_t> cache_offsets, std::span<const std::uint64_t> physical,
                       BatchColumns& out, ShardReaderCache& readers) {
  std::size_t i = 0;
  Status status = ok_status();
  while (i < physical.size()) {
    BRV_ASSIGN_OR_RETURN(SampleLocation at, locate_sample(cache_offsets, caches, physical[i]));
    const OpenedCache& cache = *caches[at.cache_id];
    std::size_t run = 1;
    while (i + run < physical.size() && physical[i + run] == physical[i] + run &&
           at.sample_id + run < cache.sample_count()) {
      ++run;
    }
    status = append_samples(cache, at.cache_id, at.sample_id, run, out, readers);
    if (!status.ok()) {
      status = first_failure(cache, at.sample_id, run, readers, std::move(status).error());
      break;
    }
    i += run;
  }
  trim_scratch();
  return status;
}

std::uint64_t record_bytes(const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                           std::span<const std::uint64_t> cache_offsets, std::span<const std::uint64_t> physical) {
  std::uint64_t bytes = 0;
  for (std::uint64_t p : physical) {
    Result<SampleLocation> at = locate_sample(cache_offsets, caches, p);
    if (!at.ok()) continue;
    const OpenedCache& cache = *caches[at->cache_id];
    if (at->sample_id < cache.index.size()) bytes += cache.index[at->sample_id].length;
  }
  return bytes;
}

}  // namespace brivane
