#pragma once

#include <condition_variable>
#include <mutex>

namespace test {

// Lets a number of threads start a race together: each arrives and waits until all have.
// (Not std::latch: under mingw its wait, built on a shared pool of condition variables, was
// seen to miss the last arrival's wake-up and block for ever.)
class start_line {
 public:
  explicit start_line(int parties) : left_(parties) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) {
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int left_;
};

}  // namespace test
