/*
 * Turns metadata rows (one MetadataValue per schema field) into an Arrow IPC file and reads such a
 * file back into rows. Writing builds each column directly into Arrow buffers by the field's kind.
 * It then assembles a validated record batch whose explicit row count also covers a schema with no
 * fields, and writes it through a buffered file stream with fixed IPC options. Reading loads the
 * whole file into one Arrow buffer and opens it with threads off. It then fully validates each
 * batch, checks column types and nulls against the schema, and copies every value back out.
 * arrow_status_error maps Arrow failures to ModuleError, keeping out-of-memory separate.
 */
#include "cache/metadata_table.h"

#include <fcntl.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <arrow/util/bit_util.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <variant>

#include "cache/file.h"

namespace brivane {
namespace {

// Size of the write buffer in front of the output file.
constexpr std::int64_t kFileBufferSize = 8 * 1024;
// IPC body buffers are padded to 64-byte boundaries.
constexpr std::int32_t kBufferAlignment = 64;

// A row that is too short or holds the wrong alternative fails with InvalidArgument, so a row that
// drifted from the schema stops the build instead of being misread.
template <class T>
Result<const T*> value_at(const MetadataRow& row, std::size_t column) {
  if (column >= row.size()) return ModuleError::invalid_argument("metadata column is out of range");
  const T* value = std::get_if<T>(&row[column]);
  if (value == nullptr) return ModuleError::invalid_argument("metadata kind drifted");
  return value;
}

// Arrow gives back a unique buffer. It becomes shared here because ArrayData holds its buffers as
// shared pointers.
Result<std::shared_ptr<arrow::Buffer>> allocate(std::int64_t size) {
  auto buffer = arrow::AllocateBuffer(size);
  if (!buffer.ok()) return arrow_status_error(buffer.status());
  return std::shared_ptr<arrow::Buffer>(std::move(buffer).ValueUnsafe());
}

// Int64 and Float64 columns: one fixed-width value buffer, no validity bitmap.
template <class T>
Result<std::shared_ptr<arrow::Array>> fixed_width_column(const std::shared_ptr<arrow::DataType>& type,
                                                         const std::vector<MetadataRow>& rows, std::size_t column) {
  // Example: 3 Int64 rows need a 24-byte buffer. The buffer is not zeroed, but each slot is
  // written, or the function returns early.
  const auto n = static_cast<std::int64_t>(rows.size());
  BRV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> values, allocate(n * static_cast<std::int64_t>(sizeof(T))));
  auto* out = reinterpret_cast<T*>(values->mutable_data());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BRV_ASSIGN_OR_RETURN(const T* value, value_at<T>(rows[i], column));
    out[i] = *value;
  }
  // The validity slot is nullptr and null_count is 0, so every value counts as present.
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(values)}, 0));
}

Result<std::shared_ptr<arrow::Array>> bool_column(const std::vector<MetadataRow>& rows, std::size_t column) {
  const auto n = static_cast<std::int64_t>(rows.size());
  // The bitmap starts all zero, so only true values need a bit set. For example true, false, true
  // leaves the first byte as 0b101.
  auto bitmap = arrow::AllocateEmptyBitmap(n);
  if (!bitmap.ok()) return arrow_status_error(bitmap.status());
  std::shared_ptr<arrow::Buffer> bits = std::move(bitmap).ValueUnsafe();
  std::uint8_t* out = bits->mutable_data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BRV_ASSIGN_OR_RETURN(const bool* value, value_at<bool>(rows[i], column));
    if (*value) arrow::bit_util::SetBit(out, static_cast<std::int64_t>(i));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), n, {nullptr, std::move(bits)}, 0));
}

