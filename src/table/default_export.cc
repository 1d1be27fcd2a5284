/*
 * Builds the default table from the caches' metadata files and writes any table as one Arrow IPC
 * file. build_default_table (from opened caches) and read_default_table (from directories, through
 * their manifests) both hand each cache to append_cache_batches. That function checks the stored
 * batches against the schema and the expected sample count, then wraps each one in a new batch: a
 * constant cache_id column, a sample_id column counting from zero within the cache, the stored
 * columns themselves, and a constant weight of 1.0. write_table_ipc serializes a table twice, once
 * to measure it and once into memory of exactly that size obtained from the caller.
 */
#include "table/default_export.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/status.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "cache/format.h"
#include "cache/metadata_table.h"

namespace brivane {
namespace {

// Fills n copies of value into a fresh buffer and wraps it with no validity bitmap and a null
// count of 0, so the column never holds a null. The byte count is n times sizeof(T): 3 rows of
// uint64 take 24 bytes.
template <class T>
Result<std::shared_ptr<arrow::Array>> constant_column(const std::shared_ptr<arrow::DataType>& type, std::int64_t n,
                                                      T value) {
  auto buffer = arrow::AllocateBuffer(n * static_cast<std::int64_t>(sizeof(T)));
  if (!buffer.ok()) return arrow_status_error(buffer.status());
  T* out = reinterpret_cast<T*>((*buffer)->mutable_data());
  std::fill(out, out + n, value);
  std::shared_ptr<arrow::Buffer> values = std::move(buffer).ValueUnsafe();
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(values)}, 0));
}

// Holds first, first+1, …, first+n-1, again with no nulls; with first 5 and n 3 the column is 5,
// 6, 7.
Result<std::shared_ptr<arrow::Array>> counting_column(std::int64_t n, std::uint64_t first) {
  auto buffer = arrow::AllocateBuffer(n * static_cast<std::int64_t>(sizeof(std::uint64_t)));
  if (!buffer.ok()) return arrow_status_error(buffer.status());
  auto* out = reinterpret_cast<std::uint64_t*>((*buffer)->mutable_data());
  std::iota(out, out + n, first);
  std::shared_ptr<arrow::Buffer> values = std::move(buffer).ValueUnsafe();
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint64(), n, {nullptr, std::move(values)}, 0));
}

// Stored columns go out exactly as stored, so each must already be what the
// manifest says: same name and type at the same position.
Status check_stored_columns(const MetadataSchema& schema, const arrow::RecordBatch& stored) {
  // The count is compared first, so the loop below can look up the stored field at every manifest
  // position.
  if (static_cast<std::size_t>(stored.num_columns()) != schema.size()) {
    return ModuleError::invalid_cache("metadata batch column count does not match manifest");
  }
  for (std::size_t j = 0; j < schema.size(); ++j) {
    const arrow::Field& field = *stored.schema()->field(static_cast<int>(j));
    if (field.name() != schema[j].name || !field.type()->Equals(*arrow_type_for(schema[j].kind))) {
      return ModuleError::invalid_cache("metadata column '" + schema[j].name + "' does not match manifest schema");
    }
  }
  return ok_status();
}

// Arrow's own validation leaves nullability to the reader, but the exported
// fields promise no nulls, so a null must not slip through.
Status check_no_nulls(const arrow::RecordBatch& batch) {
  for (int j = 0; j < batch.num_columns(); ++j) {
    const std::int64_t nulls = batch.column(j)->null_count();
    if (nulls != 0) {
      return arrow_status_error(arrow::Status::Invalid("Column '", batch.schema()->field(j)->name(),
                                                       "' is declared non-nullable but contains ", nulls,
                                                       " nulls"));
    }
  }
  return ok_status();
}

ModuleError row_count_mismatch(std::uint64_t sample_count, std::uint64_t cache_id, std::uint64_t rows) {
  return ModuleError::invalid_cache("metadata row count for cache " + std::to_string(cache_id) + " expected " +
                                    std::to_string(sample_count) + ", got " + std::to_string(rows));
}

