// kvpak::package: opening from a file, memory or a source of the caller's, the index records,
// lookups by name under the readers' rules, whole reads, and errors that tell causes apart.
// Expectations come from the independent parser in support/package_reader.h, never from the
// code under test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <kvpak/kvpak.h>
#include <kvpak/names.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "package/restore.h"
#include "package/stored_index.h"
#include "support/crafted_package.h"
#include "support/package_reader.h"
#include "support/sample_packages.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::craft;
using test::crafted;
using test::fmt;

std::string text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Builds the sample tree into a package of each format.
class package_test : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_tree(dir_ / "src", test::sample_tree());
    for (int f = 0; f < 3; ++f) {
      paths_[f] = dir_ / ("sample" + std::to_string(f) + ".dat");
      ASSERT_TRUE(test::build_package_file(test::format_texts[f], dir_ / "src", paths_[f]));
    }
  }
  test::temp_dir dir_;
  fs::path paths_[3];
};

// A source of the caller's over a string; counts its reads and can fail them.
class string_source final : public kvpak::source {
 public:
  explicit string_source(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const override {
    ++reads;
    if (fail_from && offset + size > *fail_from) throw kvpak::error(kvpak::errc::io_error, "the medium is gone");
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    if (n > 0) std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  mutable std::atomic<int> reads{0};
  std::optional<std::uint64_t> fail_from;

 private:
  std::string bytes_;
};

TEST_F(package_test, entries_are_the_index_records_in_index_order) {
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(test::format_texts[f]);
    const std::string bytes = test::read_file(paths_[f]);
    const auto expected = test::parse_package(bytes, f != 0);
    ASSERT_TRUE(expected);
    const kvpak::package pak = kvpak::package::open(paths_[f]);
    EXPECT_EQ(pak.format(), static_cast<kvpak::format>(f));
    EXPECT_EQ(pak.compressed(), f == 2);
    EXPECT_EQ(pak.size(), bytes.size());
    EXPECT_EQ(pak.data_offset(), expected->index_end);
    ASSERT_EQ(pak.entries().size(), expected->records.size());
    for (std::size_t i = 0; i < pak.entries().size(); ++i) {
      const kvpak::entry& e = pak.entries()[i];
      const test::record& r = expected->records[i];
      EXPECT_EQ(e.index, i);
      EXPECT_EQ(e.exact_name, r.name);
      EXPECT_EQ(e.offset, r.offset);
      EXPECT_EQ(e.stored_size, r.size);
      EXPECT_EQ(e.stored_hash, f == 0 ? std::nullopt : std::optional<std::uint32_t>(r.hash));
      EXPECT_EQ(e.name.find('\\'), std::string::npos) << e.name;
    }
  }
}

TEST_F(package_test, every_file_reads_back_by_name_record_and_from_every_source) {
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(test::format_texts[f]);
    const std::string bytes = test::read_file(paths_[f]);
    const kvpak::package packages[] = {
        kvpak::package::open(paths_[f]),
        kvpak::package::from_memory(bytes.data(), bytes.size()),
        kvpak::package::from_source(std::make_shared<string_source>(bytes)),
    };
    for (const kvpak::package& pak : packages) {
      ASSERT_EQ(pak.entries().size(), test::sample_tree().size());
      for (const auto& file : test::sample_tree()) {
        SCOPED_TRACE(file.name);
        const kvpak::entry* e = pak.find(file.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, file.name);  // UTF-8, '/' between folders
        EXPECT_EQ(text(pak.read(file.name)), file.bytes);
        EXPECT_EQ(text(pak.read(*e)), file.bytes);
      }
    }
  }
}

TEST_F(package_test, names_are_found_with_either_separator_and_any_ascii_case) {
  const kvpak::package pak = kvpak::package::open(paths_[2]);
  const kvpak::entry* e = pak.find("Docs/Readme.TXT");
  ASSERT_NE(e, nullptr);
  for (const char* asked : {"docs/readme.txt", "DOCS\\README.TXT", "Docs\\Readme.txt"}) EXPECT_EQ(pak.find(asked), e) << asked;
  // Only ASCII letters fold: 'É' is not 'é'.
  EXPECT_NE(pak.find("d\xC3\xA9j\xC3\xA0.txt"), nullptr);
  EXPECT_EQ(pak.find("D\xC3\x89J\xC3\x80.TXT"), nullptr);
  EXPECT_EQ(pak.find("x/y"), nullptr);  // a folder is no entry
  EXPECT_EQ(pak.find(""), nullptr);
}

