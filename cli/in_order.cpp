#include "cli/in_order.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/processors.h"

namespace cli {

// The processors this process may use (its affinity mask and control-group quota), not the
// machine's: threads beyond them only take turns.
unsigned default_jobs() { return std::min(256u, platform::usable_processors()); }

namespace {

// Each thread starts on a stretch of the items of its own and, when that is done, helps with
// the stretch that has the most left. Neighbouring entries mostly lie in one folder and in one
// part of the package file; a thread working through a stretch of them keeps to its own
// folders (making files in one folder is serialized by the file system) and its own pages.
class runner {
 public:
  runner(const in_order_work& w, unsigned threads) : w_(w), heads_(w.count, 1), done_(w.count, 0) {
    if (!w.then.empty())
      for (std::size_t next : w.then)
        if (next != no_item) heads_[next] = 0;
    const std::size_t chains = static_cast<std::size_t>(std::count(heads_.begin(), heads_.end(), 1));
    threads_ = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, chains)));
    stretches_ = std::make_unique<stretch[]>(threads_);
    for (unsigned t = 0; t < threads_; ++t) {
      stretches_[t].next = w.count * t / threads_;
      stretches_[t].end = w.count * (t + 1) / threads_;
    }
  }

  unsigned threads() const { return threads_; }

  void thread(unsigned number) {
    try {
      std::vector<std::size_t> worked;
      for (stretch* s = &stretches_[number]; s; s = fullest()) {
        while (!failed_.load(std::memory_order_relaxed)) {
          const std::size_t first = s->next.fetch_add(batch, std::memory_order_relaxed);
          if (first >= s->end) break;
          worked.clear();
          for (std::size_t i = first; i < std::min(first + batch, s->end); ++i)
            if (heads_[i]) work_chain(number, i, worked);
          if (w_.publish) finished(worked);
        }
        if (failed_.load(std::memory_order_relaxed)) break;
      }
    } catch (...) {
      const std::lock_guard guard(lock_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Items are taken from a stretch, and told as finished, this many at a time: one lock for
  // each batch rather than for each item.
  static constexpr std::size_t batch = 64;

  struct alignas(64) stretch {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };

  // The stretch with the most items left; null when none has any.
  stretch* fullest() {
    stretch* best = nullptr;
    std::size_t most = 0;
    for (unsigned t = 0; t < threads_; ++t) {
      const std::size_t next = stretches_[t].next.load(std::memory_order_relaxed);
      const std::size_t left = next < stretches_[t].end ? stretches_[t].end - next : 0;
      if (left > most) best = &stretches_[t], most = left;
    }
    return best;
  }

  void work_chain(unsigned number, std::size_t first, std::vector<std::size_t>& worked) {
    for (std::size_t i = first; i != no_item && !failed_.load(std::memory_order_relaxed);
         i = w_.then.empty() ? no_item : w_.then[i]) {
      w_.work(number, i);
      worked.push_back(i);
    }
  }

  void finished(const std::vector<std::size_t>& worked) {
    const std::lock_guard guard(lock_);
    for (const std::size_t i : worked) done_[i] = 1;
    while (published_ < w_.count && done_[published_] && !failed_) w_.publish(published_++);
  }

  const in_order_work& w_;
  std::vector<char> heads_;
  unsigned threads_ = 1;
  std::unique_ptr<stretch[]> stretches_;
  std::atomic<bool> failed_{false};
  std::mutex lock_;  // guards what follows, and keeps publish() to one thread at a time
  std::vector<char> done_;
  std::size_t published_ = 0;
  std::exception_ptr error_;
};

}  // namespace

void run_in_order(const in_order_work& w, unsigned threads) {
  runner r(w, threads);
  std::vector<std::thread> pool;
  pool.reserve(r.threads() - 1);
  try {
    for (unsigned t = 1; t < r.threads(); ++t) pool.emplace_back([&r, t] { r.thread(t); });
  } catch (const std::system_error&) {
    // No more threads to be had: those that started share the work.
  }
  r.thread(0);
  for (auto& t : pool) t.join();
  r.rethrow();
}

}  // namespace cli
