// A growable byte buffer with cheap removal from the front, used as the read and
// write buffer of framed connections. Growth is geometric so that a large frame
// arriving in small reads is copied a bounded number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace net {

using Bytes = std::vector<std::uint8_t>;

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  const std::uint8_t* data() const { return buf_.get() + head_; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const { return buf_[head_ + i]; }

  // Room after the held bytes, without moving them.
  std::size_t spare() const { return cap_ - tail_; }
  // Held bytes plus spare room.
  std::size_t capacity() const { return cap_ - head_; }

  // Ensures spare() >= additional: moves the held bytes to the front when that is
  // enough, else grows to at least twice the capacity.
  void reserve(std::size_t additional);

  std::span<std::uint8_t> writable() { return {buf_.get() + tail_, cap_ - tail_}; }
  void commit(std::size_t n) { tail_ += n; }
  void append(std::span<const std::uint8_t> src) {
    reserve(src.size());
    if (!src.empty()) std::memcpy(buf_.get() + tail_, src.data(), src.size());
    tail_ += src.size();
  }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  Bytes take_front(std::size_t n) {
    Bytes out(data(), data() + n);
    consume(n);
    return out;
  }
  void clear() { head_ = tail_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, head_ = 0, tail_ = 0;
};

inline void ByteBuffer::reserve(std::size_t additional) {
  if (spare() >= additional) return;
  std::size_t live = size();
  if (head_ > 0 && cap_ - live >= additional && head_ >= live) {
    std::memmove(buf_.get(), buf_.get() + head_, live);
    head_ = 0;
    tail_ = live;
    return;
  }
  std::size_t want = live + additional;
  std::size_t grown = 2 * (cap_ - head_);
  std::size_t next = want > grown ? want : grown;
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(next);
  if (live) std::memcpy(fresh.get(), buf_.get() + head_, live);
  buf_ = std::move(fresh);
  cap_ = next;
  head_ = 0;
  tail_ = live;
}

}  // namespace net
