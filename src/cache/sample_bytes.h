// A sample's bytes as they travel through the writer: either an owned
// byte string allocated without zero-filling (copied in exactly once,
// straight from where it came from), or bytes someone else owns and keeps
// unchanged until told to let go (a large payload handed on from where the
// caller made it, without a copy). Either way they are from then on only
// moved (to a worker and back, into the shard writer, to the digests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace brivane {

// How bytes owned elsewhere are let go of: `release(owner)` runs exactly
// once, on whichever thread drops them last, and must not block.
struct BytesHold {
  void (*release)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
};

class SampleBytes {
 public:
  SampleBytes() = default;
  explicit SampleBytes(std::size_t n)
      : owned_(n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr), data_(owned_.get()), size_(n) {}
  // Takes over `n` bytes at `data` (allocated with new[]).
  SampleBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t n)
      : owned_(std::move(data)), data_(owned_.get()), size_(n) {}
  // The `n` bytes at `data`, which `hold` keeps unchanged until released.
  SampleBytes(const std::uint8_t* data, std::size_t n, BytesHold hold) : data_(data), size_(n), hold_(hold) {}

  SampleBytes(SampleBytes&& other) noexcept
      : owned_(std::move(other.owned_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        hold_(std::exchange(other.hold_, BytesHold{})) {}
  SampleBytes& operator=(SampleBytes&& other) noexcept {
    if (this != &other) {
      let_go();
      owned_ = std::move(other.owned_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      hold_ = std::exchange(other.hold_, BytesHold{});
    }
    return *this;
  }
  ~SampleBytes() { let_go(); }

  const std::uint8_t* data() const { return data_; }
  // Where to write the bytes of an owned string (null for held ones).
  std::uint8_t* writable() { return owned_.get(); }
  std::size_t size() const { return size_; }

 private:
  void let_go() noexcept {
    if (hold_.release != nullptr) hold_.release(hold_.owner);
    hold_ = BytesHold{};
  }

  std::unique_ptr<std::uint8_t[]> owned_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  BytesHold hold_;
};

}  // namespace brivane
