// Decoding time of embedded metadata against the number of keys in one
// record: distinct keys outside a one-field schema, and a wide schema whose
// fields come in reverse order. Time per key should stay flat as records
// grow (it grew with the record when keys were scanned).
// Usage: bench_embedded_metadata_keys [max_keys]   (default 640000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/embedded_metadata.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* name, std::uint64_t keys, std::size_t bytes, double seconds, bool ok) {
  std::printf("%-28s %8llu keys %10zu bytes %10.3f ms  %7.1f ns/key  (%s)\n", name,
              static_cast<unsigned long long>(keys), bytes, seconds * 1e3, seconds * 1e9 / static_cast<double>(keys),
              ok ? "decoded" : "refused");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t max_keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 640000;
  for (std::uint64_t n = 10000; n <= max_keys; n *= 4) {
    const brivane::MetadataSchema one{{"a", brivane::MetadataKind::Int}};
    std::string json = "{\"a\":1";
    for (std::uint64_t k = 0; k < n; ++k) json += ",\"k" + std::to_string(k) + "\":0";
    json += "}";
    auto start = Clock::now();
    auto row = brivane::decode_embedded_metadata(json, one);
    report("unknown keys, 1 field", n, json.size(), seconds_since(start), row.ok());

    brivane::MetadataSchema wide;
    for (std::uint64_t k = 0; k < n; ++k) wide.push_back({"f" + std::to_string(k), brivane::MetadataKind::Int});
    json = "{";
    for (std::uint64_t k = n; k-- > 0;) json += "\"f" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    json.back() = '}';
    start = Clock::now();
    row = brivane::decode_embedded_metadata(json, wide);
    report("wide schema, reversed keys", n, json.size(), seconds_since(start), row.ok());
  }
  return 0;
}
