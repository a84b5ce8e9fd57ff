// The package builders through their factories, on real folders: the layout of the
// three formats, both passes, sources that change between the passes, the 32-bit layout limit,
// and faults of the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package/build_package.h"
#include "package/entries.h"
#include "package/format_magic.h"
#include "package/pak_factory.h"
#include "platform/fault_seam.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "package/file_list.h"

namespace {

using namespace kvpak::detail;

namespace fs = std::filesystem;
namespace seam = platform::seam;

struct format {
  const char* text;
  bool hashed;
  bool compressed;
};
void PrintTo(const format& f, std::ostream* os) { *os << f.text; }

const format pak0_format{"kv pak0", false, false};
const format pak1_format{"kv pak1", true, false};
const format pak2_format{"kv pak2", true, true};

// What a format stores for a file's contents.
std::string stored_form(const format& f, const std::string& contents) {
  if (!f.compressed || contents.empty()) return contents;
  return test::zlib_compress(contents);
}

struct build_result {
  bool ok = false;
  std::string bytes;
  std::optional<test::package> parsed;
};

build_result build(const format& f, file_list& list, test::byte_writer& out, std::uint32_t start = 0) {
  build_result r;
  r.ok = find_factory(format_magic(f.text))->build(list, out, start);
  r.bytes = out.bytes;
  r.parsed = test::parse_package(r.bytes, f.hashed, start);
  return r;
}

build_result build(const format& f, file_list& list, std::uint32_t start = 0) {
  test::byte_writer out;
  return build(f, list, out, start);
}

// Checks a complete package against the entries it should hold, in this order.
void expect_package(const format& f, const build_result& r, const std::vector<test::expected_entry>& expected,
                    std::uint32_t start = 0) {
  EXPECT_EQ(test::package_mismatch(r.bytes, f.text, expected, start), "");
}

class BuildFormats : public ::testing::TestWithParam<format> {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    EXPECT_EQ(seam::open_handles(), 0) << "a source stayed open";
    seam::reset();
  }
  const format& f() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(, BuildFormats, ::testing::Values(pak0_format, pak1_format, pak2_format),
                         [](const auto& info) { return std::string(info.param.text + 3); });

TEST_P(BuildFormats, LaysOutEveryKindOfFile) {
  test::temp_dir dir;
  const std::map<std::u16string, std::string> files = {
      {u"a.txt", "abc"},
      {u"b\\C.txt", ""},
      {u"c.bin", std::string(1000, 'z')},
      {u"d.bin", test::random_bytes(5000, 1)},
      {u"e.bin", "x"},
      {u"sub\\deep\\f.txt", "hello"},
  };
  for (const auto& [name, contents] : files) {
    std::u16string rel = name;
    for (auto& u : rel)
      if (u == u'\\') u = u'/';
    dir.write(fs::path(rel), contents);
  }
  file_list list(dir.u16());
  ASSERT_EQ(list.names.size(), files.size());

  seam::reset();  // count the build's calls only, not the listing's
  seam::record_reads(true);
  const build_result r = build(f(), list);
  seam::record_reads(false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(list.cursor, list.names.size());

  std::vector<test::expected_entry> expected;
  std::vector<std::uint32_t> reads_of_one_pass;
  for (const auto& name : list.names) {
    expected.push_back({name, files.at(name)});
    if (!files.at(name).empty()) reads_of_one_pass.push_back(static_cast<std::uint32_t>(files.at(name).size()));
  }
  expect_package(f(), r, expected);

  // The index comes right after the magic; the first entry's bytes right after the index.
  ASSERT_TRUE(r.parsed);
  const std::uint32_t record_fixed = f().hashed ? 16 : 12;
  std::uint64_t index_length = 4;
  for (const auto& name : list.names) index_length += record_fixed + 2 * name.size();
  EXPECT_EQ(r.parsed->index_end, 32 + index_length);
  EXPECT_EQ(r.parsed->records.front().offset, 32 + index_length);

  // Each source is read with one request for its whole length: in the second pass only,
  // unless the format compresses, which reads in both.
  std::vector<std::uint32_t> reads = reads_of_one_pass;
  if (f().compressed) reads.insert(reads.end(), reads_of_one_pass.begin(), reads_of_one_pass.end());
  EXPECT_EQ(seam::read_sizes(), reads);

  // The empty source: opened in both passes by pak0, only in the first by the others.
  const std::uint64_t opens = 2 * files.size() - (f().text == std::string("kv pak0") ? 0 : 1);
  EXPECT_EQ(seam::calls(seam::call::create_file), opens);

  if (f().compressed) {
    const auto& recs = r.parsed->records;
    // abc is the stream of the worked example; one byte makes a 9-byte stream; 1000 equal bytes
    // far less than 1000; random bytes somewhat more than their length.
    EXPECT_EQ(test::stored_bytes(r.bytes, recs[0]), std::string("\x78\x9C\x4B\x4C\x4A\x06\x00\x02\x4D\x01\x27", 11));
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].name == u"e.bin") {
        EXPECT_EQ(recs[i].size, 9u);
      }
      if (recs[i].name == u"c.bin") {
        EXPECT_LT(recs[i].size, 100u);
      }
      if (recs[i].name == u"d.bin") {
        EXPECT_GT(recs[i].size, 5000u);
      }
    }
  }
}

