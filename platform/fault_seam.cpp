/*
 * Keeps one process-wide record of platform calls and of the failures ordered for them. Tests arm
 * faults and read totals; the hooks add to the counters and answer whether the current operation
 * is to fail. Each kind of fault has its own running count and window. Numbers and flags are
 * atomics, while the suffix and the read log are reached under the mutex, which the flags let
 * hooks skip when neither is in use.
 */
#include "platform/fault_seam.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform::seam {
namespace {

struct fault {
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> end{0};  // first == end: disarmed

  // The window is placed relative to the calls already seen: with 5 seen, `after` 2 and `count` 1
  // give [7, 8), so calls 5 and 6 pass and call 7 fails. Arming again replaces the earlier window.
  void arm(std::uint64_t after, std::uint64_t count) {
    const std::uint64_t base = seen.load();
    first = base + after;
    end = base + after + count;
  }
  // Counts one call and says whether it falls in the armed window.
  bool hit() {
    const std::uint64_t n = seen.fetch_add(1, std::memory_order_relaxed);
    return n >= first.load(std::memory_order_relaxed) && n < end.load(std::memory_order_relaxed);
  }
  // Assigned right to left: `end` becomes 0 first, which closes the window before the count
  // restarts.
  void clear() { seen = first = end = 0; }
};

struct state {
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(call::count_)> calls{};
  std::atomic<std::int64_t> handles{0};
  std::atomic<std::int64_t> pages{0};
  std::atomic<std::uint64_t> largest_block{0};
  fault writes, reads, opens, allocs, listings, steps;
  std::atomic<bool> recording{false};
  std::atomic<bool> has_suffix{false};
  std::mutex mutex;  // guards the two members below
  std::u16string open_suffix;
  std::vector<std::uint32_t> read_log;
};

state& the() {
  static state s;
  return s;
}

}  // namespace

// Handles and pages still held now drop out of the totals, so releasing one afterwards takes its
// total below zero.
void reset() {
  state& s = the();
  for (auto& c : s.calls) c = 0;
  s.handles = 0;
  s.pages = 0;
  s.largest_block = 0;
  s.writes.clear();
  s.reads.clear();
  s.opens.clear();
  s.allocs.clear();
  s.recording = false;
  s.listings.clear();
  s.steps.clear();
  s.has_suffix = false;
  std::lock_guard lock(s.mutex);
  s.open_suffix.clear();
  s.read_log.clear();
}

std::uint64_t calls(call c) { return the().calls[static_cast<std::size_t>(c)].load(); }
std::int64_t open_handles() { return the().handles.load(); }
std::int64_t live_pages() { return the().pages.load(); }
std::uint64_t largest_page_block() { return the().largest_block.load(); }

void short_writes(std::uint64_t after, std::uint64_t count) { the().writes.arm(after, count); }
void short_reads(std::uint64_t after, std::uint64_t count) { the().reads.arm(after, count); }
void failing_opens(std::uint64_t after, std::uint64_t count) { the().opens.arm(after, count); }
void failing_allocs(std::uint64_t after, std::uint64_t count) { the().allocs.arm(after, count); }
void dots_last(std::uint64_t after, std::uint64_t count) { the().listings.arm(after, count); }
void halt_at_step(std::uint64_t after) { the().steps.arm(after, 1); }

void failing_open_of(std::u16string suffix) {
  state& s = the();
  std::lock_guard lock(s.mutex);
  s.open_suffix = std::move(suffix);
  // Every path ends with an empty suffix, so an empty one must leave the flag off.
  s.has_suffix = !s.open_suffix.empty();
}

void record_reads(bool on) { the().recording = on; }

std::vector<std::uint32_t> read_sizes() {
  state& s = the();
  std::lock_guard lock(s.mutex);
  return s.read_log;
}

bool write_fails() { return the().writes.hit(); }
bool read_fails() { return the().reads.hit(); }
bool alloc_fails() { return the().allocs.hit(); }
bool dots_come_last() { return the().listings.hit(); }
void step() {
  if (the().steps.hit()) std::_Exit(137);  // what a kill leaves: no destructor, no flush
}

bool open_fails(const char16_t* path) {
  state& s = the();
  // Asked first, so that every open is counted, including those the suffix would fail.
  if (s.opens.hit()) return true;
  if (!s.has_suffix.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(s.mutex);
  return std::u16string_view(path).ends_with(s.open_suffix);
}

void note_call(call c) {
  the().calls[static_cast<std::size_t>(c)].fetch_add(1, std::memory_order_relaxed);
}

void note_read(std::uint32_t size) {
  state& s = the();
  if (!s.recording.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(s.mutex);
  s.read_log.push_back(size);
}

void note_handle(std::int64_t delta) { the().handles.fetch_add(delta, std::memory_order_relaxed); }
void note_page(std::int64_t delta) { the().pages.fetch_add(delta, std::memory_order_relaxed); }

void note_page_block(std::uint64_t size) {
  std::atomic<std::uint64_t>& largest = the().largest_block;
  std::uint64_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`: storing 4096 over 1024 stops once another thread has put
  // 8192 there.
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace platform::seam
