#include "cache/open_cache.h"

#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cache/format.h"
#include "cache/file.h"
#include "cache/file_io.h"
#include "cache/metadata_table.h"
#include "cache/sha256.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

// Size of the file at `path`, following links; a file that is not regular
// is refused here, before any reader waits on it.
Result<std::uint64_t> opened_file_size(const fs::path& path) {
  BRV_ASSIGN_OR_RETURN(ReadOnlyFile file, ReadOnlyFile::open(path));
  return file.size();
}

Status check_digest(const fs::path& path, const std::string& expected) {
  BRV_ASSIGN_OR_RETURN(std::string digest, sha256_file(path));
  if (digest != expected) return ModuleError::invalid_cache("checksum mismatch for " + path_text(path));
  return ok_status();
}

// A shard name must name a file directly inside shards/: joined unchecked, an
// absolute name or one with ".." would let a manifest point reads anywhere.
// A NUL byte would silently cut the name short when opening.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

ModuleError metadata_count_mismatch() {
  return ModuleError::invalid_cache("metadata row count does not match manifest");
}

// The operating system reads a path only up to its first NUL byte, so such a
// path would open some other directory, or a file taken for one.
Status check_no_nul(const fs::path& dir) {
  const std::string& text = dir.native();
  if (text.find('\0') == std::string::npos) return ok_status();
  std::string shown;
  for (char c : path_text(dir)) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return ModuleError::invalid_argument("cache path must not contain a NUL character: " + shown);
}

Result<std::shared_ptr<OpenedCache>> open_checked(const fs::path& dir, bool validate) {
  BRV_TRY(check_no_nul(dir));
  auto cache = std::make_shared<OpenedCache>();
  cache->dir = dir;
  cache->validate = validate;
  BRV_ASSIGN_OR_RETURN(cache->manifest, read_manifest_file(dir));
  const Manifest& manifest = cache->manifest;

  const fs::path metadata_path = dir / kMetadataFileName;
  const fs::path index_path = dir / kIndexFileName;
  if (validate) {
    BRV_TRY(check_digest(metadata_path, manifest.metadata_sha256));
    BRV_TRY(check_digest(index_path, manifest.index_sha256));
  }

  const fs::path shards_dir = dir / kShardsDirName;
  // A supplied cache's shards arrive later, each verified as it arrives.
  cache->supply = find_shard_supply(dir);
  cache->shard_files.reserve(manifest.shards.size());
  for (const ShardManifest& shard : manifest.shards) {
    if (!is_plain_file_name(shard.name)) {
      return ModuleError::invalid_cache("invalid shard name '" + shard.name + "'");
    }
    const fs::path path = shards_dir / shard.name;
    if (cache->supply) {
      cache->shard_files.push_back(ShardFile::at(path, cache->shard_owner.id()));
      continue;
    }
    BRV_ASSIGN_OR_RETURN(std::uint64_t size, opened_file_size(path));
    if (size != shard.byte_len) {
      return ModuleError::invalid_cache("shard length mismatch for " + path_text(path));
    }
    if (validate) BRV_TRY(check_digest(path, shard.sha256));
    cache->shard_files.push_back(ShardFile::at(path, cache->shard_owner.id()));
  }

  BRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> index_bytes, read_whole_file(index_path));
  if (index_bytes.size() % kIndexRowSize != 0) {
    return ModuleError::invalid_cache("index length is not divisible by row size");
  }
  const std::size_t row_count = index_bytes.size() / kIndexRowSize;
  cache->index.reserve(row_count);
  for (std::size_t i = 0; i < row_count; ++i) {
    cache->index.push_back(decode_index_row(index_bytes.data() + i * kIndexRowSize));
  }

  // The index, read whole and bounded by its file, is what proves the
  // sample count. The metadata table's claim is compared first, but nothing
  // of the table is decoded before the index has agreed with it.
  std::optional<MetadataFileReader> metadata;
  if (validate) {
    BRV_ASSIGN_OR_RETURN(metadata, MetadataFileReader::open(metadata_path));
    BRV_ASSIGN_OR_RETURN(std::uint64_t declared, metadata->declared_rows());
    if (declared != manifest.sample_count) return metadata_count_mismatch();
  } else {
    BRV_TRY(opened_file_size(metadata_path));
  }

  if (cache->index.size() != manifest.sample_count) {
    return ModuleError::invalid_cache("index row count does not match manifest");
  }

  if (metadata) {
    BRV_ASSIGN_OR_RETURN(auto batches, metadata->read_batches());
    BRV_ASSIGN_OR_RETURN(cache->rows, metadata_rows_from_batches(manifest.metadata_schema, batches));
    if (cache->rows->size() != manifest.sample_count) return metadata_count_mismatch();
  }

  const std::size_t shard_count = manifest.shards.size();
  for (std::size_t i = 0; i < cache->index.size(); ++i) {
    const IndexRow& row = cache->index[i];
    if (row.shard_id >= shard_count) {
      return ModuleError::invalid_cache("index references missing shard " + std::to_string(row.shard_id));
    }
    // Checked here so that no read ever sizes a buffer from a length the
    // shard cannot hold.
    const std::uint64_t byte_len = manifest.shards[row.shard_id].byte_len;
    if (row.offset > byte_len || row.length > byte_len - row.offset) {
      return ModuleError::invalid_cache("index row " + std::to_string(i) + " lies outside shard " +
                                        std::to_string(row.shard_id));
    }
  }
  return cache;
}

}  // namespace

Result<std::shared_ptr<OpenedCache>> open_cache(const fs::path& dir, bool validate) {
  // Every allocation is bounded by a file of the cache; one that still
  // fails is a real shortage of memory, not a fault of the cache.
  try {
    return open_checked(dir, validate);
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory("out of memory opening the cache at " + path_text(dir));
  }
}

}  // namespace brivane
