// <kvpak/inspect.h>: what a checking tool learns of a package, answered by the same lookup and
// restore that readers use. Crafted packages show each way an entry can be lost to its readers.
#include "kvpak/inspect.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/crafted_package.h"

namespace {

using test::craft;
using test::crafted;
using test::fmt;
using outcome = kvpak::name_lookup::outcome;

kvpak::package_index index_of(const std::string& bytes) {
  auto held = std::make_shared<std::string>(bytes);
  struct held_source final : kvpak::source {
    std::shared_ptr<std::string> bytes;
    std::uint64_t size() const override { return bytes->size(); }
    std::size_t read_at(std::uint64_t offset, void* out, std::size_t n) const override {
      if (offset >= bytes->size()) return 0;
      n = std::min<std::size_t>(n, bytes->size() - offset);
      std::copy_n(bytes->data() + offset, n, static_cast<char*>(out));
      return n;
    }
  };
  auto source = std::make_shared<held_source>();
  source->bytes = held;
  return kvpak::package_index::from_source(source);
}

std::string zlib_of(const std::string& s) {
  uLongf length = compressBound(static_cast<uLong>(s.size()));
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), Z_DEFAULT_COMPRESSION);
  out.resize(length);
  return out;
}

TEST(Inspect, FormatFactsAndTheOneDispatcher) {
  for (const kvpak::format f : {kvpak::format::pak0, kvpak::format::pak1, kvpak::format::pak2}) {
    SCOPED_TRACE(kvpak::format_name(f));
    const auto magic = kvpak::magic_of(f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(magic.data())), std::string("kv ") + kvpak::format_name(f));
    EXPECT_EQ(kvpak::format_of_magic(magic.data()), f);
    EXPECT_EQ(kvpak::format_from_name(kvpak::format_name(f)), f);
    auto changed = magic;
    changed[31] = 1;  // every byte counts, the zeros too
    EXPECT_EQ(kvpak::format_of_magic(changed.data()), std::nullopt);
  }
  EXPECT_EQ(kvpak::format_from_name("PAK2"), std::nullopt);
  // The worked example's records: 'a.txt' and 'b\C.txt' in pak2, and the hashes stored for them.
  EXPECT_EQ(kvpak::record_size(kvpak::format::pak2, 5), 26u);
  EXPECT_EQ(kvpak::record_size(kvpak::format::pak0, 7), 26u);
  EXPECT_EQ(kvpak::name_hash(u"a.txt"), 0x86A6D0B4u);
  EXPECT_EQ(kvpak::name_hash(u"b\\C.txt"), 0xB494D1A0u);
  EXPECT_EQ(kvpak::name_hash(std::u16string(u"a.txt\0junk", 10)), 0x86A6D0B4u);  // up to the first zero
  EXPECT_EQ(kvpak::stream_bound(1000), compressBound(1000));
  EXPECT_EQ(kvpak::stream_bound(1 << 20), compressBound(1 << 20));
  EXPECT_EQ(kvpak::folded_name(u"ReadMe.TXT\u00C9"), u"readme.txt\u00C9");
}

TEST(Inspect, EveryWayALookupMissesAnEntry) {
  const std::u16string nul_name(u"cut\0off", 7);
  const kvpak::package_index index = index_of(craft(
      fmt::pak1, {{u"same.txt", "earlier"},
                  {u"SAME.txt", "later"},
                  crafted(u"lost.txt", "lost").with_hash(0xDEADBEEFu),
                  {u"dir/slash.txt", "slash"},
                  {nul_name, "nul"},
                  {u"cut", "the one readers get for the name with a NUL"},
                  {u"dir\\fine.txt", "fine"}}));
  const struct {
    std::size_t i;
    outcome result;
    std::optional<std::size_t> instead;
  } cases[] = {
      {0, outcome::later_entry, 1},   {1, outcome::found, 1},       {2, outcome::hash_mismatch, std::nullopt},
      {3, outcome::holds_slash, std::nullopt}, {4, outcome::holds_nul, 5}, {5, outcome::found, 5},
      {6, outcome::found, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    const kvpak::name_lookup got = index.lookup(c.i);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.instead, c.instead);
  }
  EXPECT_EQ(index.find("DIR/Fine.txt")->index, 6u);
  EXPECT_EQ(index.find(std::u16string_view(u"dir/FINE.txt"))->index, 6u);
  EXPECT_EQ(index.find("lost.txt"), nullptr);
  EXPECT_EQ(index.named(u"LOST.TXT"), std::vector<std::size_t>{2});
  EXPECT_EQ(index.named(u"same.txt"), (std::vector<std::size_t>{0, 1}));
  const auto earlier = index.earlier_equal_names();
  EXPECT_EQ(earlier[1], 0u);
  EXPECT_EQ(earlier[0], std::nullopt);
  EXPECT_EQ(earlier[6], std::nullopt);
}

