// The metadata columns of a batch, gathered from the caches' stored
// metadata tables (metadata.arrow, which holds exactly the values the writer
// embedded in each record) instead of decoding every record's JSON: a
// column-wise copy per batch instead of a parse per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "cache/metadata_value.h"
#include "cache/opened_cache.h"
#include "runtime/error.h"

namespace brivane {

// One dataset's stored metadata tables, one batch of metadata columns (in
// schema order) per cache, each read on first use and kept for the
// dataset's life. Safe from many threads.
class StoredMetadata {
 public:
  // The stored columns of cache `cache_id`, reading its metadata.arrow on
  // the first call. A table that does not fit the schema or the sample count
  // fails as the table export reports it.
  Result<std::shared_ptr<const arrow::RecordBatch>> columns(const MetadataSchema& schema, const OpenedCache& cache,
                                                            std::size_t cache_id);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const arrow::RecordBatch>> loaded_;
};

// The schema fields `fields` of the rows (cache_ids[i], sample_ids[i]), one
// array per field, typed as the exported sample table types them. Rows that
// are consecutive samples of one cache get slices of the stored columns.
Result<arrow::ArrayVector> gather_metadata(StoredMetadata& stored, const MetadataSchema& schema,
                                           const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                                           const std::vector<std::size_t>& fields,
                                           std::span<const std::uint64_t> cache_ids,
                                           std::span<const std::uint64_t> sample_ids);

}  // namespace brivane
