/*
 * Builds a batch's metadata columns from per-cache stored tables. StoredMetadata::columns loads a
 * cache's table once through the default table export, joins its batches, keeps only the metadata
 * columns, refuses nulls and memoises the result under a mutex. gather_metadata loads the table of
 * each cache its rows use and bounds-checks every row. It then either slices the stored columns,
 * when the rows are one consecutive run of one cache, or copies values row by row with a gatherer
 * chosen by field kind. The gathered arrays carry no validity buffer.
 */
#include "dataset/batch_metadata.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>

#include "cache/file_io.h"
#include "cache/metadata_table.h"
#include "table/default_export.h"

namespace brivane {
namespace {

// An OutOfMemory from Arrow becomes a module error naming the byte count; other failures pass
// through as Arrow errors. zeroed is needed for bitmaps, which are then filled only by setting
// bits.
Result<std::shared_ptr<arrow::Buffer>> allocate(std::int64_t bytes, bool zeroed = false) {
  auto made = arrow::AllocateBuffer(bytes);
  if (!made.ok()) {
    if (made.status().IsOutOfMemory()) {
      return ModuleError::out_of_memory("out of memory allocating " + std::to_string(bytes) +
                                        " bytes for a batch's metadata");
    }
    return arrow_status_error(made.status());
  }
  std::shared_ptr<arrow::Buffer> buffer = std::move(made).ValueUnsafe();
  if (zeroed && bytes > 0) std::memset(buffer->mutable_data(), 0, static_cast<std::size_t>(bytes));
  return buffer;
}

// The column of field `field` of every cache the rows come from.
using Sources = std::vector<const arrow::ArrayData*>;

template <class T>
Result<std::shared_ptr<arrow::ArrayData>> gather_fixed(const std::shared_ptr<arrow::DataType>& type,
                                                       const Sources& sources, std::span<const std::uint64_t> cache_ids,
                                                       std::span<const std::uint64_t> sample_ids) {
  const auto n = static_cast<std::int64_t>(sample_ids.size());
  BRV_ASSIGN_OR_RETURN(auto values, allocate(n * static_cast<std::int64_t>(sizeof(T))));
  T* out = reinterpret_cast<T*>(values->mutable_data());
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    // GetValues already adds the source array's offset, so sample_ids index rows of the stored
    // column directly.
    out[i] = sources[cache_ids[i]]->GetValues<T>(1)[sample_ids[i]];
  }
  // No validity buffer and a null count of 0, which holds because columns refuses stored tables
  // with nulls.
  return arrow::ArrayData::Make(type, n, {nullptr, std::move(values)}, 0);
}

Result<std::shared_ptr<arrow::ArrayData>> gather_bool(const Sources& sources, std::span<const std::uint64_t> cache_ids,
                                                      std::span<const std::uint64_t> sample_ids) {
  const auto n = static_cast<std::int64_t>(sample_ids.size());
  // One bit per row, rounded up to whole bytes: 10 rows take 2 bytes.
  BRV_ASSIGN_OR_RETURN(auto bits, allocate(arrow::bit_util::BytesForBits(n), /*zeroed=*/true));
  std::uint8_t* out = bits->mutable_data();
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    const arrow::ArrayData& source = *sources[cache_ids[i]];
    // Bit buffers are addressed in bits, so the source offset is added here by hand.
    if (arrow::bit_util::GetBit(source.buffers[1]->data(), source.offset + static_cast<std::int64_t>(sample_ids[i]))) {
      arrow::bit_util::SetBit(out, static_cast<std::int64_t>(i));
    }
  }
  return arrow::ArrayData::Make(arrow::boolean(), n, {nullptr, std::move(bits)}, 0);
}

// Two passes: the first builds the output offsets and total size, so the bytes can then be
// allocated once at exactly that size and filled by the second.
Result<std::shared_ptr<arrow::ArrayData>> gather_text(const Sources& sources, std::span<const std::uint64_t> cache_ids,
                                                      std::span<const std::uint64_t> sample_ids) {
  const auto n = static_cast<std::int64_t>(sample_ids.size());
  BRV_ASSIGN_OR_RETURN(auto offsets, allocate((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t))));
  auto* out_offsets = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  std::int64_t total = 0;
  out_offsets[0] = 0;
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    const std::int32_t* in = sources[cache_ids[i]]->GetValues<std::int32_t>(1);
    total += in[sample_ids[i] + 1] - in[sample_ids[i]];
    // utf8 arrays use 32-bit offsets, so the running total may not pass INT32_MAX: two strings of
    // 1.5 GiB each fail at the second row.
    if (total > std::numeric_limits<std::int32_t>::max()) {
      return ModuleError::invalid_argument("the string metadata of one batch exceeds 2 GiB; use smaller batches");
    }
    out_offsets[i + 1] = static_cast<std::int32_t>(total);
  }
  BRV_ASSIGN_OR_RETURN(auto bytes, allocate(total));
  std::uint8_t* out = bytes->mutable_data();
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    const arrow::ArrayData& source = *sources[cache_ids[i]];
    const std::int32_t* in = source.GetValues<std::int32_t>(1);
    const std::int32_t begin = in[sample_ids[i]];
    const std::size_t length = static_cast<std::size_t>(in[sample_ids[i] + 1] - begin);
    // Rows with an empty string copy nothing.
    if (length != 0) std::memcpy(out + out_offsets[i], source.buffers[2]->data() + begin, length);
  }
  return arrow::ArrayData::Make(arrow::utf8(), n, {nullptr, std::move(offsets), std::move(bytes)}, 0);
}

}  // namespace