TEST(Inspect, OpensPackagesReadersRefuseAndSaysWhy) {
  const std::string good = craft(fmt::pak0, {{u"a", "abc"}, {u"b", "de"}});
  const struct {
    const char* what;
    std::string bytes;
    std::optional<kvpak::refusal> refused;
  } cases[] = {
      {"sound", good, std::nullopt},
      {"bytes after an empty index", craft(fmt::pak1, {}) + "x", kvpak::refusal::bytes_after_empty_index},
      {"last entry past the end", good.substr(0, good.size() - 1), kvpak::refusal::last_past_end},
      {"first entry not right after the index", craft(fmt::pak0, {crafted(u"a", "abc").with_gap(1)}),
       kvpak::refusal::first_not_after_index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const kvpak::package_index index = index_of(c.bytes);
    EXPECT_EQ(index.refused(), c.refused);
    if (c.refused) {
      EXPECT_THROW(index.open_package(), kvpak::error);
    } else {
      EXPECT_EQ(index.open_package().read("b").size(), 2u);
    }
  }
}

// The index is read into a block sized from where the first entry's bytes begin, which is where
// a sound index ends. An index whose first offset says otherwise (less, more, nothing a reader
// could use) must still be read whole and the same, however often its block has to grow: an
// index of over 1 MiB here, past the first block of a package whose first record does not tell.
TEST(Inspect, ReadsTheWholeIndexWhateverItsFirstOffsetSays) {
  for (const fmt f : {fmt::pak0, fmt::pak1}) {
    SCOPED_TRACE(test::name_of(f));
    std::vector<crafted> entries;
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "folder\\a name long enough to make the index over a MiB " + std::to_string(i);
      entries.emplace_back(std::u16string(name.begin(), name.end()), "x");
    }
    const kvpak::package_index sound = index_of(craft(f, entries));
    ASSERT_FALSE(sound.refused());
    const std::uint64_t index_end = sound.data_offset();
    const std::uint32_t fixed_part = f == fmt::pak0 ? 12 : 16;
    const std::uint32_t lies[] = {
        0,                                                    // nothing
        static_cast<std::uint32_t>(36 + 10000 * fixed_part),  // the least the count allows
        static_cast<std::uint32_t>(index_end - 1),            // one short
        static_cast<std::uint32_t>(index_end + 9000),         // inside the entries' bytes
        0xFFFFFFF0u,                                          // past the end of the file
    };
    for (const std::uint32_t lie : lies) {
      SCOPED_TRACE("first offset " + std::to_string(lie));
      std::vector<crafted> lying = entries;
      lying[0] = lying[0].with_offset(lie);
      const kvpak::package_index index = index_of(craft(f, lying));
      EXPECT_EQ(index.refused(), kvpak::refusal::first_not_after_index);
      EXPECT_EQ(index.data_offset(), index_end);
      ASSERT_EQ(index.entries().size(), entries.size());
      EXPECT_EQ(index.entries().offset(0), lie);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(index.entries().exact_name(i), sound.entries().exact_name(i));
        if (i > 0) {
          EXPECT_EQ(index.entries().offset(i), sound.entries().offset(i));
        }
        EXPECT_EQ(index.entries().stored_size(i), sound.entries().stored_size(i));
      }
    }
  }
}

