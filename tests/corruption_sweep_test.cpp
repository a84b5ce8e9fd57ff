// Damages the index region of real packages in every way a single fault can: cut the file at
// every byte of it, and flip every bit of it. Whatever comes of it, opening must refuse the
// file or give a package that reads without crashing, lends no handle or page it keeps, and
// never asks for memory out of proportion to the file.
//
// The allocations are measured, not assumed: this program replaces the global operator new and
// records the largest single request and the peak of live bytes while a damaged package is
// opened, listed, read and released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "package/kvpak.h"
#include "package/name_hash.h"
#include "platform/fault_seam.h"
#include "support/sample_packages.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Allocation accounting. Each block carries its size in a header, so that the live total can be
// kept without asking the allocator.
struct alloc_stats {
  std::atomic<bool> on{false};
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> largest{0};
};
alloc_stats stats;

constexpr std::size_t header = alignof(std::max_align_t);

// The header holds the size and whether the block was counted: only counted blocks leave the
// live total when they go.
struct block_header {
  std::size_t size;
  bool counted;
};
static_assert(sizeof(block_header) <= header);

void* counted_alloc(std::size_t n) {
  void* block = std::malloc(n + header);
  if (!block) return nullptr;
  const block_header h{n, stats.on.load(std::memory_order_relaxed)};
  std::memcpy(block, &h, sizeof h);
  if (h.counted) {
    const std::size_t live = stats.live.fetch_add(n) + n;
    std::size_t seen = stats.peak.load();
    while (live > seen && !stats.peak.compare_exchange_weak(seen, live)) {
    }
    seen = stats.largest.load();
    while (n > seen && !stats.largest.compare_exchange_weak(seen, n)) {
    }
  }
  return static_cast<char*>(block) + header;
}

void counted_free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - header;
  block_header h;
  std::memcpy(&h, block, sizeof h);
  // The total restarts for every attempt; a block counted in an earlier one must not wrap it.
  if (h.counted) {
    std::size_t live = stats.live.load();
    while (!stats.live.compare_exchange_weak(live, live >= h.size ? live - h.size : 0)) {
    }
  }
  std::free(block);
}

// What opening and using one damaged file cost and gave.
struct attempt {
  bool opened = false;
  std::size_t largest = 0;  // largest single allocation
  std::size_t peak = 0;     // most bytes live at once
};

// The caller's destinations grow with what they are given; their memory is the caller's
// and is not counted against the library.
template <class T>
class uncounted_sink final : public ult::dst_buf<T> {
 public:
  T* append(std::uint32_t n) override {
    const bool was = stats.on.exchange(false);
    const auto s = items.size();
    items.resize(s + n);
    stats.on = was;
    return items.data() + s;
  }
  std::vector<T> items;
};
using byte_sink = uncounted_sink<unsigned char>;
std::string text(const byte_sink& sink) { return {sink.items.begin(), sink.items.end()}; }

// One index record as the format lays it out, parsed here without the library's help.
struct record {
  std::uint32_t hash = 0;
  std::u16string name;
  std::uint32_t offset = 0, size = 0;
  bool operator==(const record&) const = default;
};

std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The records of the index at position 32, and the index's end; nothing when the bytes end
// inside it.
std::optional<std::vector<record>> parse_index(const std::string& b, bool hashed, std::size_t* end = nullptr) {
  std::size_t at = 32;
  if (b.size() < at + 4) return std::nullopt;
  const std::uint32_t count = get32(b, at);
  at += 4;
  std::vector<record> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    record r;
    if (hashed) {
      if (b.size() < at + 4) return std::nullopt;
      r.hash = get32(b, at);
      at += 4;
    }
    if (b.size() < at + 4) return std::nullopt;
    const std::uint64_t length = get32(b, at);
    at += 4;
    if (b.size() - at < length * 2 + 8) return std::nullopt;
    for (std::uint64_t k = 0; k < length; ++k)
      r.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[at + 2 * k]) |
                                             static_cast<unsigned char>(b[at + 2 * k + 1]) << 8));
    at += static_cast<std::size_t>(length) * 2;
    r.offset = get32(b, at);
    r.size = get32(b, at + 4);
    at += 8;
    records.push_back(std::move(r));
  }
  if (end) *end = at;
  return records;
}

class corruption_sweep : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    platform::seam::reset();
    test::write_tree(dir_ / "src", test::sample_tree());
    text_ = test::format_texts[GetParam()];
    hashed_ = GetParam() != 0;
    const auto built = dir_ / "built.pak";
    ASSERT_TRUE(test::build_package_file(text_, dir_ / "src", built));
    original_ = test::read_file(built);
    const auto records = parse_index(original_, hashed_, &index_end_);
    ASSERT_TRUE(records);
    records_ = *records;
    ASSERT_GT(records_.size(), 3u);
    // The original reads back completely: the reference for every damaged copy.
    first_ = use(original_, nullptr);  // the first reads of a thread also make its lasting buffers
    ASSERT_TRUE(first_.opened);
    for (const auto& r : records_) ASSERT_TRUE(contents_.count(r.name)) << "entry not readable";
  }

  // Writes `bytes` as the package file, opens it through the public road, and, when it opens,
  // lists it, reads its magic, every listed name and every original name, and releases it.
  // Original entries whose record survived intact must read as before (when `damaged` lists
  // the records of the damaged index). Handles and pages must all be back afterwards.
  attempt use(const std::string& bytes, const std::vector<record>* damaged) {
    if (!put(bytes)) return {};
    const std::u16string upath = test::u16(path_);
    attempt a;
    stats.live = 0;
    stats.peak = 0;
    stats.largest = 0;
    stats.on = true;
    {
      kvpak::package_ptr package = kvpak::open_package(upath.c_str());
      a.opened = package != nullptr;
      if (package) {
        byte_sink head;
        EXPECT_TRUE(package->read(nullptr, head));
        EXPECT_EQ(head.items.size(), 32u);

        uncounted_sink<entry_info> listing;
        package->list(listing);
        std::vector<std::u16string> names;
        for (const auto& e : listing.items) names.emplace_back(e.name);
        for (const auto& r : records_) names.push_back(r.name);
        for (const auto& name : names) {
          byte_sink out;
          const bool ok = package->read(name.c_str(), out);
          if (!ok) {
            EXPECT_TRUE(out.items.empty());
          }
          if (!damaged) {
            if (ok) contents_[name] = text(out);
            continue;
          }
          if (intact(name, *damaged)) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(text(out), contents_[name]);
          }
        }
      }
    }
    stats.on = false;
    a.largest = stats.largest;
    a.peak = stats.peak;
    EXPECT_EQ(platform::seam::open_handles(), 0);
    EXPECT_EQ(platform::seam::live_pages(), 0);
    return a;
  }

  // Makes the package file hold `bytes`. A file of the same length is patched where it differs
  // (a flip costs one byte); another length gets a new file. Truncating a file in place would
  // make some file systems flush it at every close, thousands of times over.
  bool put(const std::string& bytes) {
    if (on_disk_ && on_disk_->size() == bytes.size()) {
      std::FILE* f = std::fopen(path_.string().c_str(), "r+b");
      EXPECT_TRUE(f);
      if (!f) return false;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if ((*on_disk_)[i] == bytes[i]) continue;
        std::fseek(f, static_cast<long>(i), SEEK_SET);
        std::fputc(static_cast<unsigned char>(bytes[i]), f);
      }
      EXPECT_EQ(std::fclose(f), 0);
    } else {
      if (on_disk_) fs::remove(path_);
      path_ = dir_ / ("damaged-" + std::to_string(++files_) + ".pak");
      std::FILE* f = std::fopen(path_.string().c_str(), "wb");
      EXPECT_TRUE(f);
      if (!f) return false;
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      EXPECT_EQ(std::fclose(f), 0);
    }
    on_disk_ = bytes;
    return true;
  }

  // Whether the original record of `name` is present unchanged in `damaged`, and is the only
  // damaged record whose name compares equal to it (a lookup could otherwise pick another).
  bool intact(const std::u16string& name, const std::vector<record>& damaged) const {
    const auto original = std::find_if(records_.begin(), records_.end(),
                                       [&](const record& r) { return r.name == name; });
    if (original == records_.end()) return false;
    int same_name = 0;
    bool unchanged = false;
    for (const auto& r : damaged) {
      if (!kvpak::detail::names_equal(r.name.c_str(), name.c_str())) continue;
      ++same_name;
      unchanged = unchanged || r == *original;
    }
    return same_name == 1 && unchanged;
  }

  void note(const attempt& a) {
    largest_ = std::max(largest_, a.largest);
    peak_ = std::max(peak_, a.peak);
  }

  void report(const char* what, int tried, int opened) const {
    const double size = static_cast<double>(original_.size());
    std::printf("[ %s ] %s: %d tried, %d opened; file %zu bytes; largest allocation %zu (%.2fx), peak %zu (%.2fx);"
                " undamaged read: largest %zu, peak %zu\n",
                text_, what, tried, opened, original_.size(), largest_, largest_ / size, peak_, peak_ / size,
                first_.largest, first_.peak);
    // A small multiple of the file: the index, its read buffer and the restored entries are
    // bounded by the file's bytes. A fixed buffer comes on top, whatever the file: a restore
    // buffer of at most 64 KiB that a thread keeps for its next reads.
    constexpr std::size_t fixed = 65536;
    for (const attempt& a : {attempt{false, largest_, peak_}, first_}) {
      EXPECT_LE(a.largest, std::max<std::size_t>(4 * original_.size(), fixed));
      EXPECT_LE(a.peak, 8 * original_.size() + fixed);
    }
  }

  test::temp_dir dir_;
  fs::path path_;                       // the package file under test
  std::optional<std::string> on_disk_;  // what it holds
  int files_ = 0;
  const char* text_ = nullptr;
  bool hashed_ = false;
  std::string original_;
  std::size_t index_end_ = 0;
  std::vector<record> records_;
  std::map<std::u16string, std::string> contents_;
  std::size_t largest_ = 0, peak_ = 0;  // over the damaged copies
  attempt first_;                        // the undamaged package, read first
};

TEST_P(corruption_sweep, every_truncation_of_the_index_is_refused) {
  int tried = 0;
  for (std::size_t length = 32; length <= index_end_; ++length) {
    const attempt a = use(original_.substr(0, length), nullptr);
    // The data area is gone, so no cut of the index can pass the size check.
    EXPECT_FALSE(a.opened) << "cut at " << length;
    note(a);
    ++tried;
  }
  report("truncations", tried, 0);
}

TEST_P(corruption_sweep, every_bit_flip_in_the_index_is_refused_or_readable) {
  int tried = 0, opened = 0;
  for (std::size_t at = 32; at < index_end_; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = original_;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      const auto records = parse_index(damaged, hashed_);
      const attempt a = use(damaged, records ? &*records : nullptr);
      if (records && a.opened) {
        // Damage stays with its record: every other entry still reads as before (checked in use),
        // and at most the damaged record differs.
        int changed = 0;
        for (std::size_t i = 0; i < std::min(records->size(), records_.size()); ++i)
          changed += (*records)[i] == records_[i] ? 0 : 1;
        EXPECT_LE(changed, 1) << "flip at " << at << " bit " << bit;
      }
      opened += a.opened;
      note(a);
      ++tried;
      if (HasFailure()) return;
    }
  }
  report("bit flips", tried, opened);
}

INSTANTIATE_TEST_SUITE_P(formats, corruption_sweep, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string("pak") + std::to_string(info.param); });

}  // namespace

// The program's allocation functions: every operator new of this test program comes here.
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
