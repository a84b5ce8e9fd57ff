// Opened packages of the three formats: opening and the rules that refuse a damaged index,
// reading entries by name, listing, the format's magic, and what is given back at the end.
//
// Most fixtures are written byte by byte by the small writer below, which knows the package
// layout independently of the library; the rest are made by the library's builders from real
// folders.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/kvpak.h"
#include "platform/fault_seam.h"
#include "support/temp_dir.h"

// Every allocation through operator new is measured while `watching` is set, so that a test can
// tell how much opening a damaged package asked for.
namespace alloc_watch {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> total{0};

void start() {
  largest = 0;
  total = 0;
  watching = true;
}
void stop() { watching = false; }
}  // namespace alloc_watch

void* operator new(std::size_t n) {
  if (alloc_watch::watching.load(std::memory_order_relaxed)) {
    alloc_watch::total += n;
    std::size_t seen = alloc_watch::largest.load();
    while (n > seen && !alloc_watch::largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// Not inlined: the compiler would then see malloc's memory reach delete and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace seam = platform::seam;
using tzn::stg::bin_file;

constexpr std::uint32_t page = 65536;

// ---- An independent writer of package bytes ------------------------------------------------

enum class fmt { pak0, pak1, pak2 };
constexpr fmt all_formats[] = {fmt::pak0, fmt::pak1, fmt::pak2};

const char* text_of(fmt f) { return f == fmt::pak0 ? "kv pak0" : f == fmt::pak1 ? "kv pak1" : "kv pak2"; }

std::string magic_field(fmt f) {
  std::string m(32, '\0');
  const std::string text = text_of(f);
  std::copy(text.begin(), text.end(), m.begin());
  return m;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// FNV-1 over the UTF-16 units with A..Z folded to lower case.
std::uint32_t folded_fnv1(const std::u16string& name) {
  std::uint32_t h = 2166136261u;
  for (char16_t u : name) h = (h * 16777619u) ^ ((u >= u'A' && u <= u'Z') ? u + 32u : u);
  return h;
}

struct fixture_entry {
  std::u16string name;
  std::string stored;  // the bytes in the data area (already compressed for pak2)
  std::optional<std::uint32_t> offset{};  // instead of the laid-out offset
  std::optional<std::uint32_t> size{};    // instead of the stored bytes' length
};

std::uint32_t record_length(fmt f, const fixture_entry& e) {
  return (f == fmt::pak0 ? 12u : 16u) + 2u * static_cast<std::uint32_t>(e.name.size());
}

// Magic, index and data area of a package that starts after `prefix` bytes of other data.
std::string package_bytes(fmt f, const std::vector<fixture_entry>& entries, std::size_t prefix = 0) {
  std::string out(prefix, '#');
  out += magic_field(f);
  std::uint32_t position = static_cast<std::uint32_t>(prefix) + 32 + 4;
  for (const auto& e : entries) position += record_length(f, e);
  put32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    if (f != fmt::pak0) put32(out, folded_fnv1(e.name));
    put32(out, static_cast<std::uint32_t>(e.name.size()));
    for (char16_t u : e.name) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    put32(out, e.offset.value_or(position));
    put32(out, e.size.value_or(static_cast<std::uint32_t>(e.stored.size())));
    position += static_cast<std::uint32_t>(e.stored.size());
  }
  for (const auto& e : entries) out += e.stored;
  return out;
}

std::string deflate(const std::string& content) {
  uLongf length = compressBound(static_cast<uLong>(content.size()));
  std::string out(length, '\0');
  const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                               reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                               Z_DEFAULT_COMPRESSION);
  if (status != Z_OK) throw std::runtime_error("compress2 failed");
  out.resize(length);
  return out;
}

// What an entry holding `content` stores in format f.
std::string stored_form(fmt f, const std::string& content) {
  return f == fmt::pak2 && !content.empty() ? deflate(content) : content;
}

std::string some_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// ---- Destinations ---------------------------------------------------------------------------

// Records each append; can refuse a chosen one.
class recorder final : public ult::dst_buf<unsigned char> {
 public:
  unsigned char* append(std::uint32_t n) override {
    sizes.push_back(n);
    if (refuse == sizes.size() - 1) return nullptr;
    const std::size_t at = data.size();
    data.resize(at + n);
    return reinterpret_cast<unsigned char*>(data.data() + at);
  }
  std::vector<std::uint32_t> sizes;
  std::string data;
  std::optional<std::size_t> refuse;  // the append, counted from 0, that returns null
};

// Hands out room in storage made beforehand, so that reading into it allocates nothing.
class fixed_room final : public ult::dst_buf<unsigned char> {
 public:
  explicit fixed_room(std::size_t capacity) : data(capacity, '\0') {}
  unsigned char* append(std::uint32_t n) override {
    if (data.size() - used < n) return nullptr;
    used += n;
    return reinterpret_cast<unsigned char*>(data.data() + used - n);
  }
  std::string data;
  std::size_t used = 0;
};

class listing final : public ult::dst_buf<entry_info> {
 public:
  entry_info* append(std::uint32_t n) override {
    ++calls;
    const std::size_t at = items.size();
    items.resize(at + n);
    return items.data() + at;
  }
  int calls = 0;
  std::vector<entry_info> items;
};

std::map<std::u16string, std::uint32_t> list_of(IKvFilePackage& p) {
  listing l;
  p.list(l);
  std::map<std::u16string, std::uint32_t> out;
  for (const auto& e : l.items) out[e.name] = e.size;
  return out;
}

// ---- Opening --------------------------------------------------------------------------------

class opened_package_test : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    alloc_watch::stop();
    seam::reset();
  }

  fs::path write(const std::string& bytes, const std::string& name = "pkg.dat") {
    dir_.write(name, bytes);
    return dir_ / name;
  }

  // The calling order of a caller outside the library, for a package that starts at `start`.
  kvpak::package_ptr open_at(const fs::path& path, std::uint64_t start = 0) {
    const std::u16string name = test::u16(path);
    bin_file file(name.c_str(), tzn::stg::open_read);
    if (!file) return nullptr;
    file.seek(static_cast<std::int64_t>(start), tzn::stg::seek_origin::seek_begin);
    format_magic magic;
    DWORD got = 0;
    platform::ReadFile(file.handle(), magic.bytes.data(), 32, &got, nullptr);
    pak_factory* factory = got == 32 ? find_factory(magic) : nullptr;
    if (!factory) return nullptr;
    return kvpak::package_ptr(factory->open(file.release()));
  }

  kvpak::package_ptr open(const fs::path& path) {
    const std::u16string name = test::u16(path);
    return kvpak::open_package(name.c_str());
  }

  test::temp_dir dir_;
};