// `sample_count` is what the cache's index proves (or, without an open cache,
// what its manifest says).
Status append_cache_batches(const MetadataSchema& schema, const std::shared_ptr<arrow::Schema>& out_schema,
                            const std::filesystem::path& dir, std::uint64_t sample_count, std::uint64_t cache_id,
                            std::uint64_t base, std::vector<std::shared_ptr<arrow::RecordBatch>>& out) {
  BRV_ASSIGN_OR_RETURN(MetadataFileReader reader, MetadataFileReader::open(dir / kMetadataFileName));
  // The claim of the file's headers is held to the sample count before any
  // batch is decoded.
  BRV_ASSIGN_OR_RETURN(std::uint64_t declared, reader.declared_rows());
  if (declared != sample_count) return row_count_mismatch(sample_count, cache_id, declared);
  BRV_ASSIGN_OR_RETURN(auto stored_batches, reader.read_batches());
  // Sample ids restart at zero in each cache. rows_done is both the running row count and the
  // first sample_id of the next batch, so batches of 4 and 6 rows get ids 0..3 and 4..9.
  std::uint64_t rows_done = 0;
  for (const auto& stored : stored_batches) {
    const std::int64_t n = stored->num_rows();
    const auto rows = static_cast<std::uint64_t>(n);
    // Refuses the batch once base plus the rows already done would pass the largest uint64; the
    // next check does the same for rows_done plus this batch's rows.
    if (rows_done > std::numeric_limits<std::uint64_t>::max() - base) {
      return ModuleError::invalid_argument("physical metadata offset overflowed usize");
    }
    if (rows > std::numeric_limits<std::uint64_t>::max() - rows_done) {
      return ModuleError::invalid_argument("sample_id range overflowed usize");
    }
    BRV_TRY(check_stored_columns(schema, *stored));

    arrow::ArrayVector columns;
    columns.reserve(schema.size() + 3);
    // Columns are pushed in the order of default_table_schema: cache_id, sample_id, the stored
    // columns in manifest order, then weight. The stored arrays go in as shared pointers, not
    // copies.
    BRV_ASSIGN_OR_RETURN(auto cache_column, constant_column<std::uint64_t>(arrow::uint64(), n, cache_id));
    columns.push_back(std::move(cache_column));
    BRV_ASSIGN_OR_RETURN(auto sample_column, counting_column(n, rows_done));
    columns.push_back(std::move(sample_column));
    for (const auto& column : stored->columns()) columns.push_back(column);
    BRV_ASSIGN_OR_RETURN(auto weight_column, constant_column<double>(arrow::float64(), n, 1.0));
    columns.push_back(std::move(weight_column));

    auto batch = arrow::RecordBatch::Make(out_schema, n, std::move(columns));
    // Validate checks the assembled batch's lengths and types against the output schema.
    // check_no_nulls then enforces the non-nullable fields, which only the stored columns can
    // break, since the three added columns carry no nulls.
    if (arrow::Status st = batch->Validate(); !st.ok()) return arrow_status_error(st);
    BRV_TRY(check_no_nulls(*batch));
    out.push_back(std::move(batch));
    rows_done += rows;
  }
  // The headers may declare the right count while the batches add up to something else, for
  // example a claim of 10 rows over batches holding 8; that is refused here.
  if (rows_done != sample_count) return row_count_mismatch(sample_count, cache_id, rows_done);
  return ok_status();
}

Status write_ipc_to(const ExportTable& table, const std::shared_ptr<arrow::io::OutputStream>& sink) {
  auto writer = arrow::ipc::MakeFileWriter(sink, table.schema, ipc_write_options());
  if (!writer.ok()) return arrow_status_error(writer.status());
  for (const auto& batch : table.batches) {
    if (arrow::Status st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return arrow_status_error(st);
  }
  // Close writes the file's footer, so the bytes written are only complete after it succeeds.
  if (arrow::Status st = (*writer)->Close(); !st.ok()) return arrow_status_error(st);
  return ok_status();
}

Result<std::int64_t> stream_position(arrow::io::OutputStream& sink) {
  auto position = sink.Tell();
  if (!position.ok()) return arrow_status_error(position.status());
  return *position;
}

}  // namespace

