// The progress bar of `kvpak pack`: files and bytes done, rate and time left, redrawn on
// stderr from a thread of its own while the build runs.
//
// A build into a file makes one pass: each entry is written as soon as it and every entry
// before it are made, and the builder says so for each (entries_written()). A build into a
// pipe, which cannot seek back to the index, makes up to two passes over the sources. The first measures every source (for pak2
// by compressing it) so that the index can be written before any data; the second writes the
// stored bytes. The second pass is seen exactly, through the bytes that reach the package and
// the entry layout its index gives. The first writes nothing; a builder that can tell how far
// it got says so through measured(), and otherwise the bar follows the bytes the process has
// read so far (sources are read whole, in index order), where the system counts them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cli {

class pack_progress {
 public:
  // `sizes`: the source size of every entry, in index order. `reads_to_measure`: whether the
  // first pass reads the sources (compressing builds) and so takes time worth showing.
  pack_progress(std::vector<std::uint64_t> sizes, bool reads_to_measure);
  ~pack_progress();

  // Starts redrawing; without a call to start() nothing is ever drawn.
  void start();
  // Draws the finished state once more and wipes the line.
  void stop();

  // The builder's own account of its first pass.
  void measured(std::uint64_t files, std::uint64_t bytes);
  // The entries' end positions in the package, in index order, once the index is written.
  void set_layout(std::vector<std::uint64_t> ends);
  // Package bytes written so far.
  void set_written(std::uint64_t bytes) { written_.store(bytes, std::memory_order_relaxed); }
  // A build in one pass: the first `files` entries are written.
  void entries_written(std::uint64_t files);

  // The line as it would be drawn now in `columns` columns (kept apart from the drawing so it
  // can be looked at). Fields that do not fit are left out whole, the least telling first.
  std::string line(std::size_t columns);

 private:
  struct pass_state {
    std::uint64_t files = 0, bytes = 0;
    bool known = true;
  };
  pass_state first_pass();
  pass_state second_pass();
  void run();

  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint64_t> before_;  // before_[i]: bytes of the sources ahead of entry i
  std::uint64_t total_ = 0;
  bool reads_to_measure_;

  std::atomic<std::uint64_t> measured_files_{0}, measured_bytes_{0};
  std::atomic<bool> builder_measures_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> layout_ready_{false};
  std::atomic<std::uint64_t> entries_written_{0};
  std::atomic<bool> one_pass_{false};  // entries_written() was called
  std::vector<std::uint64_t> ends_;  // written once, before layout_ready_ is set
  std::optional<std::uint64_t> read_at_start_;

  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point second_started_;  // written once, before layout_ready_

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace cli
