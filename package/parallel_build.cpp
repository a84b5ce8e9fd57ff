#include "package/parallel_build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "package/build_package.h"
#include "package/entry_table.h"
#include "package/formats.h"
#include "platform/processors.h"
#include "stg/archive_writer.h"
#include "stg/gathering_writer.h"
#include "stg/sparse_writer.h"
#include "stg/stream_size_counter.h"
#include "stg/vector_writer.h"
#include "package/file_list.h"

namespace kvpak::detail {

namespace {

// Runs fn(i, work) for every i below `count` on up to `jobs` threads, each with its own
// source_work compressing at `level`; the first exception that a call throws is rethrown here
// once every thread has stopped.
template <class Fn>
void parallel_for(std::size_t count, unsigned jobs, unsigned level, Fn fn) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    source_work scratch(level);
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        fn(i, scratch);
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

unsigned thread_count(const build_settings& options) {
  return options.jobs ? options.jobs : platform::usable_processors();
}

// The index of a build, filled from the list: where its data area begins, and its bytes.
// (GCC 12 reports a write past the end of the empty vector that `bytes` fills, where
// vector::insert's growth is inlined; the growth makes room first.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
template <class F>
struct build_index {
  file_list& list;
  entry_table<typename F::entry> table;
  std::uint64_t index_size = 0;
  std::uint64_t data_start = 0;

  build_index(file_list& from, std::uint32_t index_start) : list(from) {
    fill_table(table, list);
    tzn::stg::stream_size_counter counter;
    table.serialize(counter);
    index_size = counter.byte_count;
    data_start = index_start + index_size;
  }

  std::vector<typename F::entry>& entries() { return table.entries(); }

  // The index in one piece, to be written in one write rather than one per field.
  std::vector<unsigned char> bytes() {
    std::vector<unsigned char> index;
    index.reserve(index_size);
    tzn::stg::vector_writer index_writer(&index);
    table.serialize(index_writer);
    return index;
  }
};

// Where entry i's source is: the root followed by its name, or what the caller says.
std::u16string source_path(const build_settings& options, const file_list& list, const std::u16string& name,
                           std::size_t i) {
  return options.sources.empty() ? list.root + name : options.sources[i].path;
}

// An entry's measure: the stored bytes the caller has for its source, or those made from it.
template <class F>
source_measure measure_entry(const build_settings& options, const std::u16string& name, const std::u16string& path,
                             bool keep, source_work& work, stored_bytes room = {}, std::size_t i = 0) {
  if (!options.sources.empty() && options.sources[i].in_memory)
    return measure_memory<F>(options.sources[i].bytes, work, std::move(room));
  stored_supply supply;
  if (options.known_stored)
    supply = [&](std::span<const unsigned char> source, stored_bytes& out) {
      return options.known_stored(name, source, out);
    };
  return measure_source<F>(path, keep, work, std::move(room), supply);
}

template <class F>
bool build_format(file_list& list, tzn::stg::archive& archive, std::uint32_t index_start,
                  const build_settings& options) {
  const unsigned jobs = thread_count(options);
  build_index<F> index(list, index_start);
  auto& entries = index.entries();
  auto path = [&](std::size_t i) { return source_path(options, list, entries[i].name, i); };
  std::uint64_t position = index.data_start;
  auto measure = [&](std::size_t i, bool keep, source_work& work) {
    return measure_entry<F>(options, entries[i].name, path(i), keep, work, {}, i);
  };
  if (position > UINT32_MAX) return false;

  // Placing. Measuring a compressed source means compressing it: keep what fits the budget.
  std::vector<source_measure> measures(entries.size());
  std::atomic<std::size_t> budget_left{options.memory_budget};
  parallel_for(entries.size(), jobs, options.level, [&](std::size_t i, source_work& work) {
    source_measure m = measure(i, F::compressed, work);
    if (m.stored) {
      std::size_t left = budget_left.load();
      const std::size_t need = m.stored->size;
      while (left >= need && !budget_left.compare_exchange_weak(left, left - need)) {
      }
      if (left < need) m.stored.reset();
    }
    measures[i] = std::move(m);
  });
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!place_entry(entries[i], measures[i], position)) return false;
  if (!readers_accept(entries)) return false;

  {
    std::vector<unsigned char> bytes = index.bytes();
    archive.transfer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }

  // Writing, in index order. Entries whose stored bytes were not kept are made again in
  // batches, on several threads, a batch bounded in count and in bytes.
  const std::size_t batch_bytes = std::max<std::size_t>(options.memory_budget / 4, std::size_t{16} << 20);
  std::vector<std::size_t> batch;
  source_work writer_work(options.level);
  // Buffers written out, which the next batch reads into: a fresh one costs a page fault for
  // every page it takes.
  std::vector<stored_bytes> spare;
  for (std::size_t first = 0; first < entries.size();) {
    batch.clear();
    std::size_t last = first, bytes = 0;
    for (; last < entries.size() && batch.size() < std::size_t{jobs} * 4; ++last) {
      const auto& e = entries[last];
      if (e.size == 0 || measures[last].stored) continue;
      if (!batch.empty() && bytes + e.size > batch_bytes) break;
      batch.push_back(last);
      bytes += e.size;
    }
    if (spare.size() > batch.size()) spare.resize(batch.size());
    parallel_for(batch.size(), jobs, options.level, [&](std::size_t k, source_work& work) {
      stored_bytes room = k < spare.size() ? std::move(spare[k]) : stored_bytes{};
      measures[batch[k]] =
          measure_entry<F>(options, entries[batch[k]].name, path(batch[k]), true, work, std::move(room), batch[k]);
    });
    spare.clear();
    for (; first < last; ++first) {
      const auto& e = entries[first];
      auto& kept = measures[first].stored;
      if (!emit_entry<F>(e, path(first), archive, kept ? &*kept : nullptr, writer_work)) return false;
      if (options.on_entry) options.on_entry({e.name.c_str(), e.size, measures[first].opened});
      if (kept && kept->data.get()) {
        kept->let_go();
        spare.push_back(std::move(*kept));
      }
      kept.reset();
    }
  }
  return true;
}

// The entries of a streamed build, made and written by the same threads. A worker takes the next
// entry in index order once it lies within `window` entries of the first one not yet written and
// the stored bytes waiting to be written are within the budget (the first entry not yet written
// may always be taken). The worker that makes the first entry not yet written becomes the writer:
// it writes that entry and every one after it that is made, then goes back to making entries.
// So no thread is set aside to wait for entries, and no entry costs a thread's wakeup.
class entry_pipeline {
 public:
  entry_pipeline(std::size_t count, std::size_t window, std::size_t budget)
      : count_(count), window_(window), budget_(budget), ring_(window) {}

  // The next entry for a worker, or nothing once every entry is taken or the build stopped;
  // `room` receives a buffer that the writer is done with, when there is one.
  std::optional<std::size_t> take(stored_bytes& room) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return may_take(); });
    std::optional<std::size_t> taken;
    if (!stopped_ && next_ < count_) {
      if (!spare_.empty()) {
        spare_bytes_ -= spare_.back().data.capacity();
        room = std::move(spare_.back());
        spare_.pop_back();
      }
      taken = next_++;
    }
    // Workers are woken one at a time, each waking the next while there is more to take: waking
    // them all for every entry written costs more than the entries themselves when they are
    // quick to make.
    if (may_take()) room_.notify_one();
    return taken;
  }

  // Hands in entry i once made. True when the caller is now the writer: it then writes what
  // next_to_write() gives until it gives nothing.
  bool made(std::size_t i, source_measure&& m) {
    std::lock_guard lock(mutex_);
    if (m.stored) waiting_bytes_ += m.stored->size;
    ring_[i % window_] = std::move(m);
    // The first entry not yet written is made only now, or a writer is at work and takes it.
    if (i != written_ || writing_) return false;
    writing_ = true;
    return true;
  }

  // For the writer: the first entry not yet written, when it is made; nothing (and the caller
  // is no longer the writer) when it is not made yet or the build stopped.
  std::optional<std::pair<std::size_t, source_measure>> next_to_write() {
    std::lock_guard lock(mutex_);
    auto& place = ring_[written_ % window_];
    if (stopped_ || !place) {
      writing_ = false;
      return std::nullopt;
    }
    std::pair<std::size_t, source_measure> next{written_, std::move(*place)};
    place.reset();
    if (next.second.stored) waiting_bytes_ -= next.second.stored->size;
    return next;
  }

  // The writer is done with the entry it took last, and with its buffer.
  void written(std::optional<stored_bytes>&& buffer) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      ++written_;
      // Buffers go round rather than back to the system: a fresh one costs page faults.
      if (buffer && spare_bytes_ + buffer->data.capacity() <= budget_) {
        buffer->let_go();
        spare_bytes_ += buffer->data.capacity();
        spare_.push_back(std::move(*buffer));
      }
      wake = may_take();
    }
    if (wake) room_.notify_one();
  }

  // Ends the build early: with the exception a worker met, or because an entry cannot be written.
  void stop(std::exception_ptr failure = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      stopped_ = true;
    }
    room_.notify_all();
  }

  // Once the workers are joined: rethrows what a worker met, else says whether every entry was
  // written.
  bool finished() {
    if (failure_) std::rethrow_exception(failure_);
    return written_ == count_;
  }

 private:
  // Whether a worker may take the next entry, or has to learn that there is none (called with
  // the mutex held).
  bool may_take() const {
    return stopped_ || next_ >= count_ ||
           (next_ < written_ + window_ && (next_ == written_ || waiting_bytes_ <= budget_));
  }

  const std::size_t count_, window_, budget_;
  std::vector<stored_bytes> spare_;
  std::size_t spare_bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::optional<source_measure>> ring_;
  std::size_t next_ = 0, written_ = 0, waiting_bytes_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Stored bytes that lie one after another in one shared buffer, as the entries of an earlier