Result<std::shared_ptr<const arrow::RecordBatch>> StoredMetadata::columns(const MetadataSchema& schema,
                                                                          const OpenedCache& cache,
                                                                          std::size_t cache_id) {
  // The lock is held through the whole load, so concurrent calls, even for different caches, wait
  // for it, and each cache is loaded at most once.
  std::lock_guard<std::mutex> lock(mutex_);
  if (loaded_.size() <= cache_id) loaded_.resize(cache_id + 1);
  if (loaded_[cache_id]) return loaded_[cache_id];
  // An aliasing pointer with no owner: build_default_table sees the cache without taking
  // ownership, which holds as long as this call runs.
  const std::array<std::shared_ptr<const OpenedCache>, 1> one{
      std::shared_ptr<const OpenedCache>(std::shared_ptr<const OpenedCache>(), &cache)};
  // The cache's samples are numbered from 0 in the exported table.
  const std::array<std::uint64_t, 1> base{0};
  BRV_ASSIGN_OR_RETURN(ExportTable table, build_default_table(schema, one, base));
  std::shared_ptr<arrow::RecordBatch> joined;
  if (table.batches.size() == 1) {
    joined = table.batches[0];
  } else {
    // A table with no batches gives an empty batch of its schema; several batches are concatenated
    // into one copy.
    auto made = table.batches.empty() ? arrow::RecordBatch::MakeEmpty(table.schema)
                                      : arrow::ConcatenateRecordBatches(table.batches);
    if (!made.ok()) return arrow_status_error(made.status());
    joined = std::move(made).ValueUnsafe();
  }
  // Only the metadata columns: cache_id and sample_id come first, weight last.
  arrow::ArrayVector metadata;
  arrow::FieldVector fields;
  // With six columns, i runs over 2, 3 and 4.
  for (int i = 2; i + 1 < joined->num_columns(); ++i) {
    // Nulls are refused because gathered arrays are built with no validity bitmap.
    if (joined->column(i)->null_count() != 0) {
      return ModuleError::invalid_cache("metadata.arrow of " + path_text(cache.dir) + " holds nulls");
    }
    metadata.push_back(joined->column(i));
    fields.push_back(joined->schema()->field(i));
  }
  loaded_[cache_id] = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), joined->num_rows(), std::move(metadata));
  return loaded_[cache_id];
}

Result<arrow::ArrayVector> gather_metadata(StoredMetadata& stored, const MetadataSchema& schema,
                                           const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                                           const std::vector<std::size_t>& fields,
                                           std::span<const std::uint64_t> cache_ids,
                                           std::span<const std::uint64_t> sample_ids) {
  arrow::ArrayVector out;
  // No fields selected means no stored table is loaded at all.
  if (fields.empty()) return out;
  // The stored columns of the caches these rows come from.
  std::vector<std::shared_ptr<const arrow::RecordBatch>> tables(caches.size());
  // Each distinct cache among the rows is loaded once, its table kept at its cache id.
  for (std::uint64_t c : cache_ids) {
    if (c >= caches.size()) return ModuleError::invalid_cache("cache id is out of range");
    if (!tables[c]) {
      BRV_ASSIGN_OR_RETURN(tables[c], stored.columns(schema, *caches[c], static_cast<std::size_t>(c)));
    }
  }
  for (std::size_t i = 0; i < sample_ids.size(); ++i) {
    // Checked for every row up front, so the gatherers below index the source columns without
    // checks.
    if (static_cast<std::int64_t>(sample_ids[i]) >= tables[cache_ids[i]]->num_rows()) {
      return ModuleError::invalid_cache("metadata row " + std::to_string(sample_ids[i]) + " is out of range");
    }
  }
  // Consecutive samples of one cache (a sequential epoch) share the stored
  // columns themselves: a slice, no copy.
  bool consecutive = !sample_ids.empty();
  for (std::size_t i = 1; i < sample_ids.size() && consecutive; ++i) {
    consecutive = cache_ids[i] == cache_ids[0] && sample_ids[i] == sample_ids[0] + i;
  }
  if (consecutive) {
    const arrow::RecordBatch& table = *tables[cache_ids[0]];
    for (std::size_t field : fields) {
      out.push_back(table.column(static_cast<int>(field))
                        ->Slice(static_cast<std::int64_t>(sample_ids[0]), static_cast<std::int64_t>(sample_ids.size())));
    }
    return out;
  }
  // Rebuilt for each field, pointing at that field's column in every loaded table.
  Sources sources(caches.size(), nullptr);
  for (std::size_t field : fields) {
    for (std::size_t c = 0; c < tables.size(); ++c) {
      if (tables[c]) sources[c] = tables[c]->column_data(static_cast<int>(field)).get();
    }
    // Stays the result only when the field's kind matches no case below.
    Result<std::shared_ptr<arrow::ArrayData>> data = ModuleError::internal_fault("unknown metadata kind");
    switch (schema[field].kind) {
      case MetadataKind::Bool:
        data = gather_bool(sources, cache_ids, sample_ids);
        break;
      case MetadataKind::Int:
        data = gather_fixed<std::int64_t>(arrow::int64(), sources, cache_ids, sample_ids);
        break;
      case MetadataKind::Float:
        data = gather_fixed<double>(arrow::float64(), sources, cache_ids, sample_ids);
        break;
      case MetadataKind::String:
        data = gather_text(sources, cache_ids, sample_ids);
        break;
    }
    if (!data.ok()) return std::move(data).error();
    out.push_back(arrow::MakeArray(std::move(data).value()));
  }
  return out;
}

}  // namespace brivane
