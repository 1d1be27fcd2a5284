/*
 * Checks shards against their manifest in two stages. shard_records walks the index and groups
 * rows into one contiguous sample range per shard, refusing any layout other than back-to-back
 * records covering each shard exactly. Each range is then given to verify_shard_records, which
 * decodes its records and sums their data sizes. record_failure relabels a record's error with the
 * sample and the shard.
 */
#include "cache/verify_shard.h"

#include <limits>
#include <string>

#include "cache/read_sample.h"

namespace brivane {
namespace {

std::string shard_label(const OpenedCache& cache, std::uint64_t shard) {
  return "shard " + cache.manifest.shards[shard].name;
}

std::string sample_label(const OpenedCache& cache, std::uint64_t shard, std::uint64_t sample) {
  return "sample " + std::to_string(sample) + " (" + shard_label(cache, shard) + ")";
}

// The failure of one record, with the record named. A read the system
// refused stays an I/O error; anything the bytes themselves caused means a
// damaged cache.
ModuleError record_failure(const OpenedCache& cache, std::uint64_t shard, std::uint64_t sample,
                           const ModuleError& error) {
  // Io keeps only the payload of the original error, and the cache-damage kinds keep their text.
  // Any other kind passes through unchanged.
  switch (error.kind()) {
    case ErrorKind::InvalidCache:
    case ErrorKind::Json:
    case ErrorKind::Arrow:
      return ModuleError::invalid_cache(sample_label(cache, shard, sample) + ": " + error.text());
    case ErrorKind::Io:
      return ModuleError::io(sample_label(cache, shard, sample) + ": " + error.payload());
    default:
      return error;
  }
}

}  // namespace

Result<std::vector<ShardRecords>> shard_records(const OpenedCache& cache) {
  const std::vector<ShardManifest>& shards = cache.manifest.shards;
  std::vector<ShardRecords> out(shards.size());
  // Every shard gets an entry even with no rows, so the final loop can report it by name.
  for (std::uint64_t k = 0; k < out.size(); ++k) out[k].shard = k;

  for (std::uint64_t i = 0; i < cache.index.size(); ++i) {
    const IndexRow& row = cache.index[i];
    if (row.shard_id >= shards.size()) {
      return ModuleError::invalid_cache("index row " + std::to_string(i) + " references missing shard " +
                                        std::to_string(row.shard_id));
    }
    // Shard ids must not decrease from one row to the next, so each shard's rows form one run. The
    // second pass relies on this to reset end at a shard's first row.
    if (i > 0 && row.shard_id < cache.index[i - 1].shard_id) {
      return ModuleError::invalid_cache(sample_label(cache, row.shard_id, i) + " comes after samples of " +
                                        shard_label(cache, cache.index[i - 1].shard_id) +
                                        ": samples must follow shard order");
    }
  }

  std::uint64_t end = 0;  // where the next record of the current shard starts
  for (std::uint64_t i = 0; i < cache.index.size(); ++i) {
    const IndexRow& row = cache.index[i];
    ShardRecords& records = out[row.shard_id];
    // Because a shard's rows are contiguous, count is still 0 only at its first row, where offsets
    // restart at 0.
    if (records.count == 0) {
      records.first_sample = i;
      end = 0;
    }
    // Records must follow each other with no gap. Lengths 10 then 20 need offsets 0 and 10, and a
    // row at 12 fails here.
    if (row.offset != end) {
      return ModuleError::invalid_cache(sample_label(cache, row.shard_id, i) + ": record starts at byte " +
                                        std::to_string(row.offset) + ", expected " + std::to_string(end));
    }
    // Refuses a length that would make end + length exceed u64.
    if (row.length > std::numeric_limits<std::uint64_t>::max() - end) {
      return ModuleError::invalid_cache(sample_label(cache, row.shard_id, i) + ": record end overflowed u64");
    }
    end += row.length;
    ++records.count;
    const bool last_of_shard = i + 1 == cache.index.size() || cache.index[i + 1].shard_id != row.shard_id;
    // The last record must end exactly at the shard's byte_len, so with lengths 10 and 20,
    // byte_len must be 30.
    if (last_of_shard && end != shards[row.shard_id].byte_len) {
      return ModuleError::invalid_cache(shard_label(cache, row.shard_id) + ": its records end at byte " +
                                        std::to_string(end) + ", the manifest declares " +
                                        std::to_string(shards[row.shard_id].byte_len) + " bytes");
    }
  }
  // A shard that no index row references fails here.
  for (const ShardRecords& records : out) {
    if (records.count == 0) return ModuleError::invalid_cache(shard_label(cache, records.shard) + " holds no records");
  }
  return out;
}

Result<std::uint64_t> verify_shard_records(const OpenedCache& cache, const ShardRecords& records,
                                           ShardReaderCache& readers, const std::atomic<bool>& cancelled) {
  std::uint64_t data_bytes = 0;
  bool overflowed = false;
  // Keeps summing after an overflow; the flag alone decides the message.
  auto take = [&](SampleData&& sample) {
    const std::uint64_t size = sample.data_size;
    overflowed |= size > std::numeric_limits<std::uint64_t>::max() - data_bytes;
    data_bytes += size;
  };
  const std::uint64_t stop = records.first_sample + records.count;
  for (std::uint64_t sample = records.first_sample; sample < stop;) {
    // Checked once per single record or run, so a cancel takes effect between reads.
    if (cancelled.load(std::memory_order_relaxed)) return ModuleError::worker_failed();
    // Runs of small neighbouring records are read with one read each.
    const std::size_t run = record_run_length(cache, sample, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                 stop - sample, 1024)));
    // A run of 0 means the next record is read alone. Runs are capped at 1024 records and at the
    // shard's end.
    if (run == 0) {
      Result<SampleData> one = read_sample(cache, sample, readers);
      if (!one.ok()) return record_failure(cache, records.shard, sample, one.error());
      take(std::move(one).value());
      ++sample;
      continue;
    }
    // at counts the records delivered so far, so a failed run names the record it stopped on, not
    // the run's first.
    std::uint64_t at = sample;
    Status read = read_record_run(cache, sample, run, readers, [&](SampleData&& data) {
      take(std::move(data));
      ++at;
    });
    if (!read.ok()) return record_failure(cache, records.shard, at, read.error());
    sample += run;
  }
  const std::uint64_t declared = cache.manifest.shards[records.shard].uncompressed_byte_len;
  // A shard whose decoded data differs from uncompressed_byte_len is InvalidCache even when every
  // record decoded.
  if (overflowed || data_bytes != declared) {
    return ModuleError::invalid_cache(shard_label(cache, records.shard) + ": its samples hold " +
                                      (overflowed ? std::string("more than 2^64") : std::to_string(data_bytes)) +
                                      " bytes of data, the manifest declares " + std::to_string(declared));
  }
  return data_bytes;
}

}  // namespace brivane
