#include "dataset/batch_read.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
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
// Located samples kept by a worker between batches.
constexpr std::size_t kLocatedKeepLimit = 64u << 10;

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

bool valid_shard(const OpenedCache& cache, const IndexRow& row) {
  return row.shard_id < cache.manifest.shards.size() && row.shard_id < cache.shard_files.size();
}

// One sample of a batch as located before anything is read: its cache, its
// number there and a copy of its index row. Copying the rows first means a
// shuffled batch looks each one up in the (large) index once; looked up again
// between reads, nearly every one missed the TLB after the kernel's copies.
struct Located {
  std::uint64_t cache_id;
  std::uint64_t sample_id;
  IndexRow row;
};

// How many of `rows` (the samples first, first + 1, ... of one cache) make
// one run, as record_run_length measures it; 0 when the first cannot start one.
std::size_t run_length(const OpenedCache& cache, const Located* rows, std::size_t count) {
  return index_run_length(cache, count, [&](std::size_t k) -> const IndexRow& { return rows[k].row; });
}

// One record held in memory: its framing checked, its payload copied (or
// decoded) into the batch. The metadata comes from the stored table.
Status append_record(const OpenedCache& cache, const Located& at, const std::uint8_t* record, BatchColumns& out) {
  const IndexRow& row = at.row;
  BRV_ASSIGN_OR_RETURN(RecordParts parts, split_record(record, static_cast<std::size_t>(row.length)));
  const std::uint8_t* payload = record + parts.payload_offset;
  if (compressed(cache, row)) {
    BRV_ASSIGN_OR_RETURN(std::size_t capacity,
                         lz4_decoded_capacity(payload, parts.payload_size,
                                              cache.manifest.shards[row.shard_id].uncompressed_byte_len));
    BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(capacity));
    BRV_ASSIGN_OR_RETURN(std::size_t n, decode_lz4_payload_into(payload, parts.payload_size, space, capacity));
    return out.add_row(at.cache_id, at.sample_id, n);
  }
  BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(parts.payload_size));
  if (parts.payload_size != 0) std::memcpy(space, payload, parts.payload_size);
  return out.add_row(at.cache_id, at.sample_id, parts.payload_size);
}

// A run of uncompressed records read straight into the batch's values
// buffer, then each payload moved down over the framing before it. The
// payloads so cost one copy out of the kernel plus a move within memory the
// read has just warmed, instead of a second copy out of a scratch buffer
// into cold memory. The move never overtakes the records still to be split:
// every payload lands at or before its own record's start.
Status append_run_in_place(const OpenedCache& cache, const Located* rows, std::size_t run, BatchColumns& out,
                           ShardReaderCache& readers) {
  const IndexRow& head = rows[0].row;
  const IndexRow& last = rows[run - 1].row;
  const auto bytes = static_cast<std::size_t>(last.offset + last.length - head.offset);
  BRV_ASSIGN_OR_RETURN(std::uint8_t * base, out.payload_space(bytes));
  BRV_TRY(read_shard_bytes(cache, head.shard_id, head.offset, base, bytes, readers));
  std::uint8_t* write = base;
  for (std::size_t r = 0; r < run; ++r) {
    const IndexRow& row = rows[r].row;
    const std::uint8_t* record = base + (row.offset - head.offset);
    BRV_ASSIGN_OR_RETURN(RecordParts parts, split_record(record, static_cast<std::size_t>(row.length)));
    if (parts.payload_size != 0) std::memmove(write, record + parts.payload_offset, parts.payload_size);
    BRV_TRY(out.add_row(rows[r].cache_id, rows[r].sample_id, parts.payload_size));
    write += parts.payload_size;
  }
  return ok_status();
}

// A run of lz4 records: read together into scratch memory, then decoded one
// by one into the batch.
Status append_run_decoded(const OpenedCache& cache, const Located* rows, std::size_t run, BatchColumns& out,
                          ShardReaderCache& readers) {
  const IndexRow& head = rows[0].row;
  const IndexRow& last = rows[run - 1].row;
  const auto bytes = static_cast<std::size_t>(last.offset + last.length - head.offset);
  BRV_ASSIGN_OR_RETURN(std::uint8_t * records, scratch_of(bytes));
  BRV_TRY(read_shard_bytes(cache, head.shard_id, head.offset, records, bytes, readers));
  for (std::size_t r = 0; r < run; ++r) {
    BRV_TRY(append_record(cache, rows[r], records + (rows[r].row.offset - head.offset), out));
  }
  return ok_status();
}

