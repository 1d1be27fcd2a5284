#include "remote/remote_fetch.h"

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <random>
#include <string_view>
#include <thread>

#include "cache/sha256.h"

namespace brivane {
namespace {

// Each read of an object stream is one ranged request: large reads keep the
// requests per shard (and their latency) few, at a buffer per download.
constexpr std::int64_t kChunk = 8 << 20;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Status write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return ModuleError::io_errno(errno);
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return ok_status();
}

enum class Outcome { kDone, kRetry, kFail };

struct Attempt {
  Outcome outcome;
  ModuleError error;
};

Attempt fail(ModuleError error) { return {Outcome::kFail, std::move(error)}; }
Attempt retry(ModuleError error) { return {Outcome::kRetry, std::move(error)}; }

Attempt from_arrow(const arrow::Status& status, const std::string& shown) {
  ModuleError error = ModuleError::io("failed to fetch " + shown + ": " + status.ToString());
  return is_transient(status) ? retry(std::move(error)) : fail(std::move(error));
}

Attempt fetch_once(arrow::fs::FileSystem& fs, const std::string& remote_path, const std::string& shown, int fd,
                   std::uint64_t size, const std::string& sha256, const std::atomic<bool>& stop,
                   std::uint8_t* buffer) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(ModuleError::io("failed to fetch " + shown + ": " + os_error_text(errno)));
  }
  // The size comes from the manifest: no request for the object's size
  // first. Only `size` bytes are ever read, and they must match the digest.
  arrow::fs::FileInfo info(remote_path, arrow::fs::FileType::File);
  info.set_size(static_cast<std::int64_t>(size));
  auto opened = fs.OpenInputStream(info);
  if (!opened.ok()) return from_arrow(opened.status(), shown);
  std::shared_ptr<arrow::io::InputStream> stream = *opened;
  Sha256 digest;
  std::uint64_t got = 0;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return fail(ModuleError::io("fetching " + shown + " was stopped"));
    // Straight into the buffer: the S3 client writes the response body there.
    auto read = stream->Read(kChunk, buffer);
    if (!read.ok()) return from_arrow(read.status(), shown);
    if (*read == 0) break;
    const auto n = static_cast<std::uint64_t>(*read);
    if (got + n > size) return fail(ModuleError::invalid_cache("shard length mismatch for " + shown));
    digest.update(buffer, static_cast<std::size_t>(n));
    if (Status written = write_all(fd, buffer, static_cast<std::size_t>(n)); !written.ok()) {
      return fail(ModuleError::io("failed to store " + shown + ": " + written.error().payload()));
    }
    got += n;
  }
  (void)stream->Close();
  // A short object is most likely a connection cut off mid-body.
  if (got < size) return retry(ModuleError::invalid_cache("shard length mismatch for " + shown));
  if (digest.hex_digest() != sha256) return fail(ModuleError::invalid_cache("checksum mismatch for " + shown));
  return {Outcome::kDone, ModuleError::worker_failed()};
}

}  // namespace

std::uint8_t* FetchBuffer::get() {
  if (!bytes_) {
    try {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kChunk));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return bytes_.get();
}

std::int64_t FetchBuffer::size() const { return kChunk; }

Result<RemoteDir> remote_dir(const std::string& uri, const std::string& shown) {
  std::string path;
  // The schemes beyond the local one live in modules of the wheel (such as
  // libarrow_s3) that register themselves when pyarrow.fs loads them; the
  // brivane package has always used pyarrow.fs on the URI before this.
  auto fs = arrow::fs::FileSystemFromUri(uri, &path);
  if (!fs.ok()) return ModuleError::invalid_argument("cannot use " + shown + ": " + fs.status().ToString());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return RemoteDir{*fs, path, shown};
}

bool is_transient(const arrow::Status& status) {
  if (!status.IsIOError()) return false;
  const std::string text = status.message();
  for (std::string_view permanent : {"does not exist", "NO_SUCH", "[code 404]", "ACCESS_DENIED", "[code 403]",
                                     "[code 400]", "INVALID_ACCESS_KEY", "SIGNATURE_DOES_NOT_MATCH", "Not a file",
                                     "No such file or directory", "Permission denied"}) {
    if (contains(text, permanent)) return false;
  }
  return true;
}

Status fetch_verified(arrow::fs::FileSystem& fs, const std::string& remote_path, const std::string& shown, int fd,
                      std::uint64_t size, const std::string& sha256, const RetryPolicy& policy,
                      const std::atomic<bool>& stop, FetchBuffer& buffer) {
  std::uint8_t* bytes = buffer.get();
  if (bytes == nullptr) {
    return ModuleError::out_of_memory("cannot fetch " + shown + ": no memory for a " + std::to_string(buffer.size()) +
                                      "-byte download buffer");
  }
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto backoff = policy.first_backoff;
  for (int attempt = 1;; ++attempt) {
    Attempt result = fetch_once(fs, remote_path, shown, fd, size, sha256, stop, bytes);
    if (result.outcome == Outcome::kDone) return ok_status();
    if (result.outcome == Outcome::kFail || attempt >= policy.attempts || stop.load(std::memory_order_relaxed)) {
      return std::move(result.error);
    }
    // Full jitter: processes throttled together do not retry together.
    std::uniform_int_distribution<long> wait(backoff.count() / 2, backoff.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(jitter)));
    backoff = std::min(backoff * 2, policy.max_backoff);
  }
}

}  // namespace brivane
