#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace ult {

// Objects that calls on any thread borrow and give back, so that a call does not make its own:
// zlib states, buffers that grow to fit. It stands where a thread-local object would: under
// mingw a thread-local object's destructor can run after the thread's storage was freed.
//
// Borrowing and giving back take no lock: each looks at the slots in turn with one atomic
// exchange. At most `Slots` idle objects are kept; when more are out at once, the extra ones
// are made on demand and deleted when given back to a full pool.
template <class T, std::size_t Slots = 64>
class object_pool {
 public:
  // A borrowed object, given back when the loan ends.
  class loan {
   public:
    loan(const loan&) = delete;
    loan& operator=(const loan&) = delete;
    ~loan() { pool_.give_back(std::move(object_)); }

    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

   private:
    friend class object_pool;
    loan(object_pool& pool, std::unique_ptr<T> object) : pool_(pool), object_(std::move(object)) {}

    object_pool& pool_;
    std::unique_ptr<T> object_;
  };

  object_pool() = default;
  object_pool(const object_pool&) = delete;
  object_pool& operator=(const object_pool&) = delete;
  ~object_pool() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
  }

  loan borrow() {
    for (auto& slot : slots_)
      if (slot.load(std::memory_order_relaxed))
        if (T* object = slot.exchange(nullptr, std::memory_order_acquire))
          return loan(*this, std::unique_ptr<T>(object));
    return loan(*this, std::make_unique<T>());
  }

 private:
  void give_back(std::unique_ptr<T> object) {
    for (auto& slot : slots_) {
      T* empty = nullptr;
      if (!slot.load(std::memory_order_relaxed) &&
          slot.compare_exchange_strong(empty, object.get(), std::memory_order_release, std::memory_order_relaxed)) {
        object.release();
        return;
      }
    }
  }

  std::array<std::atomic<T*>, Slots> slots_{};
};

}  // namespace ult
