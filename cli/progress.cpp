#include "cli/progress.h"

#include <algorithm>

#include "cli/columns.h"
#include "cli/os.h"
#include "cli/terminal.h"
#include "cli/units.h"

namespace cli {
namespace {

using steady = std::chrono::steady_clock;

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The columns a status line may take: one short of the edge, or the terminal wraps it.
std::size_t status_columns() { return os::terminal_width(stderr) - 1; }

std::string bar(double fraction, std::size_t width) {
  const auto full = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width));
  return "[" + std::string(full, '#') + std::string(width - full, '-') + "]";
}

}  // namespace

pack_progress::pack_progress(std::vector<std::uint64_t> sizes, bool reads_to_measure)
    : sizes_(std::move(sizes)), reads_to_measure_(reads_to_measure) {
  before_.resize(sizes_.size() + 1);
  for (std::size_t i = 0; i < sizes_.size(); ++i) before_[i + 1] = before_[i] + sizes_[i];
  total_ = before_.back();
}

pack_progress::~pack_progress() { stop(); }

void pack_progress::start() {
  started_ = steady::now();
  if (reads_to_measure_) read_at_start_ = os::bytes_read_by_process();
  // The first line is drawn before the build begins, however quickly it then ends.
  terminal::show_status(line(status_columns()));
  ticker_ = std::thread([this] { run(); });
}

void pack_progress::stop() {
  if (!ticker_.joinable()) return;
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  terminal::clear_status();
}

void pack_progress::run() {
  std::unique_lock guard(lock_);
  while (!wake_.wait_for(guard, std::chrono::milliseconds(200), [this] { return stopping_; })) {
    guard.unlock();
    terminal::show_status(line(status_columns()));
    guard.lock();
  }
}

void pack_progress::measured(std::uint64_t files, std::uint64_t bytes) {
  measured_files_.store(files, std::memory_order_relaxed);
  measured_bytes_.store(bytes, std::memory_order_relaxed);
  builder_measures_.store(true, std::memory_order_relaxed);
}

void pack_progress::set_layout(std::vector<std::uint64_t> ends) {
  ends_ = std::move(ends);
  second_started_ = steady::now();
  layout_ready_.store(true, std::memory_order_release);
}

void pack_progress::entries_written(std::uint64_t files) {
  entries_written_.store(files, std::memory_order_relaxed);
  one_pass_.store(true, std::memory_order_release);
}

pack_progress::pass_state pack_progress::first_pass() {
  pass_state p;
  if (builder_measures_.load(std::memory_order_relaxed)) {
    p.files = measured_files_.load(std::memory_order_relaxed);
    p.bytes = measured_bytes_.load(std::memory_order_relaxed);
    return p;
  }
  const auto now = read_at_start_ ? os::bytes_read_by_process() : std::nullopt;
  if (!now || *now < *read_at_start_) {
    p.known = false;
    return p;
  }
  // Sources are read whole and in index order, each then compressed: when the bytes read so
  // far cover the first k sources, the k-th is still being worked on.
  const std::uint64_t read = *now - *read_at_start_;
  const auto k = std::upper_bound(before_.begin(), before_.end(), read) - before_.begin() - 1;
  p.files = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(k - 1, 0)), sizes_.size());
  p.bytes = before_[p.files];
  return p;
}

pack_progress::pass_state pack_progress::second_pass() {
  pass_state p;
  if (one_pass_.load(std::memory_order_acquire)) {
    p.files = std::min<std::uint64_t>(entries_written_.load(std::memory_order_relaxed), sizes_.size());
    p.bytes = before_[p.files];
    return p;
  }
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  const auto k = std::upper_bound(ends_.begin(), ends_.end(), written) - ends_.begin();
  p.files = std::min<std::uint64_t>(static_cast<std::uint64_t>(k), sizes_.size());
  p.bytes = before_[p.files];
  return p;
}

std::string pack_progress::line(std::size_t columns) {
  const auto now = steady::now();
  // A build in one pass is shown as the writing pass of a build in two.
  const bool one_pass = one_pass_.load(std::memory_order_acquire);
  const bool second = one_pass || layout_ready_.load(std::memory_order_acquire);
  const std::size_t files = sizes_.size();
  const std::string elapsed_text = human_duration(seconds_between(started_, now));
  // Which pass runs and what it does: the first compresses every source to learn its stored
  // size, so that the index can go first; the second writes the stored bytes. On a narrow
  // terminal the pass stays when its description has to go.
  const line_field pass{reads_to_measure_ ? (second ? "pass 2/2" : "pass 1/2") : "", 7};
  const line_field doing{!reads_to_measure_ || second ? "writing" : "compressing to measure", 3};

  if (!second && !reads_to_measure_) {
    return fit_fields({{"preparing " + grouped(files) + " files", 3}, {"(" + human_size(total_) + ")", 1},
                       {elapsed_text, 2}},
                      columns);
  }
  const pass_state p = second ? second_pass() : first_pass();
  if (!p.known) {
    return fit_fields({pass, doing, {grouped(files) + " files", 5}, {"(" + human_size(total_) + ")", 1},
                       {elapsed_text, 2}},
                      columns);
  }

  // The whole run as units of work: one per source byte and pass (or per file, when all are
  // empty), so that the time left covers the pass still to come.
  const bool by_bytes = total_ > 0;
  const std::uint64_t per_pass = by_bytes ? total_ : files;
  const std::uint64_t in_pass = by_bytes ? p.bytes : p.files;
  const std::uint64_t passes = reads_to_measure_ ? 2 : 1;
  const std::uint64_t done = (second && reads_to_measure_ ? per_pass : 0) + in_pass;
  const std::uint64_t all = passes * per_pass;
  const double fraction = all ? static_cast<double>(done) / static_cast<double>(all) : 1.0;

  // When the terminal is narrow, the least telling fields go first, whole.
  std::vector<line_field> fields{pass,
                                 doing,
                                 {bar(fraction, 20), 1},
                                 {grouped(p.files) + "/" + grouped(files) + " files", 5},
                                 {human_size(p.bytes) + "/" + human_size(total_), 2}};
  const double pass_seconds = seconds_between(second && !one_pass ? second_started_ : started_, now);
  if (pass_seconds >= 0.5 && p.bytes > 0)
    fields.push_back({human_size(static_cast<std::uint64_t>(static_cast<double>(p.bytes) / pass_seconds)) + "/s", 0});
  const double elapsed = seconds_between(started_, now);
  if (elapsed >= 1 && done > 0 && done < all)
    fields.push_back(
        {human_duration(elapsed * static_cast<double>(all - done) / static_cast<double>(done)) + " left", 4});
  return fit_fields(fields, columns);
}

}  // namespace cli