TEST_P(BuildFormats, OffsetsAreAbsoluteFromTheStart) {
  test::temp_dir dir;
  dir.write("one.txt", "first file");
  dir.write("two.txt", "second");
  file_list list(dir.u16());
  const std::uint32_t start = 1000;
  const build_result r = build(f(), list, start);
  EXPECT_TRUE(r.ok);
  expect_package(f(), r, {{u"one.txt", "first file"}, {u"two.txt", "second"}}, start);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->records[0].offset, start + 32 + 4 + 2 * ((f().hashed ? 16 : 12) + 14));
}

TEST_P(BuildFormats, AnEmptyListGivesTheMagicAndAZeroCount) {
  test::temp_dir dir;
  dir.write("a.txt", "abc");
  file_list list(dir.u16());
  list.cursor = 1;  // already at the end
  const build_result r = build(f(), list);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, test::magic_field(f().text) + std::string(4, '\0'));
  EXPECT_EQ(list.cursor, 1u);
}

TEST_P(BuildFormats, PacksFromTheCursorOn) {
  test::temp_dir dir;
  dir.write("a.txt", "A");
  dir.write("b.txt", "BB");
  dir.write("c.txt", "CCC");
  file_list list(dir.u16());
  ASSERT_EQ(list.names, (std::vector<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
  list.cursor = 1;
  const build_result r = build(f(), list);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(list.cursor, 3u);
  expect_package(f(), r, {{u"b.txt", "BB"}, {u"c.txt", "CCC"}});
}

TEST_P(BuildFormats, NamesEqualIgnoringAsciiCaseMakeOneEntry) {
  test::temp_dir dir;
  dir.write("Docs/A.txt", "first");
  dir.write("z.txt", "last");
  file_list list(dir.u16());
  list.names = {u"Docs\\A.txt", u"docs\\a.TXT", u"z.txt", u"DOCS\\A.TXT"};
  const build_result r = build(f(), list);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(list.cursor, 4u);
  expect_package(f(), r, {{u"Docs\\A.txt", "first"}, {u"z.txt", "last"}});
}

TEST_P(BuildFormats, ASourceRemovedAfterTheListing) {
  test::temp_dir dir;
  dir.write("a.txt", "aaaa");
  dir.write("b.txt", "bbbb");
  dir.write("c.txt", "cccc");
  file_list list(dir.u16());
  fs::remove(dir / "b.txt");
  const build_result r = build(f(), list);
  ASSERT_TRUE(r.parsed);
  const auto& recs = r.parsed->records;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].offset, 0u);
  EXPECT_EQ(recs[1].size, 0u);
  EXPECT_EQ(recs[2].offset, recs[0].offset + recs[0].size);
  if (f().text == std::string("kv pak0")) {
    // pak0 tries to open it again and fails there, after the bytes of the entries before it.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes.size(), r.parsed->index_end + recs[0].size);
    EXPECT_EQ(test::stored_bytes(r.bytes, recs[0]), stored_form(f(), "aaaa"));
  } else {
    EXPECT_TRUE(r.ok);
    expect_package(f(), r, {{u"a.txt", "aaaa"}, {u"b.txt", std::nullopt}, {u"c.txt", "cccc"}});
  }
}