TEST(package_lookup, follows_the_readers_rules_for_odd_indexes) {
  // Two names equal ignoring case: a lookup finds the later. A wrong stored hash hides an
  // entry from lookups, but its record still reads. A NUL unit ends the name readers compare.
  const std::string bytes = craft(fmt::pak1, {crafted(u"A.txt", "first"), crafted(u"a.TXT", "second"),
                                              crafted(u"hidden", "by hash").with_hash(7),
                                              crafted(std::u16string(u"nul\0tail", 8), "after nul")});
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  ASSERT_EQ(pak.entries().size(), 4u);
  EXPECT_EQ(pak.find("a.txt"), &pak.entries()[1]);
  EXPECT_EQ(text(pak.read("A.TXT")), "second");
  EXPECT_EQ(text(pak.read(pak.entries()[0])), "first");
  EXPECT_EQ(pak.find("hidden"), nullptr);
  EXPECT_EQ(text(pak.read(pak.entries()[2])), "by hash");
  EXPECT_EQ(pak.entries()[3].exact_name.size(), 8u);
  EXPECT_EQ(pak.entries()[3].name, std::string("nul\0tail", 8));
  EXPECT_EQ(pak.find("nul"), &pak.entries()[3]);
}

TEST(package_lookup, names_of_any_length_are_found_alike) {
  // Short ASCII names are looked up by a faster road than the others; both find the same. Each
  // length is that of the name asked for, in bytes, on both sides of the fast road's limit.
  std::vector<std::string> asked;
  std::vector<crafted> entries;
  for (const std::size_t length : {8, 255, 256, 257, 1000}) {
    entries.push_back(crafted(u"Dir\\" + std::u16string(length - 5, u'a') + u"z", "ascii"));
    asked.push_back("DIR/" + std::string(length - 5, 'A') + "Z");
    entries.push_back(crafted(u"Dir\\" + std::u16string(length - 6, u'n') + u"\u00E9", "not ascii"));
    asked.push_back("dir\\" + std::string(length - 6, 'N') + "\xC3\xA9");
  }
  const std::string bytes = craft(fmt::pak1, entries);
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  ASSERT_EQ(pak.entries().size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(std::to_string(asked[i].size()) + " bytes");
    EXPECT_EQ(pak.find(asked[i]), &pak.entries()[i]);
    EXPECT_EQ(pak.find(asked[i].substr(0, asked[i].size() - 1)), nullptr);
    EXPECT_EQ(pak.find(asked[i] + "x"), nullptr);
  }
}