// The names a reader must find an entry by: as stored, in other ASCII cases, with '/' for '\'.
std::vector<std::u16string> spellings(const std::u16string& stored) {
  std::u16string upper = stored, lower = stored, slashed = stored, mixed = stored;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char16_t u = stored[i];
    if (u >= u'a' && u <= u'z') upper[i] = static_cast<char16_t>(u - 32);
    if (u >= u'A' && u <= u'Z') lower[i] = static_cast<char16_t>(u + 32);
    if (u == u'\\') slashed[i] = u'/';
    mixed[i] = i % 2 ? upper[i] : lower[i];
    if (u == u'\\' && i % 3 == 0) mixed[i] = u'/';
  }
  return {stored, upper, lower, slashed, mixed};
}

// The writer reproduces the worked example of the format byte for byte, and the library reads it.
TEST_F(opened_package_test, worked_example_is_read_as_described) {
  const unsigned char example[103] = {
      0x6B, 0x76, 0x20, 0x70, 0x61, 0x6B, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x00, 0xB4, 0xD0, 0xA6, 0x86, 0x05, 0x00, 0x00, 0x00, 0x61, 0x00,
      0x2E, 0x00, 0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x5C, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0xA0, 0xD1,
      0x94, 0xB4, 0x07, 0x00, 0x00, 0x00, 0x62, 0x00, 0x5C, 0x00, 0x43, 0x00, 0x2E, 0x00, 0x74, 0x00, 0x78, 0x00,
      0x74, 0x00, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02,
      0x4D, 0x01, 0x27};
  const std::string bytes(reinterpret_cast<const char*>(example), sizeof example);
  ASSERT_EQ(package_bytes(fmt::pak2, {{u"a.txt", deflate("abc")}, {u"b\\C.txt", ""}}), bytes);

  auto p = open(write(bytes));
  ASSERT_TRUE(p);
  recorder a, c;
  EXPECT_TRUE(p->read(u"A.TXT", a));
  EXPECT_EQ(a.data, "abc");
  EXPECT_TRUE(p->read(u"b/c.txt", c));
  EXPECT_TRUE(c.sizes.empty());
  EXPECT_EQ(list_of(*p), (std::map<std::u16string, std::uint32_t>{{u"a.txt", 11}, {u"b\\C.txt", 0}}));
}