TEST_P(BuildFormats, AFirstSourceThatIsGoneFailsTheBuild) {
  // Kept at offset 0 it would have to come first in the index, where readers demand the index
  // end: no reader would open the package, so the build fails before writing the index.
  test::temp_dir dir;
  dir.write("a.txt", "aaaa");
  dir.write("b.txt", "bbbb");
  file_list list(dir.u16());
  fs::remove(dir / "a.txt");
  const build_result r = build(f(), list);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, test::magic_field(f().text)) << "the magic alone";
  EXPECT_EQ(list.cursor, 2u);
}

// A source changed between the two passes. The archive's first transfer after the magic is the
// index, written after the first pass and before the second: the change is made right then.
struct change {
  const char* what;
  std::function<void(const test::temp_dir&)> make;
  // Whether each format completes the build; for pak2 nullopt means "exactly when the new
  // contents compress to the stored size", the test the second pass makes.
  bool pak0, pak1;
  std::optional<bool> pak2;
  std::optional<std::string> new_contents;  // what b.txt holds afterwards
};

const std::string b_before(1000, 'b');

TEST_P(BuildFormats, ASourceThatChangesBetweenThePasses) {
  const std::string random_1000 = test::random_bytes(1000, 2);
  const std::string other_equal = std::string(999, 'b') + 'c';
  const change changes[] = {
      {"removed", [](const test::temp_dir& d) { fs::remove(d / "b.txt"); }, false, false, false, std::nullopt},
      {"no longer opens", [](const test::temp_dir&) { seam::failing_open_of(u"b.txt"); }, false, false, false,
       std::nullopt},
      {"grown by one byte", [](const test::temp_dir& d) { d.write("b.txt", b_before + "b"); }, false, false,
       std::nullopt, b_before + "b"},
      {"emptied", [](const test::temp_dir& d) { d.write("b.txt", ""); }, false, false, false, ""},
      {"same length, contents that compress to another length",
       [&](const test::temp_dir& d) { d.write("b.txt", random_1000); }, true, true, false, random_1000},
      {"same length, contents that compress to the same length",
       [&](const test::temp_dir& d) { d.write("b.txt", other_equal); }, true, true, std::nullopt, other_equal},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    seam::reset();
    test::temp_dir dir;
    dir.write("a.txt", "first");
    dir.write("b.txt", b_before);
    dir.write("c.txt", "third");
    file_list list(dir.u16());
    test::byte_writer out;
    out.hook_at = 1;
    out.hook = [&] { c.make(dir); };
    const build_result r = build(f(), list, out);

    bool expected;
    if (f().text == std::string("kv pak0"))
      expected = c.pak0;
    else if (f().text == std::string("kv pak1"))
      expected = c.pak1;
    else
      expected = c.pak2 ? *c.pak2
                        : test::zlib_compress(*c.new_contents).size() == test::zlib_compress(b_before).size();
    EXPECT_EQ(r.ok, expected);
    ASSERT_TRUE(r.parsed);
    const auto& recs = r.parsed->records;
    ASSERT_EQ(recs.size(), 3u);
    // The index holds what the first pass found.
    EXPECT_EQ(recs[1].size, stored_form(f(), b_before).size());
    if (r.ok) {
      expect_package(f(), r, {{u"a.txt", "first"}, {u"b.txt", *c.new_contents}, {u"c.txt", "third"}});
    } else {
      // Nothing of the changed entry reached the archive: the output ends after the entries before it.
      EXPECT_EQ(r.bytes.size(), r.parsed->index_end + recs[0].size);
    }
    EXPECT_EQ(seam::open_handles(), 0);
  }
}

