/*
 * Assembles an Arrow record batch from rows gathered one at a time. Payload bytes go into one
 * growing buffer from batch_memory_pool, while int64 offsets, cache ids and sample ids go into
 * vectors. A caller asks payload_space for room, writes the payload there, then commits it with
 * add_row. finish turns the buffers into arrays without copying the payload, narrowing offsets
 * when they fit, and resets the object for the next batch. choose_batch_fields and batch_schema
 * fix the column order the batch must match: payload, cache_id, sample_id, then the chosen
 * metadata fields.
 */
#include "dataset/batch_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <arrow/array/data.h>
#include <arrow/memory_pool.h>
#include <arrow/builder.h>

#include "cache/metadata_table.h"
#include "dataset/batch_memory.h"

namespace brivane {
namespace {

ModuleError arrow_failure(const arrow::Status& status) {
  // Out-of-memory gets its own error kind so it is not reported as an ordinary Arrow failure.
  if (status.IsOutOfMemory()) return ModuleError::out_of_memory("out of memory building a batch: " + status.message());
  return arrow_status_error(status);
}

Status check(const arrow::Status& status) {
  if (status.ok()) return ok_status();
  return arrow_failure(status);
}

}  // namespace

Result<std::vector<std::size_t>> choose_batch_fields(const MetadataSchema& schema,
                                                     const std::vector<std::string>* names) {
  std::vector<std::size_t> fields;
  // No names means every metadata field in schema order; otherwise fields follow the order the
  // names were given.
  if (names == nullptr) {
    for (std::size_t i = 0; i < schema.size(); ++i) fields.push_back(i);
  } else {
    for (const std::string& name : *names) {
      auto it = std::find_if(schema.begin(), schema.end(), [&](const MetadataField& f) { return f.name == name; });
      if (it == schema.end()) {
        std::string known;
        // The error lists the known names joined by ", " so the caller can see what the schema
        // offers.
        for (const MetadataField& f : schema) known += (known.empty() ? "" : ", ") + f.name;
        return ModuleError::invalid_argument("unknown metadata column '" + name + "' (the schema has " +
                                             (known.empty() ? std::string("no metadata columns") : known) + ")");
      }
      const auto index = static_cast<std::size_t>(it - schema.begin());
      if (std::find(fields.begin(), fields.end(), index) != fields.end()) {
        return ModuleError::invalid_argument("metadata column '" + name + "' is asked for twice");
      }
      fields.push_back(index);
    }
  }
  // A metadata field with the payload column's name would give the batch two columns of that name,
  // so it is refused even when chosen implicitly.
  for (std::size_t index : fields) {
    if (schema[index].name == kBatchDataColumn) {
      return ModuleError::invalid_argument(
          "metadata column 'data' has the payload column's name; choose the metadata columns with columns= and "
          "leave it out");
    }
  }
  return fields;
}

std::shared_ptr<arrow::Schema> batch_schema(const MetadataSchema& schema, const std::vector<std::size_t>& fields,
                                            bool large_payloads) {
  arrow::FieldVector out;
  // Three fixed columns precede the metadata ones; finish checks for the same count.
  out.reserve(fields.size() + 3);
  out.push_back(arrow::field(kBatchDataColumn, large_payloads ? arrow::large_binary() : arrow::binary(), false));
  out.push_back(arrow::field("cache_id", arrow::uint64(), false));
  out.push_back(arrow::field("sample_id", arrow::uint64(), false));
  for (std::size_t index : fields) out.push_back(arrow::field(schema[index].name, arrow_type_for(schema[index].kind), false));
  return arrow::schema(std::move(out));
}

Status BatchColumns::reserve(std::size_t rows, std::size_t payload_bytes) {
  offsets_.reserve(rows + 1);
  cache_ids_.reserve(rows);
  sample_ids_.reserve(rows);
  // The buffer only grows. capacity_ is read back from the buffer, which may hold more than was
  // asked for.
  if (payload_bytes > capacity_) {
    if (!values_) {
      auto made = arrow::AllocateResizableBuffer(static_cast<std::int64_t>(payload_bytes), batch_memory_pool());
      if (!made.ok()) return check(made.status());
      values_ = std::shared_ptr<arrow::ResizableBuffer>(std::move(made).ValueUnsafe());
    } else {
      BRV_TRY(check(values_->Reserve(static_cast<std::int64_t>(payload_bytes))));
    }
    capacity_ = static_cast<std::size_t>(values_->capacity());
  }
  return ok_status();
}

Result<std::uint8_t*> BatchColumns::payload_space(std::size_t n) {
  const std::size_t used = payload_bytes();
  // Growth doubles: capacity 1000, used 900 and n 300 reserve max(1200, 2000) = 2000 bytes. The
  // buffer may move, so the returned pointer holds only until the next growth.
  if (n > capacity_ - used) {
    // Doubling keeps the copies of a growing buffer to one per byte on average.
    BRV_TRY(reserve(rows(), std::max(used + n, 2 * capacity_)));
  }
  return values_->mutable_data() + used;
}

Status BatchColumns::add_row(std::uint64_t cache_id, std::uint64_t sample_id, std::size_t payload_size) {
  // The payload must already sit in space obtained from payload_space; this only records its end
  // offset.
  if (payload_size > capacity_ - payload_bytes()) return ModuleError::internal_fault("batch payload overran its space");
  cache_ids_.push_back(cache_id);
  sample_ids_.push_back(sample_id);
  offsets_.push_back(offsets_.back() + static_cast<std::int64_t>(payload_size));
  return ok_status();
}

Result<std::shared_ptr<arrow::RecordBatch>> BatchColumns::finish(std::shared_ptr<arrow::Schema> schema,
                                                                 arrow::ArrayVector metadata) {
  const auto n = static_cast<std::int64_t>(rows());
  const std::int64_t bytes = offsets_.back();
  // A batch whose rows carried no payload bytes still needs a values buffer for the array.
  if (!values_) BRV_TRY(reserve(rows(), 1));
  // Sets the logical size to the bytes written while keeping the spare capacity allocated.
  BRV_TRY(check(values_->Resize(bytes, /*shrink_to_fit=*/false)));
  // Past int32 range, the 64-bit offsets are used as they are and field 0 becomes large_binary;
  // for example, 3,000,000,000 bytes exceeds 2,147,483,647. Otherwise each offset is narrowed, and
  // since none exceeds the last, all fit.
  const bool large = bytes > std::numeric_limits<std::int32_t>::max();
  std::shared_ptr<arrow::Buffer> offsets;
  if (large) {
    offsets = arrow::Buffer::FromVector(std::move(offsets_));
  } else {
    auto made = arrow::AllocateBuffer(static_cast<std::int64_t>(offsets_.size() * sizeof(std::int32_t)));
    if (!made.ok()) return arrow_failure(made.status());
    std::unique_ptr<arrow::Buffer> buffer = std::move(made).ValueUnsafe();
    auto* out = reinterpret_cast<std::int32_t*>(buffer->mutable_data());
    for (std::size_t i = 0; i < offsets_.size(); ++i) out[i] = static_cast<std::int32_t>(offsets_[i]);
    offsets = std::move(buffer);
  }
  if (large) BRV_TRY(check(schema->SetField(0, schema->field(0)->WithType(arrow::large_binary())).Value(&schema)));
  if (static_cast<std::size_t>(schema->num_fields()) != metadata.size() + 3) {
    return ModuleError::internal_fault("batch columns do not match the batch schema");
  }
  arrow::ArrayVector columns;
  columns.reserve(metadata.size() + 3);
  // No validity bitmap and a null count of 0: every row has a payload.
  columns.push_back(arrow::MakeArray(
      arrow::ArrayData::Make(schema->field(0)->type(), n, {nullptr, std::move(offsets), values_}, 0)));
  columns.push_back(arrow::MakeArray(
      arrow::ArrayData::Make(arrow::uint64(), n, {nullptr, arrow::Buffer::FromVector(std::move(cache_ids_))}, 0)));
  columns.push_back(arrow::MakeArray(
      arrow::ArrayData::Make(arrow::uint64(), n, {nullptr, arrow::Buffer::FromVector(std::move(sample_ids_))}, 0)));
  for (auto& column : metadata) columns.push_back(std::move(column));
  // values_ now belongs to the batch's array, so dropping it makes the next batch allocate fresh
  // rather than write into this one. offsets_ restarts at a single 0, which add_row's
  // offsets_.back() needs.
  values_.reset();
  capacity_ = 0;
  offsets_.assign(1, 0);
  cache_ids_.clear();
  sample_ids_.clear();
  return arrow::RecordBatch::Make(std::move(schema), n, std::move(columns));
}

}  // namespace brivane