// Hand-made packages of every format, at the start of the file and behind other data: each entry
// reads back under every spelling of its name, the listing gives the stored names and sizes,
// read(null) gives the magic, compressed() tells the format.
TEST_F(opened_package_test, every_format_reads_back_by_name) {
  const std::map<std::u16string, std::string> contents = {
      {u"a.txt", "abc"},
      {u"Dir\\Sub\\Mixed.Case", "The quick brown fox jumps over the lazy dog. " + some_bytes(3000, 1)},
      {u"dir\\empty.bin", ""},
      {u"z\\\u00e9t\u00e9.bin", some_bytes(1000, 2)},  // non-ASCII letters are matched exactly
      {u"pages.bin", some_bytes(3 * page + 17, 3)},
  };
  for (const fmt f : all_formats) {
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{517}}) {
      SCOPED_TRACE(std::string(text_of(f)) + " at " + std::to_string(prefix));
      std::vector<fixture_entry> entries;
      for (const auto& [name, content] : contents) entries.push_back({name, stored_form(f, content)});
      const fs::path path = write(package_bytes(f, entries, prefix));
      {
        auto p = prefix == 0 ? open(path) : open_at(path, prefix);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->compressed(), f == fmt::pak2);

        recorder magic;
        EXPECT_TRUE(p->read(nullptr, magic));
        EXPECT_EQ(magic.sizes, (std::vector<std::uint32_t>{32}));
        EXPECT_EQ(magic.data, magic_field(f));

        listing l;
        p->list(l);
        EXPECT_EQ(l.calls, 1);
        ASSERT_EQ(l.items.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
          EXPECT_EQ(std::u16string(l.items[i].name), entries[i].name);
          EXPECT_EQ(l.items[i].size, entries[i].stored.size());
        }

        for (const auto& [name, content] : contents) {
          for (const auto& spelling : spellings(name)) {
            recorder dst;
            EXPECT_TRUE(p->read(spelling.c_str(), dst));
            EXPECT_TRUE(dst.data == content) << "content differs";
            if (content.empty()) {
              EXPECT_TRUE(dst.sizes.empty());
            }
          }
        }
        const char16_t* absent[] = {u"", u"a.tx", u"a.txt\\", u"Dir", u"Dir\\Sub", u"z\\\u00c9t\u00e9.bin", u"b.txt"};
        for (const char16_t* name : absent) {
          recorder dst;
          EXPECT_FALSE(p->read(name, dst));
          EXPECT_TRUE(dst.sizes.empty());
        }
      }
      EXPECT_EQ(seam::open_handles(), 0);
      EXPECT_EQ(seam::live_pages(), 0);
    }
  }
}

