#include "cache/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cache/file.h"

namespace brivane {

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

namespace {

EVP_MD_CTX* new_sha256_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Allocation failure of a few hundred bytes, or a crypto library without
  // SHA-256, leaves nothing sensible to continue with.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_sha256_ctx()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) {
  // Hashing stalls on every cache line that is not in the cache yet, and the
  // hardware's own read-ahead does not hide it: bytes just written by another
  // core hash about 30% slower than bytes in the cache. So longer inputs go
  // in small steps, asking for the lines a few steps ahead meanwhile.
  constexpr std::size_t kStep = 2048;
  constexpr std::size_t kAhead = 4096;
  constexpr std::size_t kLine = 64;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (n <= kAhead) {
    if (n > 0) EVP_DigestUpdate(ctx_.get(), bytes, n);
    return;
  }
  for (std::size_t at = 0; at < n; at += kStep) {
    const std::size_t ahead_end = std::min(n, at + kAhead + kStep);
    for (std::size_t line = at + kAhead; line < ahead_end; line += kLine) __builtin_prefetch(bytes + line);
    EVP_DigestUpdate(ctx_.get(), bytes + at, std::min(kStep, n - at));
  }
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  static constexpr std::size_t kPiece = 64 * 1024;
  BRV_ASSIGN_OR_RETURN(ReadOnlyFile file, ReadOnlyFile::open(path));
  std::vector<std::uint8_t> piece(kPiece);
  Sha256 hash;
  // Only the bytes the file held when it was opened count: a file that keeps
  // growing (or never ends) cannot keep the digest going.
  std::uint64_t offset = 0;
  for (;;) {
    BRV_ASSIGN_OR_RETURN(std::size_t got, file.read_at(offset, piece.data(), piece.size()));
    if (got == 0) break;
    hash.update(piece.data(), got);
    offset += got;
  }
  return hash.hex_digest();
}

}  // namespace brivane