// package taken over in its order do, written with one call from where they lie: copying them
// into the gathering buffer first would cost the writer, which every entry waits for, as much
// again as writing them.
class shared_run {
 public:
  shared_run(tzn::stg::gathering_writer& gathered, tzn::stg::archive& out) : gathered_(gathered), out_(out) {}

  void add(const stored_bytes& s) {
    if (length_ > 0 && keeper_ == s.keeper && start_ + length_ == s.shared) {
      length_ += s.size;
      return;
    }
    flush();
    keeper_ = s.keeper;
    start_ = s.shared;
    length_ = s.size;
  }

  // Writes the run; a short one goes through the gathering buffer, a long one after what is
  // gathered there.
  void flush() {
    if (length_ == 0) return;
    const auto n = static_cast<std::uint32_t>(length_);
    length_ = 0;
    auto* at = const_cast<unsigned char*>(start_);  // the archive only writes through it
    if (n >= straight) {
      gathered_.flush();
      out_.transfer(at, n);
    } else {
      gathered_.transfer(at, n);
    }
    keeper_.reset();
  }

 private:
  static constexpr std::uint32_t straight = 64 << 10;
  tzn::stg::gathering_writer& gathered_;
  tzn::stg::archive& out_;
  std::shared_ptr<const void> keeper_;
  const unsigned char* start_ = nullptr;
  std::size_t length_ = 0;
};

bool seek_to(tzn::stg::bin_file& file, std::uint64_t position) {
  LARGE_INTEGER to, at;
  to.QuadPart = static_cast<LONGLONG>(position);
  return platform::SetFilePointerEx(file.handle(), to, &at, FILE_BEGIN) && at.QuadPart == to.QuadPart;
}

// Writes the stored bytes in index order from where the data area begins, each entry as soon as
// it and every entry before it are made, then the index at `index_start`.
template <class F>
bool stream_format(file_list& list, tzn::stg::bin_file& file, tzn::stg::archive& writer, std::uint32_t index_start,
                   const build_settings& options) {
  const unsigned jobs = thread_count(options);
  build_index<F> index(list, index_start);
  auto& entries = index.entries();
  auto path = [&](std::size_t i) { return source_path(options, list, entries[i].name, i); };
  std::uint64_t position = index.data_start;
  if (position > UINT32_MAX || !seek_to(file, position)) return false;

  // Many entries may be ahead, so that one slow to make (a large file, or a worker the system
  // holds back) stalls no other: while a file of some megabytes is compressed, the others get
  // through thousands of small ones. Their bytes are bounded by a quarter of the budget: a few
  // large files together, as a tree of images and sounds has them, hold up no thread either.
  const std::size_t window = std::clamp<std::size_t>(
      options.window ? options.window : std::max<std::size_t>(8192, std::size_t{4} * jobs), 1, entries.size() + 1);
  entry_pipeline pipeline(entries.size(), window, options.memory_budget / 4);
  tzn::stg::gathering_writer gathered(writer, options.write_buffer);
  shared_run run(gathered, writer);
  // The writer's part: the made entries in index order, up to one not made yet; false when an
  // entry cannot be written.
  auto write_from = [&](source_work& work) {
    while (auto next = pipeline.next_to_write()) {
      auto& [i, m] = *next;
      auto& e = entries[i];
      if (!place_entry(e, m, position) || (i == 0 && !readers_accept(entries))) return false;
      if (m.stored && m.stored->shared && m.stored->size == e.size) {
        run.add(*m.stored);
      } else {
        run.flush();
        if (!emit_entry<F>(e, path(i), gathered, m.stored ? &*m.stored : nullptr, work)) return false;
      }
      if (options.on_entry) options.on_entry({e.name.c_str(), e.size, m.opened});
      pipeline.written(std::move(m.stored));
    }
    return true;
  };
  auto work = [&] {
    try {
      source_work work(options.level);
      stored_bytes room;
      while (const auto i = pipeline.take(room))
        if (pipeline.made(*i, measure_entry<F>(options, entries[*i].name, path(*i), true, work, std::move(room), *i)) &&
            !write_from(work))
          pipeline.stop();
    } catch (...) {
      pipeline.stop(std::current_exception());
    }
  };
  {
    // This thread is one of the workers; the others are joined before the outcome is read.
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(entries.size(), 1, jobs));
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (!pipeline.finished()) return false;
  run.flush();
  gathered.flush();

  // The index at its place, and the file left positioned at the package's end.
  std::vector<unsigned char> bytes = index.bytes();
  if (!seek_to(file, index_start)) return false;
  writer.transfer(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return seek_to(file, position);
}

bool known(const format_magic& format) {
  return format == pak0_magic || format == pak1_magic || format == pak2_magic;
}

// fn(F{}) for the format F whose magic is `format`.
template <class Fn>
bool for_format(const format_magic& format, Fn fn) {
  if (format == pak0_magic) return fn(pak0{});
  if (format == pak1_magic) return fn(pak1{});
  if (format == pak2_magic) return fn(pak2{});
  return false;
}

}  // namespace

bool build(const format_magic& format, file_list& list, tzn::stg::archive& archive, std::uint32_t start,
           const build_settings& options) {
  if (archive.is_loading() || !known(format)) return false;
  if (start > UINT32_MAX - sizeof(format.bytes)) return false;
  const auto index_start = start + static_cast<std::uint32_t>(sizeof(format.bytes));
  format_magic m = format;
  archive.transfer(m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()));
  return for_format(format, [&](auto tag) { return build_format<decltype(tag)>(list, archive, index_start, options); });
}

bool build(const format_magic& format, file_list& list, tzn::stg::bin_file& output, const build_settings& options) {
  if (!known(format)) return false;
  LARGE_INTEGER zero, at;
  zero.QuadPart = 0;
  if (!platform::SetFilePointerEx(output.handle(), zero, &at, FILE_CURRENT)) {
    // A pipe: nothing can be written before every entry is placed.
    tzn::stg::archive_writer<tzn::stg::bin_file> writer(&output);
    return build(format, list, writer, 0, options);
  }
  const auto start = static_cast<std::uint64_t>(at.QuadPart);
  if (start > UINT32_MAX - sizeof(format.bytes)) return false;
  const auto index_start = static_cast<std::uint32_t>(start + sizeof(format.bytes));
  // Into a file that ends where the package starts (a new one), whole blocks of zeros are moved
  // over rather than written: they read back as zeros, and a package of sparse sources stays
  // sparse. Over older bytes everything is written.
  LARGE_INTEGER size;
  const bool fresh = platform::GetFileSizeEx(output.handle(), &size) && size.QuadPart <= at.QuadPart;
  tzn::stg::archive_writer<tzn::stg::bin_file> every_byte(&output);
  tzn::stg::sparse_writer<tzn::stg::bin_file> sparse(&output);
  tzn::stg::archive& writer = fresh ? static_cast<tzn::stg::archive&>(sparse) : every_byte;
  format_magic m = format;
  writer.transfer(m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()));

  // Whatever ends the build early leaves the file as the build above leaves it when placing
  // fails: the magic and nothing after it.
  auto cut_back = [&] {
    if (seek_to(output, index_start)) platform::SetEndOfFile(output.handle());
  };
  try {
    if (for_format(format, [&](auto tag) {
          return stream_format<decltype(tag)>(list, output, writer, index_start, options);
        })) {
      if (fresh) sparse.end();  // a package that ends in zeros moved over still has its length
      return true;
    }
  } catch (...) {
    cut_back();
    throw;
  }
  cut_back();
  return false;
}

}  // namespace kvpak::detail
