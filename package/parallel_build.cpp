#include "package/parallel_build.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "package/build_package.h"
#include "package/entry_table.h"
#include "package/formats.h"
#include "stg/stream_size_counter.h"
#include "stg/vector_writer.h"
#include "tool/file_list.h"

namespace kvpak {
namespace {

// Runs fn(i) for every i below `count` on up to `jobs` threads; the first exception that a
// call throws is rethrown here once every thread has stopped.
template <class Fn>
void parallel_for(std::size_t count, unsigned jobs, Fn fn) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

template <class F>
bool build_format(file_list& list, tzn::stg::archive& archive, std::uint32_t index_start,
                  const build_options& options) {
  using entry = typename F::entry;
  const unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());

  entry_table<entry> table;
  fill_table(table, list);
  auto& entries = table.entries();
  auto path = [&](std::size_t i) { return list.root + entries[i].name; };
  auto measure = [&](std::size_t i, bool keep) {
    if (options.stored_bytes)
      if (auto stored = options.stored_bytes(entries[i].name, path(i))) return supplied_measure(std::move(*stored));
    return measure_source<F>(path(i), keep);
  };

  tzn::stg::stream_size_counter counter;
  table.serialize(counter);
  std::uint64_t position = std::uint64_t{index_start} + counter.byte_count;
  if (position > UINT32_MAX) return false;

  // Placing. Measuring a compressed source means compressing it: keep what fits the budget.
  std::vector<source_measure> measures(entries.size());
  std::atomic<std::size_t> budget_left{options.memory_budget};
  parallel_for(entries.size(), jobs, [&](std::size_t i) {
    source_measure m = measure(i, F::compressed);
    if (m.stored) {
      std::size_t left = budget_left.load();
      const std::size_t need = m.stored->size();
      while (left >= need && !budget_left.compare_exchange_weak(left, left - need)) {
      }
      if (left < need) m.stored.reset();
    }
    measures[i] = std::move(m);
  });
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!place_entry(entries[i], measures[i], position)) return false;
  if (!readers_accept(entries)) return false;

  // The index in one write rather than one per field.
  std::vector<unsigned char> index;
  index.reserve(counter.byte_count);
  tzn::stg::vector_writer index_writer(&index);
  table.serialize(index_writer);
  archive.transfer(index.data(), static_cast<std::uint32_t>(index.size()));
  index = {};

  // Writing, in index order. Entries whose stored bytes were not kept are made again in
  // batches, on several threads, a batch bounded in count and in bytes.
  const std::size_t batch_bytes = std::max<std::size_t>(options.memory_budget / 4, std::size_t{16} << 20);
  std::vector<std::size_t> batch;
  for (std::size_t first = 0; first < entries.size();) {
    batch.clear();
    std::size_t last = first, bytes = 0;
    for (; last < entries.size() && batch.size() < std::size_t{jobs} * 4; ++last) {
      const entry& e = entries[last];
      if (e.size == 0 || measures[last].stored) continue;
      if (!batch.empty() && bytes + e.size > batch_bytes) break;
      batch.push_back(last);
      bytes += e.size;
    }
    parallel_for(batch.size(), jobs, [&](std::size_t k) {
      measures[batch[k]] = measure(batch[k], true);
    });
    for (; first < last; ++first) {
      const entry& e = entries[first];
      auto& kept = measures[first].stored;
      if (!emit_entry<F>(e, path(first), archive, kept ? &*kept : nullptr)) return false;
      if (options.on_entry) options.on_entry({e.name.c_str(), e.size, measures[first].opened});
      kept.reset();
    }
  }
  return true;
}

}  // namespace

bool build(const format_magic& format, file_list& list, tzn::stg::archive& archive, std::uint32_t start,
           const build_options& options) {
  if (archive.is_loading()) return false;
  if (start > UINT32_MAX - sizeof(format.bytes)) return false;
  const auto index_start = start + static_cast<std::uint32_t>(sizeof(format.bytes));
  auto write_magic = [&] {
    format_magic m = format;
    archive.transfer(m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()));
  };
  if (format == pak0_magic) return write_magic(), build_format<pak0>(list, archive, index_start, options);
  if (format == pak1_magic) return write_magic(), build_format<pak1>(list, archive, index_start, options);
  if (format == pak2_magic) return write_magic(), build_format<pak2>(list, archive, index_start, options);
  return false;
}

}  // namespace kvpak