// A name shown to people cannot steer their terminal or hide part of itself, and says which
// units are no characters.
TEST(package_names, printable_names_escape_what_could_mislead) {
#ifdef _WIN32
  const bool posix = false;
#else
  const bool posix = true;
#endif
  const struct {
    const char* what;
    std::u16string name;
    std::string posix_form, windows_form;
  } cases[] = {
      {"plain text and a pair", u"dir\\caf\u00E9\U0001F600", "dir/caf\xC3\xA9\xF0\x9F\x98\x80",
       "dir\\caf\xC3\xA9\xF0\x9F\x98\x80"},
      {"a terminal escape", u"a\x1B[2J", "a{U+001B}[2J", "a{U+001B}[2J"},
      {"C1 control and DEL", u"\x9B\x7F", "{U+009B}{U+007F}", "{U+009B}{U+007F}"},
      {"text reordered around it", u"x\u202Etxt.exe\u2066", "x{U+202E}txt.exe{U+2066}", "x{U+202E}txt.exe{U+2066}"},
      {"lone surrogates", std::u16string{u'a', 0xD800, u'b', 0xDFFF}, "a{U+D800}b{U+DFFF}", "a{U+D800}b{U+DFFF}"},
      {"a byte that is not UTF-8", std::u16string{u'b', 0xDCFF}, "b{0xFF}", "b{U+DCFF}"},
      {"a '\\' byte within a name", std::u16string{u'a', 0xDC5C, u'b'}, "a\\b", "a{U+DC5C}b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kvpak::printable_name(c.name), posix ? c.posix_form : c.windows_form);
  }
}

// The first few lookups in a package walk its records; the next makes a table, in shards on
// several threads, for the rest. Both roads must give every name the entry the readers' rule
// gives it: the latest of equal names, none hidden by a wrong hash, names cut at a NUL unit,
// '/' asked for '\'.
TEST(package_lookup, walks_and_the_table_find_the_same_entries) {
  std::vector<crafted> entries;
  // Enough records for the table to be filed on several threads.
  for (int i = 0; i < 70000; ++i) {
    std::u16string name = u"many\\";
    for (const char c : std::to_string(i)) name += static_cast<char16_t>(c);
    entries.push_back(crafted(name, ""));
  }
  const std::vector<std::pair<std::size_t, crafted>> odd = {
      {10, crafted(u"Dup.txt", "first")},      {35000, crafted(u"dup.TXT", "second")},
      {69990, crafted(u"DUP.txt", "last")},    {20, crafted(u"HIDDEN", "found")},
      {69995, crafted(u"hidden", "by hash").with_hash(7)},
      {30, crafted(std::u16string(u"cut\0one", 7), "1")},  {40000, crafted(std::u16string(u"CUT\0two", 7), "2")},
      {50, crafted(u"a/b", "slash")},          {60, crafted(u"A\\B", "backslash")},
      {70, crafted(u"", "empty")},             {69000, crafted(std::u16string(u"\0x", 2), "empty too")},
      {69997, crafted(u"many\\123", "again")},
  };
  std::vector<std::size_t> odd_at;
  for (const auto& [at, e] : odd) {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), e);
    odd_at.push_back(at);
  }
  // Positions after all insertions.
  for (std::size_t k = 0; k < odd.size(); ++k)
    for (std::size_t later = k + 1; later < odd.size(); ++later)
      if (odd[later].first <= odd_at[k]) ++odd_at[k];

  for (const fmt f : {fmt::pak0, fmt::pak1}) {
    SCOPED_TRACE(test::name_of(f));
    const std::string bytes = craft(f, entries);
    const auto fresh = [&] { return kvpak::package::from_memory(bytes.data(), bytes.size()); };
    const auto warm = fresh();
    for (unsigned k = 0; k <= kvpak::detail::stored_index::walks_before_table; ++k) warm.find("warming up");
    const auto index_of = [](const kvpak::entry* e) { return e ? std::optional(e->index) : std::nullopt; };

    const auto at = [&](const char* content) {
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].content == content) return std::optional(i);
      return std::optional<std::size_t>();
    };
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> known = {
        {"dup.txt", at("last")},
        {"hidden", f == fmt::pak0 ? at("by hash") : at("found")},
        {"cut", at("2")},
        {"a/b", at("backslash")},
        {"", at("empty too")},
        {"MANY/123", at("again")},
        {"many/69999", entries.size() - 1},
        {"many/7", 7},
        {"nothing", std::nullopt},
    };
    for (const auto& [asked, expected] : known) {
      SCOPED_TRACE("'" + asked + "'");
      EXPECT_EQ(index_of(fresh().find(asked)), expected);
      EXPECT_EQ(index_of(warm.find(asked)), expected);
    }
    // How a reader asking for each odd record's own name fares, on both roads.
    const kvpak::package_index warm_index(warm);
    for (const std::size_t i : odd_at) {
      SCOPED_TRACE(i);
      const kvpak::name_lookup walked = kvpak::package_index(fresh()).lookup(i);
      const kvpak::name_lookup tabled = warm_index.lookup(i);
      EXPECT_EQ(walked.result, tabled.result);
      EXPECT_EQ(walked.instead, tabled.instead);
    }
    EXPECT_EQ(warm_index.lookup(at("first").value()).result, kvpak::name_lookup::outcome::later_entry);
    EXPECT_EQ(warm_index.lookup(at("slash").value()).result, kvpak::name_lookup::outcome::holds_slash);
    EXPECT_EQ(warm_index.lookup(at("last").value()).result, kvpak::name_lookup::outcome::found);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1000}, std::size_t{60000}, entries.size() - 1})
      EXPECT_EQ(warm_index.lookup(i).instead, i);
  }
}

TEST(package_names, stored_units_that_are_not_text_map_as_on_posix) {
  const std::string bytes = craft(fmt::pak0, {crafted(u"dir\\caf\u00E9", "1"), crafted(u"\U0001F600", "2"),
                                              crafted(std::u16string{u'b', 0xDCFF}, "3"),
                                              crafted(std::u16string{u'c', 0xD800}, "4")});
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  EXPECT_EQ(pak.entries()[0].name, "dir/caf\xC3\xA9");
  EXPECT_EQ(pak.entries()[1].name, "\xF0\x9F\x98\x80");
  EXPECT_EQ(pak.entries()[2].name, "b\xFF");  // the byte it stands for
  EXPECT_EQ(pak.entries()[3].name, "c\xEF\xBF\xBD");  // U+FFFD
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pak.find(pak.entries()[i].name), &pak.entries()[i]) << i;
}