// A stored entry arrives one append per page; a compressed one arrives whole.
TEST_F(opened_package_test, entry_over_a_page_boundary_arrives_per_page_unless_compressed) {
  const std::string content = some_bytes(page + 100, 7);
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    auto p = open(write(package_bytes(f, {{u"big.bin", stored_form(f, content)}, {u"small", "xy"}})));
    ASSERT_TRUE(p);
    recorder dst;
    EXPECT_TRUE(p->read(u"big.bin", dst));
    const std::vector<std::uint32_t> appends =
        f == fmt::pak2 ? std::vector<std::uint32_t>{page + 100} : std::vector<std::uint32_t>{page, 100};
    EXPECT_EQ(dst.sizes, appends);
    EXPECT_TRUE(dst.data == content);
  }
}

// Pages are counted from the start of the data area, right after the index, wherever an entry
// begins and wherever the package begins in its file; a refused append drops only its piece.
TEST_F(opened_package_test, stored_entries_arrive_in_pieces_cut_at_the_data_areas_pages) {
  struct piece_case {
    const char16_t* name;
    std::uint32_t size;
    std::vector<std::uint32_t> appends;
  };
  const piece_case cases[] = {
      {u"a", 100, {100}},                                // data area bytes 0 .. 100
      {u"b", 2 * page, {page - 100, page, 100}},         // .. 2 pages + 100
      {u"c", page - 200, {page - 200}},                  // .. 3 pages - 100
      {u"d", 300, {100, 200}},                           // .. 3 pages + 200
      {u"e", page - 200, {page - 200}},                  // ends with page 3
      {u"f", 1, {1}},                                    // first byte of page 4
  };
  for (const fmt f : {fmt::pak0, fmt::pak1}) {
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{517}}) {
      SCOPED_TRACE(std::string(text_of(f)) + " at " + std::to_string(prefix));
      std::vector<fixture_entry> entries;
      std::uint32_t seed = 30;
      for (const auto& c : cases) entries.push_back({c.name, some_bytes(c.size, ++seed)});
      auto p = open_at(write(package_bytes(f, entries, prefix)), prefix);
      ASSERT_TRUE(p);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        recorder dst;
        EXPECT_TRUE(p->read(cases[i].name, dst));
        EXPECT_EQ(dst.sizes, cases[i].appends);
        EXPECT_TRUE(dst.data == entries[i].stored);
      }
      recorder gap;
      gap.refuse = 1;
      EXPECT_TRUE(p->read(u"b", gap));
      EXPECT_EQ(gap.sizes, cases[1].appends);
      EXPECT_TRUE(gap.data == entries[1].stored.substr(0, page - 100) + entries[1].stored.substr(2 * page - 100));
    }
  }
}

// Reading keeps nothing of what it read: a stored entry goes from the file straight into the
// caller's room, however large, and the package's memory stays what it was at opening.
TEST_F(opened_package_test, reading_stored_entries_allocates_nothing_in_proportion) {
  for (const fmt f : {fmt::pak0, fmt::pak1}) {
    SCOPED_TRACE(text_of(f));
    std::vector<fixture_entry> entries = {{u"one", some_bytes(2 * page + 5, 11)}, {u"two", some_bytes(page, 12)}};
    auto p = open(write(package_bytes(f, entries)));
    ASSERT_TRUE(p);
    fixed_room room(4 * page);
    alloc_watch::start();
    for (int round = 0; round < 3; ++round) {
      room.used = 0;
      ASSERT_TRUE(p->read(u"one", room));
      ASSERT_TRUE(p->read(u"TWO", room));
    }
    alloc_watch::stop();
    EXPECT_TRUE(room.data.substr(0, room.used) == entries[0].stored + entries[1].stored);
    EXPECT_LT(alloc_watch::total.load(), 1024u) << "bytes allocated by six reads";
    EXPECT_EQ(seam::live_pages(), 0);
  }
}

