#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace wgk {

// Text grown with realloc. Past the allocator's mapping threshold a block is a mapping of its
// own, which realloc extends or moves without copying, so a large text never holds an old and a
// new copy at once as a growing std::string does; room reserved and not yet written costs no
// memory.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(GrowingText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingText& operator=(GrowingText&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;
  ~GrowingText() { std::free(data_); }

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  void reserve(std::size_t n) {
    if (n > capacity_) regrow(n);
  }
  // `n` more bytes at the end, to be written by the caller.
  char* extend(std::size_t n) {
    if (size_ + n > capacity_) regrow(std::max(size_ + n, capacity_ + capacity_ / 2));
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(std::string_view text) {
    if (!text.empty()) std::memcpy(extend(text.size()), text.data(), text.size());
  }
  GrowingText& append(const char* text, std::size_t n) {
    append(std::string_view(text, n));
    return *this;
  }
  void push_back(char c) { *extend(1) = c; }
  void resize(std::size_t n) {
    if (n > size_) {
      extend(n - size_);
    } else {
      size_ = n;
    }
  }
  void clear() { size_ = 0; }
  // Gives the room back.
  void release() {
    std::free(std::exchange(data_, nullptr));
    size_ = capacity_ = 0;
  }

 private:
  void regrow(std::size_t n) {
    n = std::max<std::size_t>(n, 256);
    void* grown = std::realloc(data_, n);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = n;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A scrape body in parts, sent one after another: the families of a device dump are written
// side by side as the dump is read, each into a part of its own, so nothing about the peers is
// kept between one family and the next.
class ScrapeText {
 public:
  static constexpr std::size_t kParts = 4;

  GrowingText& part(std::size_t i) { return parts_[i]; }
  const GrowingText& part(std::size_t i) const { return parts_[i]; }
  std::size_t size() const {
    std::size_t n = 0;
    for (const GrowingText& p : parts_) n += p.size();
    return n;
  }
  void clear() {
    for (GrowingText& p : parts_) p.clear();
  }
  void release() {
    for (GrowingText& p : parts_) p.release();
  }
  std::string whole() const {
    std::string out;
    out.reserve(size());
    for (const GrowingText& p : parts_) out.append(p.view());
    return out;
  }

 private:
  std::array<GrowingText, kParts> parts_;
};

}  // namespace wgk