// Each failure a caller can meet, with its code, in both forms.
TEST_F(package_test, open_errors_tell_their_causes_apart) {
  const std::string good = test::read_file(paths_[2]);
  std::string huge_count = test::magic_field("kv pak2");
  test::put32(huge_count, 0xFFFFFFFFu);
  dir_.write("text.txt", "not a package, only some text that is long enough for a magic");
  dir_.write("short", "kv pak2");
  dir_.write("truncated.dat", good.substr(0, good.size() - 1));
  dir_.write("cut-in-index.dat", good.substr(0, 150));
  dir_.write("huge-count.dat", huge_count);
  dir_.write("no-count.dat", test::magic_field("kv pak1") + "\x01");
  dir_.write("trailing.dat", craft(fmt::pak1, {}) + "x");
  dir_.write("shifted.dat", craft(fmt::pak0, {crafted(u"a", "x").with_gap(1)}));
  const struct {
    const char* file;
    kvpak::errc code;
    const char* words;
  } cases[] = {
      {"missing.dat", kvpak::errc::not_found, ""},
      {"text.txt", kvpak::errc::not_a_package, "unknown format magic"},
      {"short", kvpak::errc::not_a_package, "shorter than a format magic"},
      {"truncated.dat", kvpak::errc::refused, "last entry that ends past the end of the file"},
      {"cut-in-index.dat", kvpak::errc::refused, "the file ends inside its index of 7 entries"},
      {"huge-count.dat", kvpak::errc::refused, "claims 4294967295 entries, more than the rest of the file can hold"},
      {"no-count.dat", kvpak::errc::refused, "ends before its entry count"},
      {"trailing.dat", kvpak::errc::refused, "bytes after its empty index"},
      {"shifted.dat", kvpak::errc::refused, "first entry that does not begin right after the index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      kvpak::package::open(dir_ / c.file);
      ADD_FAILURE() << "opened";
    } catch (const kvpak::error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
    }
    std::error_code ec;
    const kvpak::package empty = kvpak::package::open(dir_ / c.file, ec);
    EXPECT_EQ(ec, c.code);
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(empty.find("a.txt"), nullptr);
  }
  std::error_code ec;
  kvpak::package::open(dir_.path(), ec);  // a folder cannot be read as a package
  EXPECT_EQ(ec, kvpak::errc::io_error);

  // No source at all is the caller's mistake, said as such rather than followed.
  try {
    kvpak::package::from_source(nullptr);
    ADD_FAILURE() << "opened";
  } catch (const kvpak::error& e) {
    EXPECT_EQ(e.code(), kvpak::errc::invalid_argument);
    EXPECT_NE(std::string(e.what()).find("no source"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(kvpak::package::from_source(nullptr, ec).entries().empty());
  EXPECT_EQ(ec, kvpak::errc::invalid_argument);
}

TEST(package_errors, reads_tell_missing_damaged_and_failing_entries_apart) {
  const std::string stream = test::zlib_compress("the stream's content");
  const std::string bytes =
      craft(fmt::pak2, {crafted(u"good", "fine"), crafted(u"unread", "").with_offset(0).with_size(0),
                        crafted(u"flipped", "").with_stored(stream.substr(0, 5) + "\xFF" + stream.substr(6)),
                        crafted(u"cut", "").with_stored(stream.substr(0, stream.size() - 3)),
                        crafted(u"nothing", "").with_stored(test::zlib_compress("")),
                        crafted(u"tail", "").with_stored(stream + "extra bytes"), crafted(u"empty", "")});
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  const struct {
    const char* name;
    std::optional<kvpak::errc> code;
    const char* content;
  } cases[] = {
      {"good", std::nullopt, "fine"},
      {"absent", kvpak::errc::not_found, ""},
      {"unread", kvpak::errc::entry_damaged, ""},
      {"flipped", kvpak::errc::entry_damaged, ""},
      {"cut", kvpak::errc::entry_damaged, ""},
      {"nothing", kvpak::errc::entry_damaged, ""},
      {"tail", std::nullopt, "the stream's content"},  // as zlib's one-call restore reads it
      {"empty", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    const auto content = pak.read(c.name, ec);
    if (c.code) {
      EXPECT_EQ(ec, *c.code);
      EXPECT_THROW(pak.read(c.name), kvpak::error);
      EXPECT_TRUE(content.empty());
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(text(content), c.content);
    }
  }
}

// A stream's verdict is zlib's one-call restore's, whichever way it is read: piece by piece
// before the sizes are learnt, counted while they are learnt, and whole into an exact buffer
// (with libdeflate where the library has it) after. Every stream zlib refuses, each way refuses;
// every stream it takes, each way gives the same content.
TEST(package_restore, every_way_of_restoring_takes_and_refuses_the_same_streams) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
  const std::string stream = test::zlib_compress(text);
  std::string flipped = stream, wrong_sum = stream, bad_header = stream, with_dictionary = stream;
  flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x55);
  wrong_sum.back() = static_cast<char>(wrong_sum.back() ^ 1);
  bad_header[1] = static_cast<char>(bad_header[1] ^ 1);
  // The header's flag for a preset dictionary, with its check bits made right again.
  auto flags = static_cast<unsigned char>((static_cast<unsigned char>(stream[1]) & 0xC0) | 0x20);
  flags = static_cast<unsigned char>(flags + (31 - (0x78 * 256 + flags) % 31) % 31);
  with_dictionary[1] = static_cast<char>(flags);
  const std::string large(std::size_t{17} << 20, '\0');  // counted by zlib a piece at a time
  // Streams of stored blocks alone, as bytes that do not compress are kept, are counted where
  // they lie: each way must still take and refuse what zlib does.
  std::string noise;
  for (std::uint32_t x = 1; noise.size() < 150000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const auto stored_blocks = [](const std::string& content, std::size_t block, unsigned char header_bits = 0) {
    std::string out = "\x78\x01";
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(block, content.size() - at);
      const bool last = at + n == content.size();
      out += static_cast<char>((last ? 1 : 0) | header_bits);
      for (const std::size_t v : {n, n ^ 0xFFFF}) out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
      out += content.substr(at, n);
      at += n;
    } while (at < content.size());
    const auto sum = static_cast<std::uint32_t>(
        adler32(1, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    for (const int shift : {24, 16, 8, 0}) out += static_cast<char>(sum >> shift & 0xFF);
    return out;
  };
  const std::string stored = stored_blocks(noise, 65535);
  std::string stored_wrong_sum = stored, stored_bad_length = stored, stored_bad_header = stored;
  stored_wrong_sum.back() = static_cast<char>(stored_wrong_sum.back() ^ 1);
  stored_bad_length[4] = static_cast<char>(stored_bad_length[4] ^ 1);  // the first block's complement
  stored_bad_header[1] = static_cast<char>(stored_bad_header[1] ^ 1);
  // A final empty block after the content: two blocks, the second holding nothing.
  std::string stored_empty_last = stored_blocks(noise.substr(0, 1000), 1000);
  stored_empty_last[2] = '\0';  // the first block no longer the last
  stored_empty_last.insert(stored_empty_last.size() - 4, std::string("\x01\x00\x00\xFF\xFF", 5));
  const struct {
    const char* name;
    std::string stored;
    std::optional<std::string> content;  // nothing: refused as damage
  } cases[] = {
      {"good", stream, text},
      {"one trailing byte", stream + std::string(1, '\0'), text},
      {"long: other bytes after the stream", stream + std::string(5000, 'x'), text},
      {"damaged", flipped, std::nullopt},
      {"short by one byte", stream.substr(0, stream.size() - 1), std::nullopt},
      {"short by half", stream.substr(0, stream.size() / 2), std::nullopt},
      {"wrong checksum", wrong_sum, std::nullopt},
      {"bad header check", bad_header, std::nullopt},
      {"preset dictionary", with_dictionary, std::nullopt},
      {"restores to nothing", test::zlib_compress(""), std::nullopt},
      {"one byte", test::zlib_compress("1"), "1"},
      {"17 MiB of zeros", test::zlib_zeros(large.size()), large},
      {"17 MiB of zeros, cut short", test::zlib_zeros(large.size()).substr(0, 1000), std::nullopt},
      {"stored blocks", stored, noise},
      {"stored blocks of one byte", stored_blocks(noise.substr(0, 300), 1), noise.substr(0, 300)},
      {"stored blocks, bits after the block type", stored_blocks(noise, 40000, 0xF8), noise},
      {"stored blocks, other bytes after", stored + std::string(70000, 'x'), noise},
      {"stored blocks, an empty last block", stored_empty_last, noise.substr(0, 1000)},
      {"stored blocks, wrong checksum", stored_wrong_sum, std::nullopt},
      {"stored blocks, length and complement disagree", stored_bad_length, std::nullopt},
      {"stored blocks, bad header check", stored_bad_header, std::nullopt},
      {"stored blocks, cut short in a block", stored.substr(0, 70000), std::nullopt},
      {"stored blocks, cut short in the checksum", stored.substr(0, stored.size() - 2), std::nullopt},
      {"stored blocks holding nothing", stored_blocks("", 65535), std::nullopt},
  };
  std::vector<crafted> entries;
  for (const auto& c : cases) entries.push_back(crafted(std::u16string(c.name, c.name + std::strlen(c.name)), "").with_stored(c.stored));
  const std::string bytes = craft(fmt::pak2, entries);
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  ASSERT_EQ(pak.entries().size(), std::size(cases));

  const auto verdicts = [&](const char* when) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + ", " + when);
      // The reference: zlib itself, asked for exactly the expected length.
      EXPECT_EQ(test::zlib_restore(c.stored, c.content ? c.content->size() : text.size()).has_value(),
                c.content.has_value());
      std::error_code ec;
      const auto content = pak.read(pak.entries()[i], ec);
      if (c.content) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(content.data()), content.size()) == *c.content);
      } else {
        EXPECT_EQ(ec, kvpak::errc::entry_damaged);
        EXPECT_TRUE(content.empty());
      }
    }
  };
  verdicts("read a piece at a time");
  const auto& sizes = pak.restored_sizes();
  ASSERT_EQ(sizes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sizes[i], cases[i].content ? std::optional<std::uint64_t>(cases[i].content->size()) : std::nullopt)
        << cases[i].name;
  verdicts("read whole with the size known");
  EXPECT_EQ(&pak.restored_sizes(), &sizes) << "learnt once";
}

