// Storage for large buffers that are filled once and then read, such as a package's index read
// from its file or the tables made over it. Where the system offers them it is backed by huge
// pages, so that filling it takes a page fault per 2 MiB rather than one per 4 KiB, and reading
// it far fewer misses of the address cache: on a package of millions of entries the faults of
// 4 KiB pages cost far more than reading the index itself. Pages are given on first touch, so
// storage larger than what is written into it costs only its address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace platform {

// Zero-filled storage of `size` bytes, at least 1. Throws std::bad_alloc.
std::byte* allocate_pages(std::size_t size);
// Gives back storage allocate_pages(size) gave.
void free_pages(std::byte* pages, std::size_t size) noexcept;

// Storage of allocate_pages() owned: one block of `size` bytes (none for 0).
class page_block {
 public:
  page_block() noexcept = default;
  explicit page_block(std::size_t size) : data_(size ? allocate_pages(size) : nullptr), size_(size) {}
  page_block(page_block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  page_block& operator=(page_block&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  page_block(const page_block&) = delete;
  page_block& operator=(const page_block&) = delete;
  ~page_block() { release(); }

  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept {
    if (data_) free_pages(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// An allocator of the same storage, for containers that grow to millions of elements: small
// requests come from the usual heap, as the pages would cost more than they save.
template <class T>
struct page_allocator {
  using value_type = T;
  static constexpr std::size_t least_pages = std::size_t{1} << 20;

  page_allocator() noexcept = default;
  template <class U>
  page_allocator(const page_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < least_pages) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    return reinterpret_cast<T*>(allocate_pages(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < least_pages)
      ::operator delete(p, std::align_val_t{alignof(T)});
    else
      free_pages(reinterpret_cast<std::byte*>(p), n * sizeof(T));
  }
  template <class U>
  bool operator==(const page_allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform
