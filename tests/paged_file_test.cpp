// The paged view of a package's data area: how requests split into appends, which pages are
// read from the file and when, and what happens at the edges of the data area.
#include "package/paged_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "stg/bin_file.h"
#include "support/temp_dir.h"
#include "ult/dst_buf.h"

namespace {

namespace seam = platform::seam;
constexpr std::uint32_t page = 65536;

// The byte at file position i. It depends on the page number too, so bytes taken from the
// wrong page or the wrong place in a page do not pass for the right ones.
unsigned char byte_at(std::uint64_t i) {
  return static_cast<unsigned char>(i * 131 + (i >> 8) * 7 + (i >> 16) * 57);
}

std::string file_bytes(std::uint64_t from, std::uint64_t count) {
  std::string s(count, '\0');
  for (std::uint64_t k = 0; k < count; ++k) s[k] = static_cast<char>(byte_at(from + k));
  return s;
}

// A destination that records each append and can refuse chosen ones.
class recorder final : public ult::dst_buf<unsigned char> {
 public:
  explicit recorder(std::optional<std::size_t> refuse = std::nullopt) : refuse_(refuse) {}

  unsigned char* append(std::uint32_t n) override {
    const std::size_t call = sizes.size();
    sizes.push_back(n);
    if (refuse_ == call) return nullptr;
    const std::size_t at = data.size();
    data.resize(at + n);
    return reinterpret_cast<unsigned char*>(data.data() + at);
  }

  std::vector<std::uint32_t> sizes;
  std::string data;

 private:
  std::optional<std::size_t> refuse_;
};

// A file of `base` bytes standing for magic and index, then `data_size` bytes of data area.
class paged_file_test : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { seam::reset(); }

  // Writes the file and attaches a fresh view to it; then starts logging the ReadFile sizes.
  void make(std::uint32_t base, std::uint32_t data_size) {
    base_ = base;
    dir_.write("pak", file_bytes(0, std::uint64_t{base} + data_size));
    const std::u16string path = test::u16(dir_ / "pak");
    tzn::stg::bin_file file(path.c_str(), tzn::stg::open_read);
    ASSERT_TRUE(file.is_open());
    view_.emplace();
    view_->attach(file.release(), base);
    seam::record_reads(true);
  }

  std::uint64_t seeks() const { return seam::calls(seam::call::set_file_pointer); }
  std::uint64_t reads() const { return seam::calls(seam::call::read_file); }

  test::temp_dir dir_;
  std::uint32_t base_ = 0;
  std::optional<kvpak::detail::paged_file> view_;
};