// The first pass checks every row's type and sums the lengths before anything is allocated. The
// total must fit in int32 (2147483647) for the offsets.
Result<std::shared_ptr<arrow::Array>> string_column(const MetadataField& field, const std::vector<MetadataRow>& rows,
                                                    std::size_t column) {
  constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();
  std::uint64_t total = 0;
  for (const MetadataRow& row : rows) {
    BRV_ASSIGN_OR_RETURN(const std::string* value, value_at<std::string>(row, column));
    total += value->size();
    // Utf8 offsets are 32-bit; a wrapped offset would corrupt every later row.
    if (total > kMaxBytes) {
      return ModuleError::invalid_argument("metadata '" + field.name + "' holds more than " +
                                           std::to_string(kMaxBytes) + " bytes of text");
    }
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  // n+1 offsets: for "ab", "", "c" they are 0, 2, 2, 3, and the data buffer holds "abc".
  BRV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> offsets,
                       allocate((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t))));
  BRV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> data, allocate(static_cast<std::int64_t>(total)));
  auto* offset_out = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  std::uint8_t* data_out = data->mutable_data();
  std::int32_t position = 0;
  offset_out[0] = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The unchecked get is safe to use here, because the first pass already proved every row holds
    // a string.
    const auto& text = std::get<std::string>(rows[i][column]);
    // Empty strings copy nothing, so no memcpy is made into a data buffer of size zero.
    if (!text.empty()) std::memcpy(data_out + position, text.data(), text.size());
    position += static_cast<std::int32_t>(text.size());
    offset_out[i + 1] = position;
  }
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), n, {nullptr, std::move(offsets), std::move(data)}, 0));
}

// Picks a builder by the field's kind. Every builder reads column `column` of each row.
Result<std::shared_ptr<arrow::Array>> build_column(const MetadataField& field, const std::vector<MetadataRow>& rows,
                                                   std::size_t column) {
  switch (field.kind) {
    case MetadataKind::Bool:
      return bool_column(rows, column);
    case MetadataKind::Int:
      return fixed_width_column<std::int64_t>(arrow::int64(), rows, column);
    case MetadataKind::Float:
      return fixed_width_column<double>(arrow::float64(), rows, column);
    case MetadataKind::String:
      return string_column(field, rows, column);
  }
  return ModuleError::internal_fault("unknown metadata kind");
}

// Type ids used to check columns read from a file. NA is returned only for a kind outside the
// enum.
arrow::Type::type array_type_for(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::Bool:
      return arrow::Type::BOOL;
    case MetadataKind::Int:
      return arrow::Type::INT64;
    case MetadataKind::Float:
      return arrow::Type::DOUBLE;
    case MetadataKind::String:
      return arrow::Type::STRING;
  }
  return arrow::Type::NA;
}

// The static_casts depend on metadata_rows_from_batches having matched the column's type id to
// `kind` first. Strings are copied so the row outlives the batch.
MetadataValue value_from(const arrow::Array& array, MetadataKind kind, std::int64_t i) {
  switch (kind) {
    case MetadataKind::Bool:
      return static_cast<const arrow::BooleanArray&>(array).Value(i);
    case MetadataKind::Int:
      return static_cast<const arrow::Int64Array&>(array).Value(i);
    case MetadataKind::Float:
      return static_cast<const arrow::DoubleArray&>(array).Value(i);
    case MetadataKind::String:
      return std::string(static_cast<const arrow::StringArray&>(array).GetView(i));
  }
  return false;
}

}  // namespace

// Out-of-memory keeps its own error kind and Arrow's message. Any other status becomes an Arrow
// error with its full text.
ModuleError arrow_status_error(const arrow::Status& status) {
  if (status.IsOutOfMemory()) {
    return ModuleError::out_of_memory("out of memory allocating Arrow buffers: " + status.message());
  }
  return ModuleError::arrow(status.ToString());
}

std::shared_ptr<arrow::DataType> arrow_type_for(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::Bool:
      return arrow::boolean();
    case MetadataKind::Int:
      return arrow::int64();
    case MetadataKind::Float:
      return arrow::float64();
    case MetadataKind::String:
      return arrow::utf8();
  }
  return arrow::null();
}

// Names and order follow the schema, and no field is nullable, matching the null-free columns that
// build_column makes.
std::shared_ptr<arrow::Schema> arrow_schema_for(const MetadataSchema& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema.size());
  for (const MetadataField& field : schema) {
    fields.push_back(arrow::field(field.name, arrow_type_for(field.kind), /*nullable=*/false));
  }
  return arrow::schema(std::move(fields));
}