// The own fields bracket the metadata fields, so cache_id is always at 0, sample_id at 1 and
// weight last.
std::shared_ptr<arrow::Schema> default_table_schema(const MetadataSchema& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema.size() + 3);
  fields.push_back(arrow::field("cache_id", arrow::uint64(), /*nullable=*/false));
  fields.push_back(arrow::field("sample_id", arrow::uint64(), /*nullable=*/false));
  for (const MetadataField& field : schema) {
    fields.push_back(arrow::field(field.name, arrow_type_for(field.kind), /*nullable=*/false));
  }
  fields.push_back(arrow::field("weight", arrow::float64(), /*nullable=*/false));
  return arrow::schema(std::move(fields));
}

Result<ExportTable> build_default_table(const MetadataSchema& schema,
                                        std::span<const std::shared_ptr<const OpenedCache>> caches,
                                        std::span<const std::uint64_t> cache_offsets) {
  if (cache_offsets.size() != caches.size()) {
    return ModuleError::internal_fault("cache offsets do not match the caches");
  }
  // Each row's cache_id is the cache's position c in `caches`, and cache_offsets[c] is passed on
  // as that cache's base; the size check above makes both spans line up.
  ExportTable table{default_table_schema(schema), {}};
  for (std::size_t c = 0; c < caches.size(); ++c) {
    BRV_TRY(append_cache_batches(schema, table.schema, caches[c]->dir, caches[c]->sample_count(), c, cache_offsets[c],
                                 table.batches));
  }
  return table;
}

Result<ExportTable> read_default_table(std::span<const std::filesystem::path> dirs) {
  std::vector<Manifest> manifests;
  manifests.reserve(dirs.size());
  // Every manifest is read and compared with the first before any metadata file is opened, so a
  // schema mismatch in the last directory fails before any batch is decoded.
  for (const auto& dir : dirs) {
    BRV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest_file(dir));
    if (!manifests.empty() && manifest.metadata_schema != manifests.front().metadata_schema) {
      return ModuleError::invalid_cache("all caches must share the same metadata schema");
    }
    manifests.push_back(std::move(manifest));
  }
  // With no directories the schema is empty, and the table has only the three own columns and no
  // batches.
  const MetadataSchema schema = manifests.empty() ? MetadataSchema{} : manifests.front().metadata_schema;
  ExportTable table{default_table_schema(schema), {}};
  // base is the running sum of the earlier caches' sample counts: caches of 10 and 7 samples get
  // bases 0 and 10.
  std::uint64_t base = 0;
  for (std::size_t c = 0; c < dirs.size(); ++c) {
    BRV_TRY(append_cache_batches(schema, table.schema, dirs[c], manifests[c].sample_count, c, base, table.batches));
    // Guarded before the addition, so base never wraps.
    if (manifests[c].sample_count > std::numeric_limits<std::uint64_t>::max() - base) {
      return ModuleError::invalid_argument("physical metadata offset overflowed usize");
    }
    base += manifests[c].sample_count;
  }
  return table;
}

Status write_table_ipc(const ExportTable& table, const IpcDestination& destination) {
  // A counting pass first, so the file is written once into memory of its
  // final size instead of into a buffer that keeps growing and moving.
  auto counter = std::make_shared<arrow::io::MockOutputStream>();
  // MockOutputStream keeps only a byte count, so after a full write its Tell gives the file size.
  BRV_TRY(write_ipc_to(table, counter));
  BRV_ASSIGN_OR_RETURN(const std::int64_t size, stream_position(*counter));

  // The destination is called once, with the counted size, and its memory must hold that many
  // bytes, since FixedSizeBufferWriter writes only within target.
  BRV_ASSIGN_OR_RETURN(std::uint8_t* memory, destination(static_cast<std::size_t>(size)));
  auto target = std::make_shared<arrow::MutableBuffer>(memory, size);
  auto sink = std::make_shared<arrow::io::FixedSizeBufferWriter>(target);
  BRV_TRY(write_ipc_to(table, sink));
  BRV_ASSIGN_OR_RETURN(const std::int64_t written, stream_position(*sink));
  // A second pass that wrote fewer bytes than counted would leave the end of the destination
  // unwritten, so any difference fails the call.
  if (written != size) return ModuleError::internal_fault("IPC file size changed between passes");
  return ok_status();
}

}  // namespace brivane