// A read the file cannot supply in full (it shrank after opening, or the system cut a read
// short) fails, and never passes zeros off as the entry's bytes; once the file reads again,
// so does the entry.
TEST_F(opened_package_test, a_read_the_file_cannot_supply_in_full_is_false) {
  const std::string content = some_bytes(page + 100, 13);
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    auto p = open(write(package_bytes(f, {{u"e", stored_form(f, content)}})));
    ASSERT_TRUE(p);
    seam::short_reads(0);  // the next read delivers half of what it asks for
    recorder cut;
    EXPECT_FALSE(p->read(u"e", cut));
    if (f == fmt::pak2) {
      EXPECT_TRUE(cut.sizes.empty());
    }
    // What a room received is the entry's own bytes, and zeros where the file gave out.
    for (std::size_t i = 0; i < cut.data.size(); ++i)
      ASSERT_TRUE(cut.data[i] == content[i] || cut.data[i] == '\0') << "byte " << i;
    recorder again;
    EXPECT_TRUE(p->read(u"e", again));
    EXPECT_TRUE(again.data == content);
  }
}

// An entry of 20 MB of one byte value compresses by a factor far above 100; it still restores
// in full, in one append.
TEST_F(opened_package_test, compressed_entry_of_any_ratio_restores_in_one_append) {
  const std::string content(20u << 20, 'x');
  const std::string stored = deflate(content);
  ASSERT_LT(stored.size() * 100, content.size());
  auto p = open(write(package_bytes(fmt::pak2, {{u"run", stored}})));
  ASSERT_TRUE(p);
  recorder dst;
  EXPECT_TRUE(p->read(u"run", dst));
  EXPECT_EQ(dst.sizes, (std::vector<std::uint32_t>{20u << 20}));
  EXPECT_TRUE(dst.data == content);
}

TEST_F(opened_package_test, damaged_compressed_entries_read_false_and_deliver_nothing) {
  const std::string good = deflate("Some text that compresses into an ordinary zlib stream. " + some_bytes(500, 9));
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  const std::map<std::u16string, std::string> damaged = {
      {u"flipped-data", flip(good.size() / 2)},
      {u"flipped-check", flip(good.size() - 1)},
      {u"flipped-header", flip(0)},
      {u"cut-short", good.substr(0, good.size() - 3)},
      {u"cut-to-header", good.substr(0, 2)},
      {u"not-zlib", "plain text, not a zlib stream"},
      {u"raw-deflate", good.substr(2, good.size() - 6)},
  };
  std::vector<fixture_entry> entries = {{u"good", good}};
  for (const auto& [name, stored] : damaged) entries.push_back({name, stored});
  auto p = open(write(package_bytes(fmt::pak2, entries)));
  ASSERT_TRUE(p);
  for (const auto& [name, stored] : damaged) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    recorder dst;
    EXPECT_FALSE(p->read(name.c_str(), dst));
    EXPECT_TRUE(dst.sizes.empty());
  }
  recorder dst;
  EXPECT_TRUE(p->read(u"good", dst));
  EXPECT_FALSE(dst.data.empty());
}

// A complete stream followed by other bytes in the entry's range reads as the stream's content,
// as zlib's one-call restore gives it (kvpak verify reports the extra bytes).
TEST_F(opened_package_test, a_stream_followed_by_other_bytes_reads_as_the_stream) {
  const std::string content = "Some text that compresses into an ordinary zlib stream. " + some_bytes(500, 9);
  const std::string good = deflate(content);
  const std::map<std::u16string, std::string> followed = {
      {u"one-byte", good + "!"},
      {u"another-stream", good + deflate("more")},
      {u"zeros", good + std::string(5000, '\0')},
  };
  std::vector<fixture_entry> entries;
  for (const auto& [name, stored] : followed) entries.push_back({name, stored});
  auto p = open(write(package_bytes(fmt::pak2, entries)));
  ASSERT_TRUE(p);
  for (const auto& [name, stored] : followed) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    recorder dst;
    EXPECT_TRUE(p->read(name.c_str(), dst));
    EXPECT_EQ(dst.sizes, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(content.size())}));
    EXPECT_TRUE(dst.data == content);
  }
}

