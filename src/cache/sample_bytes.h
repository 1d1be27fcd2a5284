// An owned byte string allocated without zero-filling: a sample's data is
// copied in exactly once, straight from where it came from, and from then on
// only moved (to a worker and back, into the shard writer, to the digests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brivane {

class SampleBytes {
 public:
  SampleBytes() = default;
  explicit SampleBytes(std::size_t n) : data_(n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr), size_(n) {}
  // Takes over `n` bytes at `data` (allocated with new[]).
  SampleBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t n) : data_(std::move(data)), size_(n) {}
  SampleBytes(SampleBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  SampleBytes& operator=(SampleBytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // Gives up the allocation, leaving this empty.
  std::unique_ptr<std::uint8_t[]> release() {
    size_ = 0;
    return std::move(data_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace brivane
