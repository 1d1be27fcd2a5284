// Whole objects of an object store (any Arrow filesystem) fetched into local
// files, verified against their recorded size and SHA-256, with retries.
#pragma once

#include <arrow/filesystem/filesystem.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace brivane {

// A directory of an object store: the filesystem, the path within it, and
// the URI to show in messages (without credentials or options).
struct RemoteDir {
  std::shared_ptr<arrow::fs::FileSystem> fs;
  std::string path;
  std::string shown;
};

// The filesystem and path a URI names (s3://, gs://, abfs://, hdfs://,
// file://, with options as query parameters); `shown` names it in errors.
Result<RemoteDir> remote_dir(const std::string& uri, const std::string& shown);

struct RetryPolicy {
  int attempts = 8;
  std::chrono::milliseconds first_backoff{50};
  std::chrono::milliseconds max_backoff{2000};
};

// Whether a failed request is worth repeating: throttling, server errors,
// dropped or timed-out connections. A missing object or a refused
// credential is not.
bool is_transient(const arrow::Status& status);

// Where a download's bytes land between the network and the file: one
// request's worth, kept by a download thread from one download to the next
// (fresh memory for every request costs page faults and zeroing, about as
// much as hashing the bytes) and released when the thread has nothing to do.
class FetchBuffer {
 public:
  // The buffer, allocated on first use; nullptr when memory is short.
  std::uint8_t* get();
  std::int64_t size() const;
  void release() { bytes_.reset(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// Copies object `remote_path` whole into the file open for writing at `fd`
// (truncated first), hashing as it goes, and checks it against `size` and
// `sha256`. Transient failures and short objects are retried with backoff;
// a permanent failure is Io naming `shown`, a digest mismatch InvalidCache
// "checksum mismatch for {shown}". `stop` ends the retries early. The bytes
// pass through `buffer`, one request at a time.
Status fetch_verified(arrow::fs::FileSystem& fs, const std::string& remote_path, const std::string& shown, int fd,
                      std::uint64_t size, const std::string& sha256, const RetryPolicy& policy,
                      const std::atomic<bool>& stop, FetchBuffer& buffer);

}  // namespace brivane