// Offsets and sizes of entries other than the first and the last are not checked at open; an
// entry with no bytes reads as empty where it lies in the data area, as false where it does not,
// and an entry pointing past the end of the file delivers nothing.
TEST_F(opened_package_test, entries_outside_the_data_area_read_false) {
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    std::vector<fixture_entry> entries = {
        {u"first", stored_form(f, "first entry")},
        {u"empty-inside", ""},
        {u"never-opened", "", 0u, 0u},
        {u"beyond", "", 0x00100000u, 10u},
        {u"partly-beyond", "", 0u, 0xFFFFu},
        {u"size-wraps", "", 0u, 0xFFFFFFF0u},
        {u"offset-wraps", "", 0xFFFFFFFFu, 2u},
        {u"last", stored_form(f, "last entry")},
    };
    std::uint32_t index_end = 36;
    for (const auto& e : entries) index_end += record_length(f, e);
    entries[4].offset = index_end;  // starts with the first entry, ends far past the file
    entries[5].offset = index_end + 10;  // offset + size wraps a 32-bit sum
    auto p = open(write(package_bytes(f, entries)));
    ASSERT_TRUE(p);
    recorder dst;
    EXPECT_TRUE(p->read(u"empty-inside", dst));
    EXPECT_FALSE(p->read(u"never-opened", dst));
    EXPECT_FALSE(p->read(u"beyond", dst));
    EXPECT_FALSE(p->read(u"partly-beyond", dst));
    EXPECT_FALSE(p->read(u"size-wraps", dst));
    EXPECT_FALSE(p->read(u"offset-wraps", dst));
    EXPECT_TRUE(dst.sizes.empty());
    EXPECT_TRUE(p->read(u"last", dst));
    EXPECT_EQ(dst.data, "last entry");
  }
}

// Packages made by the builders from a real folder, in every format.
TEST_F(opened_package_test, packages_made_by_the_builders_read_back) {
  test::temp_dir source;
  const std::map<std::u16string, std::string> files = {
      {u"a.txt", "abc"},
      {u"Docs\\Read Me.md", "# Title\n\nSome words.\n"},
      {u"docs2\\deep\\x.bin", some_bytes(200000, 4)},
      {u"empty.dat", ""},
      {u"big.bin", some_bytes(page + 100, 5)},
  };
  for (const auto& [name, content] : files) {
    std::u16string rel = name;
    std::replace(rel.begin(), rel.end(), u'\\', u'/');
    source.write(fs::path(rel), content);
  }
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    const fs::path out = dir_ / (std::string(text_of(f)).substr(3) + ".dat");
    {
      file_list list(source.u16());
      const std::u16string out_name = test::u16(out);
      bin_file file(out_name.c_str(), tzn::stg::open_create);
      ASSERT_TRUE(file);
      tzn::stg::archive_writer<bin_file> writer(&file);
      ASSERT_TRUE(find_factory(format_magic(text_of(f)))->build(list, writer, 0));
    }
    auto p = open(out);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->compressed(), f == fmt::pak2);
    std::map<std::u16string, std::uint32_t> expected_list;
    for (const auto& [name, content] : files)
      expected_list[name] = static_cast<std::uint32_t>(stored_form(f, content).size());
    EXPECT_EQ(list_of(*p), expected_list);
    for (const auto& [name, content] : files) {
      for (const auto& spelling : spellings(name)) {
        recorder dst;
        EXPECT_TRUE(p->read(spelling.c_str(), dst));
        EXPECT_TRUE(dst.data == content);
      }
    }
    recorder magic;
    EXPECT_TRUE(p->read(nullptr, magic));
    EXPECT_EQ(magic.data, magic_field(f));
  }
}