// Sizes are learnt reading together entries whose stored bytes follow one another, and large
// entries each alone, first. Entries laid out any other way (after a gap, out of order,
// overlapping, empty, damaged, outside the file), large ones among them, and a source that fails
// part way, must still each get what a read of that entry alone gives.
TEST(package_restore, sizes_learnt_together_are_those_of_each_entry_read_alone) {
  std::vector<crafted> entries;
  for (int i = 0; i < 3000; ++i) {
    std::u16string name = u"e";
    for (const char c : std::to_string(i)) name += static_cast<char16_t>(c);
    entries.push_back(crafted(name, i % 7 == 0 ? std::string() : std::string(1 + i % 300, static_cast<char>('a' + i % 26))));
  }
  // Large entries, stored as a few hundred KiB each: bytes that do not compress, which zlib
  // keeps in stored blocks alone, and those bytes with a run that compresses after them.
  std::string noise;
  for (std::uint32_t x = 7; noise.size() < 700000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string mixed = noise.substr(0, 400000) + std::string(300000, 'r');
  entries[300] = crafted(entries[300].name, noise);
  entries[301] = crafted(entries[301].name, mixed);
  entries[1700] = crafted(entries[1700].name, mixed);
  entries[2700] = crafted(entries[2700].name, noise.substr(0, 500000));
  std::string damaged = test::zlib_compress(mixed);
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  entries[2800] = entries[2800].with_stored(damaged);
  const std::string plain = craft(fmt::pak2, entries);
  const auto laid = kvpak::package::from_memory(plain.data(), plain.size());
  const auto& at = laid.entries();
  entries[500] = entries[500].with_gap(3);
  entries[1000] = entries[1000].with_offset(at.offset(10)).with_size(at.stored_size(10));
  entries[1500] = entries[1500].with_stored("not a zlib stream");
  entries[2000] = entries[2000].with_offset(0x7FFFFFF0u);
  entries[2500] = entries[2500].with_size(at.stored_size(2500) + 5);  // the next entry's first bytes too
  const std::string bytes = craft(fmt::pak2, entries);

  // What reading each entry alone gives, before any size is learnt.
  const auto alone = kvpak::package::from_memory(bytes.data(), bytes.size());
  std::vector<std::optional<std::uint64_t>> expected;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::error_code ec;
    const auto content = alone.read(alone.entries().copy(i), ec);
    expected.push_back(ec ? std::nullopt : std::optional<std::uint64_t>(content.size()));
  }
  ASSERT_EQ(expected[1000], expected[10]);
  ASSERT_FALSE(expected[1500]);
  ASSERT_FALSE(expected[2000]);
  ASSERT_TRUE(expected[2500]);
  ASSERT_EQ(expected[300], noise.size());
  ASSERT_EQ(expected[301], mixed.size());
  ASSERT_FALSE(expected[2800]);
  for (const std::size_t large : {300, 301, 1700, 2700, 2800}) ASSERT_GT(alone.entries().stored_size(large), 300000u);
  EXPECT_EQ(kvpak::package::from_memory(bytes.data(), bytes.size()).restored_sizes(), expected);

  // A source that fails from the middle of the data area on: every entry that lies before it
  // still gets its size.
  auto failing = std::make_shared<string_source>(bytes);
  const auto pak = kvpak::package::from_source(failing);
  const std::uint64_t fail_from = (pak.data_offset() + bytes.size()) / 2;
  failing->fail_from = fail_from;
  const auto& sizes = pak.restored_sizes();
  std::size_t before = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool in_reach = std::uint64_t{pak.entries().offset(i)} + pak.entries().stored_size(i) <= fail_from;
    SCOPED_TRACE(i);
    EXPECT_EQ(sizes[i], in_reach || pak.entries().stored_size(i) == 0 ? expected[i] : std::nullopt);
    before += in_reach;
  }
  EXPECT_GT(before, 1000u);
}

// A size learnt for other bytes than those restored (a source that changed) never makes a
// whole read give anything but what zlib restores from the bytes it is given.
TEST(package_restore, a_wrong_size_falls_back_to_zlibs_restore) {
  const std::string content = "some content, some content, some content";
  const std::string stream = test::zlib_compress(content);
  const auto* stored = reinterpret_cast<const unsigned char*>(stream.data());
  kvpak::detail::restore_scratch scratch;
  EXPECT_EQ(kvpak::detail::count_restored(scratch, stored, stream.size()), content.size());
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{content.size() - 1}, std::uint64_t{content.size() + 1},
                                   std::uint64_t{1} << 20}) {
    const auto got = kvpak::detail::restore_exact(scratch, stored, stream.size(), size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), content) << size;
  }
}

// What the streamed reader gives for an entry: its content, or the code of its failure.
struct streamed {
  std::optional<std::string> content;
  std::error_code code;
};

streamed read_streamed(const kvpak::package& pak, const kvpak::entry& e) {
  streamed got;
  try {
    kvpak::entry_reader reader = pak.open_entry(e);
    std::string content;
    char piece[4096];
    while (const std::size_t n = reader.read(piece, sizeof piece)) content.append(piece, n);
    got.content = std::move(content);
  } catch (const kvpak::error& failure) {
    got.code = failure.code();
  }
  return got;
}