TEST_P(BuildFormats, ASourceThatIsGoneAndComesBackEmpty) {
  // Removed before the first pass, present but empty in the second: pak0 opens it again and
  // writes nothing for it; pak1 and pak2 pass over it without opening it.
  test::temp_dir dir;
  dir.write("a.txt", "first");
  dir.write("b.txt", "second");
  file_list list(dir.u16());
  fs::remove(dir / "b.txt");
  test::byte_writer out;
  out.hook_at = 1;
  out.hook = [&] { dir.write("b.txt", ""); };
  const build_result r = build(f(), list, out);
  EXPECT_TRUE(r.ok);
  expect_package(f(), r, {{u"a.txt", "first"}, {u"b.txt", std::nullopt}});
}

TEST_P(BuildFormats, ArchiveFaultsPassToTheCallerAndCloseEverySource) {
  test::temp_dir dir;
  dir.write("a.txt", std::string(3000, 'a'));
  dir.write("b.txt", test::random_bytes(3000, 3));
  dir.write("c.txt", "");
  // Count the transfers of a whole build first: the magic, the index, then one per stored entry.
  std::uint64_t total = 0;
  {
    file_list list(dir.u16());
    test::byte_writer out;
    ASSERT_TRUE(build(f(), list, out).ok);
    total = out.transfers;
  }
  const std::uint64_t data_transfers = 2;
  const std::pair<const char*, std::uint64_t> faults[] = {
      {"the magic", 0},
      {"the index count", 1},
      {"a name in the index", 4},
      {"the last index field", total - data_transfers - 1},
      {"the first entry's bytes", total - data_transfers},
      {"the last entry's bytes", total - 1},
  };
  for (const auto& [where, at] : faults) {
    SCOPED_TRACE(where);
    seam::reset();
    file_list list(dir.u16());
    test::byte_writer out;
    out.fail_at = at;
    EXPECT_THROW(find_factory(format_magic(f().text))->build(list, out, 0), tzn::stg::stream_length_error);
    EXPECT_EQ(out.transfers, at + 1) << "nothing is transferred after the fault";
    EXPECT_EQ(seam::open_handles(), 0);
  }
}

TEST(Pak2Build, AShortReadInTheFirstPassStoresTheLengthAndFailsTheSecond) {
  seam::reset();
  test::temp_dir dir;
  dir.write("a.txt", std::string(100, 'a'));
  file_list list(dir.u16());
  seam::short_reads(0);
  const build_result r = build(pak2_format, list);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->records[0].size, 100u) << "the uncompressed length";
  EXPECT_EQ(r.bytes.size(), r.parsed->index_end) << "no stored bytes of another length were written";
  EXPECT_EQ(seam::open_handles(), 0);
  seam::reset();
}

