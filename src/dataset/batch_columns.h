// The Arrow columns of one batch of samples, filled row by row on a worker:
// the payload (`data`, binary with one values buffer), `cache_id` and
// `sample_id` (UInt64), then the chosen metadata columns, typed as the
// exported sample table types them. Payloads are written straight into the
// values buffer, so a batch costs one copy per payload byte at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "cache/metadata_value.h"
#include "runtime/error.h"

namespace brivane {

// The payload column's name.
inline constexpr const char* kBatchDataColumn = "data";

// Which metadata fields a batch carries, by schema position, in column order:
// every field without `names`. An unknown or repeated name, or a field named
// like the payload column, is InvalidArgument naming it.
Result<std::vector<std::size_t>> choose_batch_fields(const MetadataSchema& schema,
                                                     const std::vector<std::string>* names);

// data (binary, or large_binary), cache_id, sample_id (uint64), then the
// chosen fields; every field non-nullable.
std::shared_ptr<arrow::Schema> batch_schema(const MetadataSchema& schema, const std::vector<std::size_t>& fields,
                                            bool large_payloads = false);

class BatchColumns {
 public:
  // Room for `rows` rows and `payload_bytes` payload bytes up front (both
  // grow on demand).
  Status reserve(std::size_t rows, std::size_t payload_bytes);

  // Memory for the next row's payload of `n` bytes, at the end of the values
  // buffer; valid until the next call.
  Result<std::uint8_t*> payload_space(std::size_t n);
  // Adds a row whose `payload_size` bytes were written to payload_space.
  Status add_row(std::uint64_t cache_id, std::uint64_t sample_id, std::size_t payload_size);

  std::size_t rows() const { return offsets_.size() - 1; }
  std::size_t payload_bytes() const { return static_cast<std::size_t>(offsets_.back()); }
  std::span<const std::uint64_t> cache_ids() const { return cache_ids_; }
  std::span<const std::uint64_t> sample_ids() const { return sample_ids_; }

  // The finished batch of `schema` (from batch_schema), with `metadata` as
  // its metadata columns. The payload column becomes large_binary when the
  // payloads together exceed 2 GiB - 1. The builder is spent afterwards.
  Result<std::shared_ptr<arrow::RecordBatch>> finish(std::shared_ptr<arrow::Schema> schema,
                                                     arrow::ArrayVector metadata);

 private:
  std::shared_ptr<arrow::ResizableBuffer> values_;
  std::size_t capacity_ = 0;
  std::vector<std::int64_t> offsets_{0};
  std::vector<std::uint64_t> cache_ids_;
  std::vector<std::uint64_t> sample_ids_;
};

}  // namespace brivane