// Each rule that protects the layout, on packages that break it by as little as possible. A
// refused package leaves no handle, no page and no large allocation behind.
TEST_F(opened_package_test, validity_rules_refuse_damaged_packages) {
  struct rule_case {
    const char* what;
    bool opens;
    std::string (*bytes)(fmt);
  };
  static const std::string one = "one entry's bytes";
  const rule_case cases[] = {
      {"empty index that ends the file", true, [](fmt f) { return package_bytes(f, {}); }},
      {"one byte after an empty index", false, [](fmt f) { return package_bytes(f, {}) + "x"; }},
      {"file exactly as long as its entries", true, [](fmt f) { return package_bytes(f, {{u"e", one}}); }},
      {"bytes after the last entry", true, [](fmt f) { return package_bytes(f, {{u"e", one}}) + "tail"; }},
      {"file one byte short of the last entry", false,
       [](fmt f) {
         std::string s = package_bytes(f, {{u"e", one}, {u"f", one}});
         s.pop_back();
         return s;
       }},
      {"first offset one past the index end", false,
       [](fmt f) {
         const std::uint32_t end = 36 + record_length(f, {u"e", one});
         return package_bytes(f, {{u"e", one, end + 1}}) + "x";
       }},
      {"first offset one before the index end", false,
       [](fmt f) {
         const std::uint32_t end = 36 + record_length(f, {u"e", one});
         return package_bytes(f, {{u"e", one, end - 1}});
       }},
      {"first offset far past the end of the file", false,
       [](fmt f) { return package_bytes(f, {{u"e", one, 0xFFFFFFF0u}}); }},
      {"first entry never opened (offset 0, size 0)", false,
       [](fmt f) { return package_bytes(f, {{u"e", "", 0u, 0u}, {u"f", one}}); }},
      {"file ending inside the count", false, [](fmt f) { return magic_field(f) + std::string(2, '\0'); }},
      {"file ending inside a name", false,
       [](fmt f) { return package_bytes(f, {{u"a-long-name", one}}).substr(0, 32 + 4 + 8 + 6); }},
      {"file ending right after its index", false,
       [](fmt f) {
         const std::string s = package_bytes(f, {{u"e", one}});
         return s.substr(0, s.size() - one.size());
       }},
      {"count 0xFFFFFFFF in a tiny file", false, [](fmt f) { return magic_field(f) + std::string(4, '\xFF'); }},
      {"count 0xFFFFFFFF and one real record", false,
       [](fmt f) {
         std::string s = package_bytes(f, {{u"e", one}});
         s.replace(32, 4, std::string(4, '\xFF'));
         return s;
       }},
      {"count larger than the records that follow", false,
       [](fmt f) {
         std::string s = package_bytes(f, {{u"e", one}});
         s[32] = 100;
         return s;
       }},
      {"name length 0xFFFFFFFF", false,
       [](fmt f) {
         std::string s = package_bytes(f, {{u"e", one}});
         s.replace(f == fmt::pak0 ? 36 : 40, 4, std::string(4, '\xFF'));
         return s;
       }},
      {"name length 0x7FFFFFFF", false,
       [](fmt f) {
         std::string s = package_bytes(f, {{u"e", one}});
         s.replace(f == fmt::pak0 ? 36 : 40, 4, std::string("\xFF\xFF\xFF\x7F", 4));
         return s;
       }},
  };
  for (const fmt f : all_formats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(text_of(f)) + ": " + c.what);
      const fs::path path = write(c.bytes(f));
      seam::reset();
      alloc_watch::start();
      auto p = open(path);
      alloc_watch::stop();
      EXPECT_EQ(static_cast<bool>(p), c.opens);
      if (!c.opens) {
        EXPECT_EQ(seam::open_handles(), 0) << "the refused package's handle is still open";
        EXPECT_EQ(seam::calls(seam::call::virtual_alloc), 0u);
      }
      // Opening needs the index's own size and a read buffer, nothing in proportion to what a
      // damaged count or length claims.
      EXPECT_LT(alloc_watch::largest.load(), 16u * 1024) << "largest allocation";
      EXPECT_LT(alloc_watch::total.load(), 64u * 1024) << "bytes allocated";
      EXPECT_LT(seam::largest_page_block(), 16u * 1024) << "largest block of pages";
      p.reset();
      EXPECT_EQ(seam::open_handles(), 0);
    }
  }
}