// place_entry: offsets and sizes are 32-bit, and no stored byte may lie at 2^32 or beyond.
template <class Entry>
void check_place_cases() {
  constexpr std::uint64_t last = 0xFFFFFFFFu;
  struct place_case {
    const char* what;
    bool opened;
    bool failed;
    std::uint64_t stored;
    std::uint64_t position;
    bool placed;
  };
  const place_case cases[] = {
      {"a source that did not open", false, false, 0, 500, true},
      {"an ordinary entry", true, false, 10, 100, true},
      {"an empty entry at the last position", true, false, 0, last, true},
      {"an entry ending at the last position", true, false, 10, last - 10, true},
      {"an entry ending one past it", true, false, 10, last - 9, false},
      {"an entry far past it", true, false, 1000, last - 5, false},
      {"the largest entry at position 0", true, false, last, 0, true},
      {"a source of exactly 4 GiB", true, false, last + 1, 100, false},
      {"a source of 4 GiB and a bit", true, false, last + 6, 100, false},
      {"a source of 8 GiB", true, false, 2 * (last + 1), 100, false},
      {"a compression failure", true, true, 10, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Entry e;
    e.name = u"x";
    source_measure m;
    m.opened = c.opened;
    m.failed = c.failed;
    m.stored_size = c.stored;
    std::uint64_t position = c.position;
    EXPECT_EQ(place_entry(e, m, position), c.placed);
    if (c.placed && c.opened) {
      EXPECT_EQ(e.offset, c.position);
      EXPECT_EQ(e.size, c.stored);
      EXPECT_EQ(position, c.position + c.stored);
    } else {
      EXPECT_EQ(e.offset, 0u);
      EXPECT_EQ(e.size, 0u);
      EXPECT_EQ(position, c.position);
    }
  }
}

TEST(PlaceEntry, KeepsTheLayoutWithin32Bits) {
  check_place_cases<plain_entry>();
  check_place_cases<hashed_entry>();
}

TEST_P(BuildFormats, ALayoutPastTheLimitFailsBeforeTheIndexIsWritten) {
  test::temp_dir dir;
  const std::string contents(300, 'q');
  dir.write("f.bin", contents);
  const std::uint64_t index_length = 4 + (f().hashed ? 16 : 12) + 2 * 5;
  const std::uint64_t package_length = 32 + index_length + stored_form(f(), contents).size();
  const std::uint64_t end = 0x100000000ull;  // 2^32: the first position an offset cannot hold

  // The package ends exactly at 2^32 - 1 (its last byte at 2^32 - 2), then one byte later.
  for (const std::uint64_t excess : {0, 1}) {
    SCOPED_TRACE(excess);
    file_list list(dir.u16());
    const auto start = static_cast<std::uint32_t>(end - 1 - package_length + excess);
    test::byte_writer out;
    const bool ok = find_factory(format_magic(f().text))->build(list, out, start);
    if (excess == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out.bytes.size(), package_length);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out.bytes, test::magic_field(f().text)) << "the index is not written";
    }
  }
  // An index that would itself end past the limit.
  file_list list(dir.u16());
  test::byte_writer out;
  EXPECT_FALSE(find_factory(format_magic(f().text))->build(list, out, static_cast<std::uint32_t>(end - 40)));
  EXPECT_EQ(out.bytes, test::magic_field(f().text));
  // An empty package, 36 bytes, that ends exactly at 2^32 - 1, then one byte later.
  for (const std::uint64_t excess : {0, 1}) {
    file_list empty(dir.u16());
    empty.cursor = 1;
    test::byte_writer empty_out;
    const auto start = static_cast<std::uint32_t>(end - 1 - 36 + excess);
    EXPECT_EQ(find_factory(format_magic(f().text))->build(empty, empty_out, start), excess == 0);
    EXPECT_EQ(empty_out.bytes.size(), excess == 0 ? 36u : 32u);
  }
}

TEST_P(BuildFormats, SourcesOf4GiBOrMoreFailBeforeTheIndexIsWritten) {
  // Sparse files: nothing is read from them, as their size alone refuses them.
  for (const std::uint64_t size : {0x100000000ull, 0x100000001ull, 0x200000000ull}) {
    SCOPED_TRACE(size);
    test::temp_dir dir;
    dir.write("a.txt", "small");
    dir.write("big.bin", "");
    std::error_code ec;
    fs::resize_file(dir / "big.bin", size, ec);
    if (ec || fs::file_size(dir / "big.bin", ec) != size) GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    file_list list(dir.u16());
    seam::reset();
    seam::record_reads(true);
    const build_result r = build(f(), list);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, test::magic_field(f().text));
    std::uint64_t read = 0;
    for (auto n : seam::read_sizes()) read += n;
    EXPECT_LE(read, 5u) << "the big source was not read";
    fs::remove(dir / "big.bin");
  }
}

}  // namespace
