// Threads that kvpak mount keeps for work a request splits into many pieces (restoring the files
// it hands the kernel ahead): started once, as starting threads for every request costs more
// than many small restores.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

class mount_helpers {
 public:
  explicit mount_helpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~mount_helpers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }
  mount_helpers(const mount_helpers&) = delete;
  mount_helpers& operator=(const mount_helpers&) = delete;

  // Calls `work(i)` for every i below `count`, on the calling thread and on every helper free
  // to join in; returns when all calls have returned. `work` must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& work) {
    batch b{count, work};
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(&b);
    }
    wake_.notify_all();
    b.take_part();
    std::unique_lock lock(mutex_);
    // Taken off the queue before waiting: no helper joins in after this.
    if (const auto it = std::find(waiting_.begin(), waiting_.end(), &b); it != waiting_.end()) waiting_.erase(it);
    b.finished.wait(lock, [&] { return b.helping == 0; });
  }

 private:
  struct batch {
    batch(std::size_t n, const std::function<void(std::size_t)>& w) : count(n), work(w) {}
    std::size_t count;
    const std::function<void(std::size_t)>& work;
    std::atomic<std::size_t> next{0};
    int helping = 0;  // helpers at work on it, under the mutex
    std::condition_variable finished;
    void take_part() {
      for (std::size_t i; (i = next++) < count;) work(i);
    }
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      batch* b = waiting_.front();
      waiting_.pop_front();
      ++b->helping;
      // Others join in too, as long as something of it is left to take.
      if (b->next < b->count) waiting_.push_back(b);
      lock.unlock();
      b->take_part();
      lock.lock();
      if (const auto it = std::find(waiting_.begin(), waiting_.end(), b); it != waiting_.end()) waiting_.erase(it);
      if (--b->helping == 0) b->finished.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<batch*> waiting_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace cli