// Column j is built from element j of every row. Any row that is short or of the wrong kind fails
// the whole batch.
Result<std::shared_ptr<arrow::RecordBatch>> build_metadata_batch(const MetadataSchema& schema,
                                                                 const std::vector<MetadataRow>& rows) {
  arrow::ArrayVector columns;
  columns.reserve(schema.size());
  for (std::size_t j = 0; j < schema.size(); ++j) {
    BRV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> column, build_column(schema[j], rows, j));
    columns.push_back(std::move(column));
  }
  // The explicit row count is what lets a schema without fields hold rows.
  auto batch = arrow::RecordBatch::Make(arrow_schema_for(schema), static_cast<std::int64_t>(rows.size()),
                                        std::move(columns));
  // Validate checks structure only: lengths and buffer sizes against the declared row count.
  if (arrow::Status checked = batch->Validate(); !checked.ok()) return arrow_status_error(checked);
  return batch;
}

Status write_metadata_table(const std::filesystem::path& path, const MetadataSchema& schema,
                            const std::vector<MetadataRow>& rows) {
  BRV_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, build_metadata_batch(schema, rows));

  // Creates or truncates the file. The 0666 mode is further reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ModuleError::io_errno(errno);
  auto file = arrow::io::FileOutputStream::Open(fd);  // owns fd from here on
  if (!file.ok()) return arrow_status_error(file.status());
  auto buffered = arrow::io::BufferedOutputStream::Create(kFileBufferSize, arrow::default_memory_pool(), *file);
  if (!buffered.ok()) return arrow_status_error(buffered.status());
  // The writer writes through the buffered stream, using the schema of the batch just built.
  auto writer = arrow::ipc::MakeFileWriter(*buffered, batch->schema(), ipc_write_options());
  if (!writer.ok()) return arrow_status_error(writer.status());
  if (arrow::Status st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return arrow_status_error(st);
  // The IPC writer writes the footer but leaves the stream open; closing the
  // buffered stream flushes it and closes the file.
  if (arrow::Status st = (*writer)->Close(); !st.ok()) return arrow_status_error(st);
  if (arrow::Status st = (*buffered)->Close(); !st.ok()) return arrow_status_error(st);
  return ok_status();
}

// Reading the whole file needs its size to fit Arrow's int64 lengths. A larger file is reported as
// out of memory.
Result<MetadataFileReader> MetadataFileReader::open(const std::filesystem::path& path) {
  BRV_ASSIGN_OR_RETURN(ReadOnlyFile file, ReadOnlyFile::open(path));
  if (file.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ModuleError::out_of_memory(out_of_memory_text(file.size(), path));
  }
  // The whole file is read into memory by the file layer (bounded by its
  // size at opening) and Arrow reads from there: Arrow's own file reader
  // would hand its reads to the process-wide I/O thread pool.
  auto allocated = arrow::AllocateResizableBuffer(static_cast<std::int64_t>(file.size()));
  if (!allocated.ok()) {
    if (allocated.status().IsOutOfMemory()) return ModuleError::out_of_memory(out_of_memory_text(file.size(), path));
    return arrow_status_error(allocated.status());
  }
  std::shared_ptr<arrow::ResizableBuffer> bytes = std::move(allocated).ValueUnsafe();
  // read_at may return fewer bytes than the size at opening. The Resize then shrinks the buffer,
  // so Arrow sees only what was read.
  BRV_ASSIGN_OR_RETURN(std::size_t got, file.read_at(0, bytes->mutable_data(), static_cast<std::size_t>(file.size())));
  if (arrow::Status st = bytes->Resize(static_cast<std::int64_t>(got)); !st.ok()) return arrow_status_error(st);

  auto input = std::make_shared<arrow::io::BufferReader>(std::move(bytes));
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // Threads are off, so decoding stays on the calling thread.
  options.use_threads = false;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(input, options);
  if (!reader.ok()) return arrow_status_error(reader.status());
  return MetadataFileReader(std::move(reader).ValueUnsafe());
}

// The count comes from the file's own record batches, before full validation. A negative count is
// refused as InvalidCache.
Result<std::uint64_t> MetadataFileReader::declared_rows() const {
  auto rows = reader_->CountRows();
  if (!rows.ok()) return arrow_status_error(rows.status());
  if (*rows < 0) return ModuleError::invalid_cache("metadata.arrow declares a negative row count");
  return static_cast<std::uint64_t>(*rows);
}