// A large uncompressed record: its head (the header), then the payload read
// straight into the batch, so its bytes are copied once.
Status append_large_record(const OpenedCache& cache, const Located& at, BatchColumns& out, ShardReaderCache& readers) {
  const IndexRow& row = at.row;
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
  return out.add_row(at.cache_id, at.sample_id, payload_size);
}

// `rows`: consecutive samples of one cache.
Status append_samples(const OpenedCache& cache, const Located* rows, std::size_t count, BatchColumns& out,
                      ShardReaderCache& readers) {
  std::size_t k = 0;
  while (k < count) {
    const Located& at = rows[k];
    if (cache.validate) {
      // Validating reads compare with metadata.arrow, which read_sample does.
      BRV_ASSIGN_OR_RETURN(SampleData sample, read_sample(cache, at.sample_id, readers));
      BRV_ASSIGN_OR_RETURN(std::uint8_t * space, out.payload_space(sample.data_size));
      if (sample.data_size != 0) std::memcpy(space, sample.data().data(), sample.data_size);
      BRV_TRY(out.add_row(at.cache_id, at.sample_id, sample.data_size));
      ++k;
      continue;
    }
    const std::size_t run = run_length(cache, rows + k, count - k);
    if (run >= 1) {
      if (compressed(cache, at.row)) {
        BRV_TRY(append_run_decoded(cache, rows + k, run, out, readers));
      } else {
        BRV_TRY(append_run_in_place(cache, rows + k, run, out, readers));
      }
      k += run;
      continue;
    }
    if (!valid_shard(cache, at.row)) return ModuleError::invalid_cache("sample index is out of range");
    if (compressed(cache, at.row)) {
      BRV_TRY(append_run_decoded(cache, rows + k, 1, out, readers));
    } else {
      BRV_TRY(append_large_record(cache, at, out, readers));
    }
    ++k;
  }
  return ok_status();
}

// The error per-sample reading reports for the first of the samples that
// fails; `fallback` should they all read (a failure of the batch itself).
ModuleError first_failure(const OpenedCache& cache, const Located* rows, std::size_t count, ShardReaderCache& readers,
                          ModuleError fallback) {
  for (std::size_t k = 0; k < count; ++k) {
    Result<SampleData> sample = read_sample(cache, rows[k].sample_id, readers);
    if (!sample.ok()) return std::move(sample).error();
  }
  return fallback;
}

std::vector<Located>& located_rows() {
  thread_local std::vector<Located> rows;
  return rows;
}

}  // namespace

Status read_batch_rows(const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                       std::span<const std::uint64_t> cache_offsets, std::span<const std::uint64_t> physical,
                       BatchColumns& out, ShardReaderCache& readers) {
  // Locate every sample first. A sample that cannot be located ends the
  // batch there, after the samples before it were read, so an earlier
  // sample's failure still comes first.
  std::vector<Located>& rows = located_rows();
  rows.clear();
  std::optional<ModuleError> unlocated;
  std::uint64_t bytes = 0;
  try {
    rows.reserve(physical.size());
    for (std::uint64_t p : physical) {
      Result<SampleLocation> at = locate_sample(cache_offsets, caches, p);
      if (!at.ok()) {
        unlocated = std::move(at).error();
        break;
      }
      const IndexRow& row = caches[at->cache_id]->index[at->sample_id];
      rows.push_back(Located{at->cache_id, at->sample_id, row});
      bytes += row.length;
    }
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory("out of memory locating the samples of a batch");
  }
  Status status = out.reserve(rows.size(), static_cast<std::size_t>(bytes));
  std::size_t i = 0;
  while (status.ok() && i < rows.size()) {
    const OpenedCache& cache = *caches[rows[i].cache_id];
    std::size_t run = 1;
    while (i + run < rows.size() && rows[i + run].cache_id == rows[i].cache_id &&
           rows[i + run].sample_id == rows[i].sample_id + run) {
      ++run;
    }
    status = append_samples(cache, rows.data() + i, run, out, readers);
    if (!status.ok()) status = first_failure(cache, rows.data() + i, run, readers, std::move(status).error());
    i += run;
  }
  trim_scratch();
  if (rows.capacity() > kLocatedKeepLimit) std::vector<Located>().swap(rows);
  if (status.ok() && unlocated) return std::move(*unlocated);
  return status;
}

}  // namespace brivane