// Bytes after a package are allowed, and the file may grow past 4 GiB with them (a package
// inside a larger file). Its entries must still read: only the file size's low 32 bits would
// make the data area look a few bytes long.
TEST_F(opened_package_test, package_followed_by_more_than_4_gib_still_reads) {
  const std::string content = some_bytes(3000, 21);
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    const fs::path path = write(package_bytes(f, {{u"e", stored_form(f, content)}, {u"f", stored_form(f, "f")}}));
    std::error_code ec;
    fs::resize_file(path, (std::uint64_t{1} << 32) + 100, ec);  // sparse where the file system can
    if (ec) GTEST_SKIP() << "cannot make a file of more than 4 GiB here: " << ec.message();
    auto p = open(path);
    ASSERT_TRUE(p);
    recorder e, f_dst;
    EXPECT_TRUE(p->read(u"e", e));
    EXPECT_TRUE(e.data == content);
    EXPECT_TRUE(p->read(u"F", f_dst));
    EXPECT_EQ(f_dst.data, "f");
  }
}

TEST_F(opened_package_test, open_with_no_handle_is_null) {
  for (const fmt f : all_formats) {
    pak_factory* factory = find_factory(format_magic(text_of(f)));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->open(INVALID_HANDLE_VALUE), nullptr);
  }
}

TEST_F(opened_package_test, open_package_says_why_it_failed) {
  struct status_case {
    const char* what;
    std::optional<std::string> bytes;  // none: the file does not exist
    kvpak::open_status status;
  };
  const status_case cases[] = {
      {"missing file", std::nullopt, kvpak::open_status::cannot_open},
      {"empty file", std::string(), kvpak::open_status::not_a_package},
      {"shorter than a magic", std::string("kv pak2"), kvpak::open_status::not_a_package},
      {"unknown magic", magic_field(fmt::pak2).replace(6, 1, "9") + std::string(4, '\0'),
       kvpak::open_status::not_a_package},
      {"magic with a stray byte after its text", magic_field(fmt::pak0).replace(31, 1, "x") + std::string(4, '\0'),
       kvpak::open_status::not_a_package},
      {"damaged index", package_bytes(fmt::pak1, {}) + "x", kvpak::open_status::refused},
      {"valid package", package_bytes(fmt::pak1, {}), kvpak::open_status::opened},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "status" + std::to_string(n++);
    if (c.bytes) dir_.write(name, *c.bytes);
    const std::u16string path = test::u16(dir_ / name);
    kvpak::open_status status{};
    {
      auto p = kvpak::open_package(path.c_str(), &status);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(static_cast<bool>(p), c.status == kvpak::open_status::opened);
      EXPECT_NE(std::string(kvpak::describe(status)), "");
    }
    EXPECT_EQ(seam::open_handles(), 0);
  }
}

TEST_F(opened_package_test, release_gives_back_the_handle) {
  std::vector<fixture_entry> entries = {{u"one", some_bytes(2 * page + 5, 11)}, {u"two", some_bytes(page, 12)}};
  for (const fmt f : all_formats) {
    SCOPED_TRACE(text_of(f));
    for (auto& e : entries) e.stored = stored_form(f, e.stored);
    auto p = open(write(package_bytes(f, entries)));
    ASSERT_TRUE(p);
    EXPECT_EQ(seam::open_handles(), 1);
    recorder dst;
    ASSERT_TRUE(p->read(u"one", dst));
    ASSERT_TRUE(p->read(u"two", dst));
    p.reset();  // release()
    EXPECT_EQ(seam::open_handles(), 0);
    EXPECT_EQ(seam::live_pages(), 0);
  }
}

}  // namespace