// Batches come back in file order. The first batch that fails to read or validate ends the call.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> MetadataFileReader::read_batches() const {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  const int count = reader_->num_record_batches();
  batches.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto batch = reader_->ReadRecordBatch(i);
    if (!batch.ok()) return arrow_status_error(batch.status());
    // The file is untrusted input: check offsets and UTF-8 before any value is touched.
    if (arrow::Status st = (*batch)->ValidateFull(); !st.ok()) return arrow_status_error(st);
    batches.push_back(std::move(batch).ValueUnsafe());
  }
  return batches;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_metadata_batches(const std::filesystem::path& path) {
  BRV_ASSIGN_OR_RETURN(MetadataFileReader reader, MetadataFileReader::open(path));
  return reader.read_batches();
}

Result<std::vector<MetadataRow>> metadata_rows_from_batches(
    const MetadataSchema& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // Check every batch before sizing anything: a validated column holds a
  // buffer for each of its rows, so after this only a schema without fields
  // leaves the row count a bare claim of the file.
  for (const auto& batch : batches) {
    // Columns beyond the schema's count are allowed and never read.
    if (static_cast<std::size_t>(batch->num_columns()) < schema.size()) {
      return ModuleError::invalid_cache("metadata.arrow has fewer columns than the schema");
    }
    for (std::size_t j = 0; j < schema.size(); ++j) {
      const arrow::Array& column = *batch->column(static_cast<int>(j));
      // Example: an Int field stored as doubles fails with "metadata 'x' is not int".
      if (column.type_id() != array_type_for(schema[j].kind)) {
        return ModuleError::invalid_cache("metadata '" + schema[j].name + "' is not " +
                                          std::string(kind_text(schema[j].kind)));
      }
      if (column.null_count() != 0) {
        return ModuleError::invalid_cache("metadata '" + schema[j].name + "' contains null");
      }
    }
  }
  std::size_t total = 0;
  for (const auto& batch : batches) {
    // The row counts are summed with an overflow check before the row vector is sized.
    if (__builtin_add_overflow(total, static_cast<std::size_t>(batch->num_rows()), &total)) {
      return ModuleError::invalid_cache("metadata row count overflowed usize");
    }
  }
  std::vector<MetadataRow> rows;
  if (total > rows.max_size()) return ModuleError::invalid_cache("metadata row count overflowed usize");
  try {
    // Reserving once avoids regrowth. A count too large for memory turns into an InvalidCache
    // error instead of an exception.
    rows.reserve(total);
  } catch (const std::bad_alloc&) {
    return ModuleError::invalid_cache("metadata.arrow claims more rows than fit in memory");
  }

  // One array pointer per schema column, refilled for each batch.
  std::vector<const arrow::Array*> columns(schema.size());
  for (const auto& batch : batches) {
    for (std::size_t j = 0; j < schema.size(); ++j) columns[j] = batch->column(static_cast<int>(j)).get();
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      MetadataRow row;
      row.reserve(schema.size());
      for (std::size_t j = 0; j < schema.size(); ++j) row.push_back(value_from(*columns[j], schema[j].kind, i));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Result<std::vector<MetadataRow>> read_metadata_table(const std::filesystem::path& path, const MetadataSchema& schema) {
  BRV_ASSIGN_OR_RETURN(auto batches, read_metadata_batches(path));
  return metadata_rows_from_batches(schema, batches);
}

// The declared count is compared with the manifest before any batch is read or validated, so a
// mismatch fails early.
Result<std::vector<MetadataRow>> read_metadata_table(const std::filesystem::path& path, const MetadataSchema& schema,
                                                     std::uint64_t expected_rows) {
  BRV_ASSIGN_OR_RETURN(MetadataFileReader reader, MetadataFileReader::open(path));
  BRV_ASSIGN_OR_RETURN(std::uint64_t declared, reader.declared_rows());
  if (declared != expected_rows) return ModuleError::invalid_cache("metadata row count does not match manifest");
  BRV_ASSIGN_OR_RETURN(auto batches, reader.read_batches());
  return metadata_rows_from_batches(schema, batches);
}

// Fixed options for every write: metadata V5, 64-byte alignment, no compression codec and no
// threads.
arrow::ipc::IpcWriteOptions ipc_write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.alignment = kBufferAlignment;
  options.codec = nullptr;
  options.use_threads = false;
  return options;
}

}  // namespace brivane