TEST(Inspect, ChecksStreamsAsReadersRestoreThem) {
  const std::string text(100000, 'q');
  const std::string stream = zlib_of(text);
  std::string bad_sum = stream;
  bad_sum.back() = static_cast<char>(bad_sum.back() ^ 1);
  std::string garbage = stream;
  garbage[2] = '\xFF';
  using result = kvpak::stream_check::outcome;
  const struct {
    const char* what;
    std::string stored;
    result expected;
    std::uint64_t restored, extra;
  } cases[] = {
      {"complete", stream, result::complete, text.size(), 0},
      {"bytes after the stream", stream + "xyz", result::extra_bytes, text.size(), 3},
      {"restores to nothing", zlib_of(""), result::empty, 0, 0},
      {"wrong checksum", bad_sum, result::bad_checksum, text.size(), 0},
      {"cut short", stream.substr(0, stream.size() - 5), result::cut_short, 0, 0},
      {"not a stream", "plain bytes", result::damaged, 0, 0},
      {"damaged deflate data", garbage, result::damaged, 0, 0},
  };
  kvpak::stream_checker checker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const kvpak::package_index index = index_of(craft(fmt::pak2, {crafted(u"e", "").with_stored(c.stored)}));
    const kvpak::stream_check got = index.check_stream(index.entries()[0], checker);
    EXPECT_EQ(got.result, c.expected);
    if (c.expected == result::complete || c.expected == result::extra_bytes) {
      EXPECT_EQ(got.restored, c.restored);
      EXPECT_EQ(got.extra_bytes, c.extra);
      EXPECT_EQ(index.restored_size(index.entries()[0], checker), text.size());
      // What readers deliver is the stream's content, also with bytes after it.
      EXPECT_EQ(index.open_package().read("e").size(), text.size());
    } else {
      EXPECT_FALSE(got.readable());
      EXPECT_THROW(index.restored_size(index.entries()[0], checker), kvpak::error);
    }
  }

  // All in one package, one after another: checked in index order, the stored bytes of several
  // entries are read at once, and each entry's verdict must be the one it gets alone; so in
  // any other order.
  std::vector<crafted> together;
  for (const auto& c : cases) {
    together.push_back(crafted(u"e", "").with_stored(c.stored));
    together.push_back(crafted(u"small", "between"));
  }
  const kvpak::package_index index = index_of(craft(fmt::pak2, together));
  for (const bool backwards : {false, true}) {
    kvpak::stream_checker in_order;
    for (std::size_t k = 0; k < together.size(); ++k) {
      const std::size_t i = backwards ? together.size() - 1 - k : k;
      SCOPED_TRACE(i % 2 ? std::string("between") : cases[i / 2].what);
      const kvpak::stream_check got = index.check_stream(index.entries()[i], in_order);
      EXPECT_EQ(got.result, i % 2 ? result::complete : cases[i / 2].expected);
      if (got.readable()) {
        EXPECT_EQ(got.restored, i % 2 ? 7u : cases[i / 2].restored);
        EXPECT_EQ(got.extra_bytes, i % 2 ? 0u : cases[i / 2].extra);
      }
    }
  }
}

TEST(Inspect, ReadsStoredBytesOnlyWithinTheEntryAndTheFile) {
  const std::string stored = zlib_of("hello");
  const kvpak::package_index index = index_of(craft(fmt::pak2, {{u"a", "hello"}}));
  const kvpak::entry& e = index.entries()[0];
  std::string out(64, '\0');
  ASSERT_EQ(index.read_stored(e, 0, out.data(), out.size()), stored.size());
  EXPECT_EQ(out.substr(0, stored.size()), stored);
  EXPECT_EQ(index.read_stored(e, 2, out.data(), 3), 3u);
  EXPECT_EQ(out.substr(0, 3), stored.substr(2, 3));
  EXPECT_EQ(index.read_stored(e, stored.size(), out.data(), out.size()), 0u);

  // An entry that claims more bytes than the file holds gives what is there.
  const std::string past = craft(fmt::pak0, {crafted(u"a", "abc").with_size(50)});
  const kvpak::package_index cut = index_of(past);
  EXPECT_EQ(cut.read_stored(cut.entries()[0], 0, out.data(), out.size()), 3u);
  EXPECT_FALSE(cut.in_data_area(cut.entries()[0]));
}

}  // namespace
