// Storage for a large buffer that is filled once and then read, such as a package's index read
// from its file. Where the system offers them it is backed by huge pages, so that filling it
// takes a page fault per 2 MiB rather than one per 4 KiB: on a package of millions of entries
// the faults of 4 KiB pages cost far more than reading the index itself. Pages are given on
// first touch, so a block larger than what is written into it costs only its address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

class page_block {
 public:
  page_block() noexcept = default;
  // Zero-filled storage of `size` bytes (none for 0). Throws std::bad_alloc.
  explicit page_block(std::size_t size);
  page_block(page_block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  page_block& operator=(page_block&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  page_block(const page_block&) = delete;
  page_block& operator=(const page_block&) = delete;
  ~page_block() { release(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // what the system holds for it, from data_
};

// `n` values of a trivial type in a page block, zero-filled.
template <class T>
class page_array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  page_array() noexcept = default;
  explicit page_array(std::size_t n)
      : block_(n > SIZE_MAX / sizeof(T) ? throw std::bad_alloc() : n * sizeof(T)), size_(n) {}

  T* data() noexcept { return reinterpret_cast<T*>(block_.data()); }
  const T* data() const noexcept { return reinterpret_cast<const T*>(block_.data()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }

 private:
  page_block block_;
  std::size_t size_ = 0;
};

}  // namespace platform