// A bounded whole read gives what the streamed reader gives, for every entry and bound: the
// content when it restores to at most the bound, nothing when to more, and the streamed
// reader's failure wherever that failure shows within the bound. So it holds for every way the
// library restores whole: the fastest (libdeflate where built), zlib alone, and into an exact
// buffer once the sizes are learnt.
TEST(package_restore, a_bounded_whole_read_gives_what_the_streamed_reader_gives) {
  std::string rows;
  for (int i = 0; rows.size() < 100000; ++i) rows += "row " + std::to_string(i * 7919 % 1000) + " of the table\n";
  const std::string stream = test::zlib_compress(rows);
  std::string flipped = stream;
  flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x55);
  const struct {
    const char* name;
    std::string stored;
    // The bound past which a failure must show: the content's length, or for damage the
    // length the undamaged stream restores to.
    std::size_t failure_within;
  } cases[] = {
      {"small", test::zlib_compress("a few bytes"), 11},
      {"large", stream, rows.size()},
      {"trailing bytes", stream + std::string(300, 'x'), rows.size()},
      {"damaged", flipped, rows.size()},
      {"cut short", stream.substr(0, stream.size() - 1), rows.size()},
      {"wrong checksum", stream.substr(0, stream.size() - 1) + static_cast<char>(stream.back() ^ 1), rows.size()},
      {"restores to nothing", test::zlib_compress(""), 0},
      {"no stored bytes", "", 0},
  };
  std::vector<crafted> entries;
  for (const auto& c : cases)
    entries.push_back(crafted(std::u16string(c.name, c.name + std::strlen(c.name)), "").with_stored(c.stored));
  entries.push_back(crafted(u"outside the data area", "").with_offset(0).with_size(4));
  const std::string bytes = craft(fmt::pak2, entries);
  const auto pak = kvpak::package::from_memory(bytes.data(), bytes.size());
  ASSERT_EQ(pak.entries().size(), std::size(cases) + 1);

  using restorer = kvpak::detail::whole_restorer;
  const auto check = [&](const kvpak::entry& e, std::size_t failure_within, const char* when) {
    const streamed expected = read_streamed(pak, e);
    const std::size_t size = expected.content ? expected.content->size() : failure_within;
    std::vector<std::size_t> bounds = {0, size, SIZE_MAX};
    if (size > 0) bounds.push_back(size - 1);
    for (const std::size_t bound : bounds) {
      SCOPED_TRACE(e.name + ", bound " + std::to_string(bound) + ", " + when);
      std::error_code ec;
      const auto got = pak.read_whole(e, bound, ec);
      if (expected.content) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got.has_value(), expected.content->size() <= bound);
        if (got) {
          EXPECT_TRUE(text(*got) == *expected.content);
        }
      } else if (bound >= failure_within) {
        EXPECT_EQ(ec, expected.code);
        EXPECT_FALSE(got);
        EXPECT_THROW(pak.read_whole(e, bound), kvpak::error);
      } else {
        EXPECT_TRUE(!ec || ec == expected.code) << ec.message();  // shown before the bound, or not
        EXPECT_FALSE(got);
      }
      // The restore itself, each way, for entries that hold a stream.
      if (e.stored_size == 0 || e.offset < pak.data_offset()) continue;
      for (const restorer by : {restorer::fastest, restorer::zlib}) {
        SCOPED_TRACE(by == restorer::fastest ? "fastest restore" : "zlib's restore");
        kvpak::detail::restore_scratch scratch;
        const auto* stored = reinterpret_cast<const unsigned char*>(bytes.data() + e.offset);
        try {
          const auto n = kvpak::detail::restore_bounded(scratch, stored, e.stored_size, bound, by);
          if (expected.content) {
            EXPECT_EQ(n.has_value(), expected.content->size() <= bound);
            if (n) {
              EXPECT_TRUE(std::string(reinterpret_cast<const char*>(scratch.out.get()), *n) == *expected.content);
            }
          } else {
            EXPECT_TRUE(!n && bound < failure_within) << "took a stream the streamed reader refuses: " << (n ? std::to_string(*n) : "over");
          }
        } catch (const kvpak::error& failure) {
          EXPECT_FALSE(expected.content) << "refused what the streamed reader restores";
          EXPECT_EQ(failure.code(), expected.code);
        }
      }
    }
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) check(pak.entries()[i], cases[i].failure_within, "sizes unknown");
  check(pak.entries()[std::size(cases)], 0, "sizes unknown");
  pak.restored_sizes();
  for (std::size_t i = 0; i < std::size(cases); ++i) check(pak.entries()[i], cases[i].failure_within, "sizes learnt");

  // Stored entries are bounded by their stored size, which is their content's.
  const std::string plain = craft(fmt::pak1, {crafted(u"a", "seven b"), crafted(u"e", "")});
  const auto stored_pak = kvpak::package::from_memory(plain.data(), plain.size());
  EXPECT_FALSE(stored_pak.read_whole(stored_pak.entries()[0], 6));
  EXPECT_EQ(text(stored_pak.read_whole(stored_pak.entries()[0], 7).value()), "seven b");
  EXPECT_EQ(text(stored_pak.read_whole(stored_pak.entries()[1], 0).value()), "");
}

