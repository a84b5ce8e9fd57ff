// Threads that kvpak mount keeps for work no request waits for (restoring the files it hands the
// kernel ahead of a reader): started once, as starting threads for every request costs more
// than many small restores.
#pragma once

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
  // `most_waiting`: tasks queued at most; more are refused rather than piling up behind a
  // reader that has gone elsewhere.
  mount_helpers(std::size_t threads, std::size_t most_waiting) : most_waiting_(most_waiting) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  // Returns once every helper has finished the task at hand; tasks still queued are dropped.
  ~mount_helpers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting_.clear();
    }
    wake_.notify_all();
    threads_.clear();
  }
  mount_helpers(const mount_helpers&) = delete;
  mount_helpers& operator=(const mount_helpers&) = delete;

  // Queues `tasks` in order, first come first served, as many as there is room for; the count
  // queued (the first ones). A task must not throw.
  std::size_t post(std::vector<std::function<void()>>& tasks) {
    std::size_t queued = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto& task : tasks) {
        if (waiting_.size() >= most_waiting_) break;
        waiting_.push_back(std::move(task));
        ++queued;
      }
    }
    // As many helpers woken as there are tasks: waking all for one costs every other a switch.
    if (queued >= threads_.size())
      wake_.notify_all();
    else
      for (std::size_t i = 0; i < queued; ++i) wake_.notify_one();
    return queued;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      std::function<void()> task = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
  }

  const std::size_t most_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace cli