// Every request that lies in the data area: one append per page touched, each page read once
// and whole (the tail page with its exact length), and the file's own bytes delivered.
TEST_F(paged_file_test, requests_split_into_one_append_per_page_touched) {
  struct request_case {
    const char* what;
    std::uint32_t data_size;
    std::uint32_t rel;  // offset in the data area
    std::uint32_t size;
    std::vector<std::uint32_t> appends;
    std::vector<std::uint32_t> page_reads;  // ReadFile sizes, in order
  };
  const request_case cases[] = {
      {"first byte", 3 * page, 0, 1, {1}, {page}},
      {"nothing at the start", 3 * page, 0, 0, {}, {}},
      {"nothing at the end", 3 * page, 3 * page, 0, {}, {}},
      {"straddling pages 0 and 1", 3 * page, page - 5, 10, {5, 5}, {page, page}},
      {"three whole pages", 3 * page, 0, 3 * page, {page, page, page}, {page, page, page}},
      {"last 100 bytes, in the tail page", 2 * page + 100, 2 * page, 100, {100}, {100}},
      {"into the tail page", 2 * page + 100, 2 * page - 1, 101, {1, 100}, {page, 100}},
      {"last byte of a whole-page data area", 2 * page, 2 * page - 1, 1, {1}, {page}},
      {"a whole data area smaller than a page", 700, 0, 700, {700}, {700}},
      {"from the middle of page 0 to the middle of page 2", 3 * page, 1000, 2 * page, {page - 1000, page, 1000},
       {page, page, page}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seam::reset();
    make(777, c.data_size);
    recorder dst;
    EXPECT_TRUE(view_->read_range(dst, base_ + c.rel, c.size));
    EXPECT_EQ(dst.sizes, c.appends);
    EXPECT_EQ(seam::read_sizes(), c.page_reads);
    EXPECT_EQ(dst.data, file_bytes(std::uint64_t{base_} + c.rel, c.size));
    EXPECT_EQ(seam::live_pages(), static_cast<std::int64_t>(c.page_reads.size()));
    view_.reset();
  }
}

TEST_F(paged_file_test, offset_before_the_data_area_is_refused_without_touching_the_file) {
  make(100, 2 * page);
  const auto seeks_before = seeks(), reads_before = reads();
  recorder dst;
  EXPECT_FALSE(view_->read_range(dst, base_ - 1, 1));
  EXPECT_FALSE(view_->read_range(dst, base_ - 1, 0));
  EXPECT_FALSE(view_->read_range(dst, 0, 0));  // where an absent entry name points
  EXPECT_TRUE(dst.sizes.empty());
  EXPECT_EQ(seeks(), seeks_before);
  EXPECT_EQ(reads(), reads_before);
  EXPECT_EQ(seam::live_pages(), 0);
}

// Page 1 loaded first; a later request over pages 0..2 reads pages 0 and 2, each from its own
// place in the file, and takes page 1 as it is.
TEST_F(paged_file_test, loaded_pages_are_not_read_again) {
  make(36, 3 * page);
  recorder first;
  ASSERT_TRUE(view_->read_range(first, base_ + page + 10, 20));
  EXPECT_EQ(seam::read_sizes(), (std::vector<std::uint32_t>{page}));

  recorder all;
  ASSERT_TRUE(view_->read_range(all, base_, 3 * page));
  EXPECT_EQ(all.sizes, (std::vector<std::uint32_t>{page, page, page}));
  EXPECT_EQ(seam::read_sizes(), (std::vector<std::uint32_t>{page, page, page}));
  EXPECT_EQ(all.data, file_bytes(base_, 3 * page));

  // The same ranges again: no seek, no read.
  const auto seeks_before = seeks(), reads_before = reads();
  recorder again;
  ASSERT_TRUE(view_->read_range(again, base_, 3 * page));
  ASSERT_TRUE(view_->read_range(again, base_ + page + 10, 20));
  EXPECT_EQ(seeks(), seeks_before);
  EXPECT_EQ(reads(), reads_before);
  EXPECT_EQ(again.data, file_bytes(base_, 3 * page) + file_bytes(std::uint64_t{base_} + page + 10, 20));
  EXPECT_EQ(seam::live_pages(), 3);
}

TEST_F(paged_file_test, a_refused_append_drops_only_its_chunk) {
  make(40, 3 * page);
  recorder dst(1);  // the second of three appends returns null
  EXPECT_TRUE(view_->read_range(dst, base_ + 5, 2 * page + 10));
  EXPECT_EQ(dst.sizes, (std::vector<std::uint32_t>{page - 5, page, 15}));
  EXPECT_EQ(dst.data, file_bytes(std::uint64_t{base_} + 5, page - 5) + file_bytes(std::uint64_t{base_} + 2 * page, 15));
}

// A damaged index can point an entry past the end of the file; such a request must not deliver
// a byte, whether it starts inside the data area or beyond it, and its size must not wrap.
TEST_F(paged_file_test, requests_reaching_past_the_data_area_deliver_nothing) {
  make(64, page + 100);
  struct past_case {
    const char* what;
    std::uint32_t offset;
    std::uint32_t size;
  };
  const past_case cases[] = {
      {"one byte too many", base_, page + 101},
      {"starting at the end", base_ + page + 100, 1},
      {"starting beyond the end", base_ + 5 * page, 10},
      {"empty, beyond the end", base_ + 5 * page, 0},
      {"size that wraps a 32-bit sum", base_ + 10, 0xFFFFFFF0u},
      {"offset at the top of the 32-bit range", 0xFFFFFFFFu, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder dst;
    EXPECT_FALSE(view_->read_range(dst, c.offset, c.size));
    EXPECT_TRUE(dst.sizes.empty());
  }
  // The data area itself still reads.
  recorder dst;
  EXPECT_TRUE(view_->read_range(dst, base_ + page + 99, 1));
  EXPECT_EQ(dst.data, file_bytes(std::uint64_t{base_} + page + 99, 1));
}

TEST_F(paged_file_test, an_empty_data_area_serves_only_empty_requests) {
  make(36, 0);
  recorder dst;
  EXPECT_TRUE(view_->read_range(dst, base_, 0));
  EXPECT_FALSE(view_->read_range(dst, base_, 1));
  EXPECT_TRUE(dst.sizes.empty());
  EXPECT_EQ(seam::calls(seam::call::virtual_alloc), 0u);
}

TEST_F(paged_file_test, a_page_that_cannot_be_allocated_fails_the_request_and_delivers_nothing) {
  make(36, 3 * page);
  // Page 0 allocates, page 1 does not: no chunk of the request may arrive, not even page 0's.
  seam::failing_allocs(1);
  recorder dst;
  EXPECT_FALSE(view_->read_range(dst, base_ + 10, 2 * page));
  EXPECT_TRUE(dst.sizes.empty());

  // The failure is not remembered: the same request later succeeds with the file's bytes.
  recorder retry;
  EXPECT_TRUE(view_->read_range(retry, base_ + 10, 2 * page));
  EXPECT_EQ(retry.data, file_bytes(std::uint64_t{base_} + 10, 2 * page));
}

// A page read that comes up short keeps the page; the part the read did not fill reads as zero
// and nothing beyond the page's storage is touched.
TEST_F(paged_file_test, a_short_page_read_leaves_zeros) {
  make(36, page + 50);
  seam::short_reads(0);  // the next read delivers half of what it asks for
  recorder dst;
  ASSERT_TRUE(view_->read_range(dst, base_, page));
  EXPECT_EQ(dst.data.substr(0, page / 2), file_bytes(base_, page / 2));
  EXPECT_EQ(dst.data.substr(page / 2), std::string(page / 2, '\0'));
}

// Compressed entries are copied out whole: with one read of the file and no page loaded while
// any page of the range is missing, from the pages once they are all loaded; never from outside
// the data area.
TEST_F(paged_file_test, copies_a_range_whole_from_the_file_or_from_loaded_pages) {
  make(36, 2 * page + 100);
  struct copy_case {
    const char* what;
    std::uint32_t rel;
    std::uint32_t size;
    bool copied;
  };
  const copy_case cases[] = {
      {"start of page 0", 0, 10, true},
      {"across pages 0 and 1", page - 1, 2, true},
      {"the whole data area", 0, 2 * page + 100, true},
      {"the tail page", 2 * page, 100, true},
      {"one byte past the end", 2 * page, 101, false},
      {"beyond the data area", 2 * page + 100, 1, false},
      {"empty", 5, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seam::record_reads(true);
    std::string out(c.size, '\x5A');
    const std::vector<std::uint32_t> before = seam::read_sizes();
    ASSERT_EQ(view_->copy_range(base_ + c.rel, c.size, reinterpret_cast<unsigned char*>(out.data())), c.copied);
    if (c.copied) {
      EXPECT_EQ(out, file_bytes(std::uint64_t{base_} + c.rel, c.size));
    }
    std::vector<std::uint32_t> reads = seam::read_sizes();
    reads.erase(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(reads, (c.copied && c.size ? std::vector<std::uint32_t>{c.size} : std::vector<std::uint32_t>{}));
  }
  EXPECT_FALSE(view_->copy_range(base_ - 1, 1, nullptr));
  EXPECT_EQ(seam::live_pages(), 0) << "copies load no pages";

  // Once the pages of a range are loaded, a copy reads nothing more.
  recorder dst;
  ASSERT_TRUE(view_->read_range(dst, base_, page + 1));
  const std::size_t reads = seam::read_sizes().size();
  std::string out(2, '\0');
  ASSERT_TRUE(view_->copy_range(base_ + page - 1, 2, reinterpret_cast<unsigned char*>(out.data())));
  EXPECT_EQ(out, file_bytes(std::uint64_t{base_} + page - 1, 2));
  EXPECT_EQ(seam::read_sizes().size(), reads);
}

TEST_F(paged_file_test, pages_and_handle_are_given_back_on_destruction) {
  make(36, 4 * page + 3);
  recorder dst;
  ASSERT_TRUE(view_->read_range(dst, base_, 4 * page + 3));
  EXPECT_EQ(seam::live_pages(), 5);
  EXPECT_EQ(seam::open_handles(), 1);
  view_.reset();
  EXPECT_EQ(seam::live_pages(), 0);
  EXPECT_EQ(seam::open_handles(), 0);
}

}  // namespace