TEST(package_errors, a_failing_source_is_an_io_error) {
  const std::string bytes = craft(fmt::pak0, {crafted(u"a", "first"), crafted(u"b", "second")});
  auto from = std::make_shared<string_source>(bytes);
  const auto pak = kvpak::package::from_source(from);
  from->fail_from = pak.entries()[1].offset;
  EXPECT_EQ(text(pak.read("a")), "first");
  std::error_code ec;
  pak.read("b", ec);
  EXPECT_EQ(ec, kvpak::errc::io_error);
}

TEST(package_errors, codes_have_a_category_and_words_of_their_own) {
  EXPECT_STREQ(kvpak::category().name(), "kvpak");
  std::vector<std::string> words;
  for (auto c : {kvpak::errc::not_found, kvpak::errc::not_a_package, kvpak::errc::refused,
                 kvpak::errc::entry_damaged, kvpak::errc::io_error, kvpak::errc::too_large}) {
    const std::error_code ec = c;
    EXPECT_EQ(&ec.category(), &kvpak::category());
    words.push_back(ec.message());
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::unique(words.begin(), words.end()), words.end());
  const kvpak::error e(kvpak::errc::not_found, "x");
  const std::system_error& base = e;
  EXPECT_EQ(base.code(), kvpak::errc::not_found);
}

TEST(package_copies, share_one_opened_package_that_outlives_the_first) {
  const std::string bytes = craft(fmt::pak1, {crafted(u"a", "alpha")});
  auto from = std::make_shared<string_source>(bytes);
  std::optional<kvpak::package> first = kvpak::package::from_source(from);
  const int reads_to_open = from->reads;
  kvpak::package copy = *first;
  EXPECT_EQ(from->reads, reads_to_open);  // nothing read again
  first.reset();
  EXPECT_EQ(text(copy.read("a")), "alpha");
  EXPECT_EQ(&copy.entries(), &kvpak::package(copy).entries());
}

}  // namespace
