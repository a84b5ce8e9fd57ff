// The entry index: the name hash, both table instances, their bucket growth, lookups,
// and the index bytes they write and load.
#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/entry_table.h"
#include "stg/stream_size_counter.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"

namespace {

using namespace kvpak::detail;

using test::put32;
using test::put_name;

struct hash_case {
  std::u16string name;
  std::uint32_t hash;
};

TEST(NameHash, Vectors) {
  // The hash starts from 0x811C9DC5, the value of the empty name; each unit then multiplies it by
  // 0x01000193 modulo 2^32 and is XORed in. For "a" the product is 0x050C5D1F, and XOR 0x61 gives
  // 0x050C5D7E. "A" has the same hash, so capitals are folded to small letters before they enter.
  const hash_case cases[] = {
      {u"", 0x811C9DC5u},
      {u"a", 0x050C5D7Eu},
      {u"A", 0x050C5D7Eu},
      {u"a.txt", 0x86A6D0B4u},
      {u"b\\C.txt", 0xB494D1A0u},
      {u"b\\c.txt", 0xB494D1A0u},
      {u"B\\C.TXT", 0xB494D1A0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_hash(c.name), c.hash) << "string form";
    EXPECT_EQ(name_hash(c.name.c_str()), c.hash) << "zero-terminated form";
  }
}

TEST(NameHash, StopsAtTheFirstZeroUnit) {
  // The length 10 counts a.txt, the zero unit and junk. Without it the string constructor would
  // itself stop at the zero, and the hash would never see what follows.
  const std::u16string with_zero(u"a.txt\0junk", 10);
  EXPECT_EQ(name_hash(with_zero), 0x86A6D0B4u);
}

TEST(NameHash, FoldsOnlyAsciiCapitals) {
  // The neighbours of 'A'..'Z' and 'a'..'z', and letters outside ASCII, are not folded.
  const std::pair<std::u16string, std::u16string> distinct[] = {
      {u"@", u"`"}, {u"[", u"{"}, {u"\u00C9", u"\u00E9"}, {u"\u03A3", u"\u03C3"}, {u"\uFF21", u"\uFF41"},
  };
  // The two sides of each pair lie 0x20 apart, just like a capital and its small letter, so a fold
  // that reached beyond A to Z could make their hashes equal.
  for (const auto& [upper, lower] : distinct) EXPECT_NE(name_hash(upper), name_hash(lower));
  // Each unit enters whole, as a 16-bit value: U+0161 is not the bytes 0x61 0x01.
  EXPECT_NE(name_hash(u"\u0161"), name_hash(u"a\u0001"));
  // A single unit takes a single step: 0x050C5D1F XOR 0x0161 is 0x050C5C7E.
  EXPECT_EQ(name_hash(u"\u0161"), (0x811C9DC5u * 0x01000193u) ^ 0x0161u);
}

// The tests that follow run over both instances of the table.
template <class Entry>
class EntryTable : public ::testing::Test {};
using entry_kinds = ::testing::Types<plain_entry, hashed_entry>;
TYPED_TEST_SUITE(EntryTable, entry_kinds);

template <class Entry>
Entry key(std::u16string name, std::uint32_t offset = 0, std::uint32_t size = 0) {
  // The hash is computed from e.name because the parameter has been moved from by then. The
  // constexpr test drops that line for an entry kind that stores no hash.
  Entry e;
  e.name = std::move(name);
  e.offset = offset;
  e.size = size;
  if constexpr (Entry::stores_hash) e.hash = name_hash(e.name);
  return e;
}

template <class Entry>
std::string written(entry_table<Entry>& table) {
  test::byte_writer out;
  table.serialize(out);
  return out.bytes;
}

template <class Entry>
void load(entry_table<Entry>& table, const std::string& bytes) {
  // The length of bytes is passed as what is still available, the limit for the count and the name
  // lengths. Nothing may be left over, so a load must consume exactly the index.
  test::byte_reader in(bytes);
  table.serialize(in, bytes.size());
  EXPECT_EQ(in.left(), 0u);
}

// An index written by hand: for the hashed instance every record carries `hashes[i]`.
template <class Entry>
std::string index_bytes(const std::vector<std::u16string>& names, const std::vector<std::uint32_t>& hashes = {}) {
  // The layout is a count, then for each record the hash if the kind stores one, the name length
  // in units, the name, the offset and the size. Writing it by hand allows duplicates and wrong
  // hashes; insert refuses the former. Names without a given hash get the right one.
  std::string out;
  put32(out, static_cast<std::uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if constexpr (Entry::stores_hash) put32(out, i < hashes.size() ? hashes[i] : test::reference_hash(names[i]));
    put32(out, static_cast<std::uint32_t>(names[i].size()));
    put_name(out, names[i]);
    put32(out, 100 + static_cast<std::uint32_t>(i));  // offset
    put32(out, 10 * static_cast<std::uint32_t>(i));   // size
  }
  return out;
}

TYPED_TEST(EntryTable, EmptyTable) {
  entry_table<TypeParam> table;
  EXPECT_EQ(table.find(u"a.txt"), no_entry);
  EXPECT_EQ(table.find(key<TypeParam>(u"")), no_entry);
  // A table that has never held an entry has no slots, so the lookups above must cope without any.
  EXPECT_EQ(table.slot_count(), 0u);
  EXPECT_EQ(written(table), std::string(4, '\0'));
  EXPECT_THROW(table.at(0), std::out_of_range);
}

TYPED_TEST(EntryTable, InsertAndFindBothForms) {
  entry_table<TypeParam> table;
  const std::u16string names[] = {u"a.txt", u"b\\C.txt", u"Docs\\Readme.md", u"x", u"\u00E9t\u00E9.txt", u""};
  for (std::uint32_t i = 0; i < std::size(names); ++i) {
    const auto [entry, added] = table.insert(key<TypeParam>(names[i], i, 2 * i));
    EXPECT_TRUE(added);
    EXPECT_EQ(entry->name, names[i]);
    EXPECT_EQ(entry->offset, i);
  }
  ASSERT_EQ(table.entries().size(), std::size(names));
  for (std::uint32_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(table.find(names[i].c_str()), i);
    EXPECT_EQ(table.find(key<TypeParam>(names[i])), i);
    EXPECT_EQ(table.at(i).name, names[i]);
    EXPECT_EQ(table.at(i).size, 2 * i);
  }
  // Lookups ignore the case of ASCII letters only.
  EXPECT_EQ(table.find(u"B\\c.TXT"), 1u);
  EXPECT_EQ(table.find(key<TypeParam>(u"DOCS\\README.MD")), 2u);
  EXPECT_EQ(table.find(u"\u00C9T\u00C9.txt"), no_entry);
  EXPECT_EQ(table.find(u"c.txt"), no_entry);
  EXPECT_EQ(table.find(u"a.tx"), no_entry);
  EXPECT_THROW(table.at(static_cast<std::uint32_t>(std::size(names))), std::out_of_range);
}

TYPED_TEST(EntryTable, SlotsGrowByPowersOfTwo) {
  entry_table<TypeParam> table;
  // Slots after the n-th insert (index n - 1): at least 8 and at least twice the entries.
  const std::uint32_t expected[] = {8, 8, 8, 8, 16, 16, 16, 16, 32, 32, 32, 32, 32, 32, 32, 32, 64};
  // The slot count is the smallest power of two that is at least 8 and at least 2 * entries: 4
  // entries give 8, 5 need 10 and get 16, 9 need 18 and get 32, 17 need 34 and get 64.
  for (std::uint32_t n = 0; n < std::size(expected); ++n) {
    table.insert(key<TypeParam>(u"file" + std::u16string(n + 1, u'x')));
    EXPECT_EQ(table.slot_count(), expected[n]) << "after insert " << n + 1;
  }
  // Every entry is still found after the rehashes.
  for (std::uint32_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(table.find((u"FILE" + std::u16string(n + 1, u'X')).c_str()), n);
  // A refused duplicate does not grow the table.
  table.insert(key<TypeParam>(u"FILEX"));
  EXPECT_EQ(table.entries().size(), std::size(expected));
}

TYPED_TEST(EntryTable, DuplicatesIgnoringAsciiCaseAreRefused) {
  entry_table<TypeParam> table;
  const auto first = table.insert(key<TypeParam>(u"README.txt", 7, 8));
  const auto second = table.insert(key<TypeParam>(u"Readme.TXT", 70, 80));
  EXPECT_TRUE(first.second);
  EXPECT_FALSE(second.second);
  // A refused insert returns the entry already present, which keeps its own spelling, offset and
  // size; nothing of the new key is merged into it.
  EXPECT_EQ(second.first, &table.entries()[0]);
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.at(0).name, u"README.txt");
  EXPECT_EQ(table.at(0).offset, 7u);
  EXPECT_EQ(table.at(0).size, 8u);
}

TYPED_TEST(EntryTable, NonAsciiCaseIsNotFolded) {
  entry_table<TypeParam> table;
  EXPECT_TRUE(table.insert(key<TypeParam>(u"\u00C9cole.txt")).second);
  EXPECT_TRUE(table.insert(key<TypeParam>(u"\u00E9cole.txt")).second);
  EXPECT_TRUE(table.insert(key<TypeParam>(u"\u03A3.txt")).second);
  EXPECT_TRUE(table.insert(key<TypeParam>(u"\u03C3.txt")).second);
  EXPECT_EQ(table.entries().size(), 4u);
  // The ASCII letters fold but the first letter must match exactly, so this finds index 1 and not
  // index 0.
  EXPECT_EQ(table.find(u"\u00E9COLE.TXT"), 1u);
}

TYPED_TEST(EntryTable, WritesTheIndexBytes) {
  entry_table<TypeParam> table;
  table.insert(key<TypeParam>(u"a.txt", 92, 11));
  table.insert(key<TypeParam>(u"b\\C.txt", 103, 0));
  std::string expected;
  put32(expected, 2);
  if constexpr (TypeParam::stores_hash) put32(expected, 0x86A6D0B4u);
  put32(expected, 5);
  put_name(expected, u"a.txt");
  put32(expected, 92);
  put32(expected, 11);
  if constexpr (TypeParam::stores_hash) put32(expected, 0xB494D1A0u);
  put32(expected, 7);
  put_name(expected, u"b\\C.txt");
  put32(expected, 103);
  put32(expected, 0);
  EXPECT_EQ(written(table), expected);

  // A counter sees the same length: 4 + the record lengths.
  tzn::stg::stream_size_counter counter;
  table.serialize(counter);
  EXPECT_EQ(counter.byte_count, expected.size());
  // Each name unit takes two bytes, so the plain records are 12 + 10 and 12 + 14 bytes, and with
  // the count 4 + 22 + 26 = 52. Two stored hashes of 4 bytes make it 60.
  EXPECT_EQ(counter.byte_count, TypeParam::stores_hash ? 60u : 52u);
}

TYPED_TEST(EntryTable, RoundTripThroughBytes) {
  entry_table<TypeParam> built;
  for (int i = 0; i < 37; ++i) {
    // The letter repeats after 26 names, but the run of z grows with i, so no name is a duplicate
    // that insert would refuse.
    auto e = key<TypeParam>(u"dir\\file-" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(static_cast<std::size_t>(i), u'z'),
                            1000u + static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * i));
    built.insert(e);
  }
  built.insert(key<TypeParam>(u"\U0001F600 \xDCFF.bin", 5, 6));  // a surrogate pair and a lone surrogate
  const std::string bytes = written(built);

  entry_table<TypeParam> loaded;
  load(loaded, bytes);
  ASSERT_EQ(loaded.entries().size(), built.entries().size());
  // There are 38 entries, 37 from the loop and one more, which need 76 slots and get 128.
  EXPECT_EQ(loaded.slot_count(), 128u);
  for (std::uint32_t i = 0; i < built.entries().size(); ++i) {
    const auto& a = built.at(i);
    const auto& b = loaded.at(i);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.offset, a.offset);
    EXPECT_EQ(b.size, a.size);
    if constexpr (TypeParam::stores_hash) {
      EXPECT_EQ(b.hash, a.hash);
    }
    EXPECT_EQ(loaded.find(a.name.c_str()), i) << "the slots were filled again";
  }
  EXPECT_EQ(written(loaded), bytes);
}

TYPED_TEST(EntryTable, LoadingSetsTheSlotCountFromTheCount) {
  entry_table<TypeParam> table;
  for (int i = 0; i < 20; ++i) table.insert(key<TypeParam>(u"old" + std::u16string(static_cast<std::size_t>(i), u'-')));
  EXPECT_EQ(table.slot_count(), 64u);

  // Loading replaces the former contents: the 64 slots of the 20 old entries shrink to the 8 that
  // 3 entries need, and no old name may remain reachable through them.
  load(table, index_bytes<TypeParam>({u"a", u"bb", u"ccc"}));
  EXPECT_EQ(table.entries().size(), 3u);
  EXPECT_EQ(table.slot_count(), 8u);
  EXPECT_EQ(table.at(1).name, u"bb") << "a longer name loaded before is cut to the stored length";
  EXPECT_EQ(table.find(u"old"), no_entry);

  load(table, index_bytes<TypeParam>({u"a", u"b", u"c", u"d", u"e"}));
  EXPECT_EQ(table.slot_count(), 16u);
  EXPECT_EQ(table.find(u"E"), 4u);
  EXPECT_EQ(table.at(4).offset, 104u);
  EXPECT_EQ(table.at(4).size, 40u);

  // A count of zero drops the slots as well, back to the state of a new table.
  load(table, index_bytes<TypeParam>({}));
  EXPECT_EQ(table.entries().size(), 0u);
  EXPECT_EQ(table.slot_count(), 0u);
  EXPECT_EQ(table.find(u"a"), no_entry);
  // The next insert makes 8 slots again.
  table.insert(key<TypeParam>(u"new"));
  EXPECT_EQ(table.slot_count(), 8u);
  EXPECT_EQ(table.find(u"NEW"), 0u);
}

TYPED_TEST(EntryTable, LoadedDuplicatesFindTheLaterOne) {
  entry_table<TypeParam> table;
  // Unlike insert, loading keeps duplicates, so each record stays at its index in the file. A
  // lookup by name then gives the later one, and the earlier can be reached only by index.
  load(table, index_bytes<TypeParam>({u"a.txt", u"A.TXT", u"b.txt"}));
  ASSERT_EQ(table.entries().size(), 3u);
  EXPECT_EQ(table.find(u"a.txt"), 1u);
  EXPECT_EQ(table.find(u"A.txt"), 1u);
  EXPECT_EQ(table.find(key<TypeParam>(u"a.TXT")), 1u);
  EXPECT_EQ(table.at(0).name, u"a.txt");
}

TEST(HashedEntryTable, AWrongStoredHashIsNotFoundButStaysAtItsIndex) {
  entry_table<hashed_entry> table;
  load(table, index_bytes<hashed_entry>({u"x.txt", u"y.txt"}, {0x12345678u, test::reference_hash(u"y.txt")}));
  ASSERT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(table.find(u"x.txt"), no_entry);
  EXPECT_EQ(table.find(u"y.txt"), 1u);
  EXPECT_EQ(table.at(0).name, u"x.txt");
  EXPECT_EQ(table.at(0).hash, 0x12345678u);
  // Not even a key that carries the wrong hash finds it.
  hashed_entry k;
  k.name = u"X.TXT";
  k.hash = 0x12345678u;
  // The key and the entry agree in name and in stored hash, yet there is no match: an entry can be
  // found only if its stored hash is the true hash of its name.
  EXPECT_EQ(table.find(k), no_entry);
}

TEST(HashedEntryTable, ALaterEntryWithAWrongStoredHashLeavesTheNameToTheEarlierOne) {
  entry_table<hashed_entry> table;
  // Indices 0 and 1 carry the right hash and index 2 does not. The last record is therefore passed
  // over, and the later of the other two, index 1, answers for the name.
  load(table, index_bytes<hashed_entry>({u"x.txt", u"X.TXT", u"x.txt"},
                                        {test::reference_hash(u"x.txt"), test::reference_hash(u"x.txt"), 7u}));
  EXPECT_EQ(table.find(u"x.txt"), 1u);
  EXPECT_EQ(table.find(key<hashed_entry>(u"x.TXT")), 1u);
}

TEST(PlainEntryTable, ComputesHashesFromNames) {
  // The plain instance has no stored hash: whatever hash a key carries plays no part.
  entry_table<plain_entry> table;
  load(table, index_bytes<plain_entry>({u"x.txt"}));
  EXPECT_EQ(table.find(u"X.txt"), 0u);
}

// Loading takes a count or a name length only when the bytes still available can hold it, so a
// damaged index can never make the reader allocate more than the file holds.
TYPED_TEST(EntryTable, LoadingRefusesWhatCannotFitBeforeAllocating) {
  // Bytes of a record besides its name: length, offset and size take 12, and a stored hash adds 4.
  constexpr std::uint32_t record = TypeParam::stores_hash ? 16 : 12;
  struct refusal {
    const char* what;
    std::string bytes;
    // What serialize is told it may still read. It is separate from the length of bytes, so a case
    // can claim more or less than the reader really holds.
    std::uint64_t available;
    bool refused;
  };
  auto count_only = [](std::uint32_t count) {
    std::string b;
    put32(b, count);
    return b;
  };
  // The stored length and the units actually written are separate, so a record can claim a longer
  // name than it has. The hash 0 does not matter here: the record is checked by index, not by
  // name.
  auto one_record = [](std::uint32_t length, std::size_t name_units) {
    std::string b;
    put32(b, 1);
    if constexpr (TypeParam::stores_hash) put32(b, 0);
    put32(b, length);
    put_name(b, std::u16string(name_units, u'n'));
    put32(b, 0);
    put32(b, 0);
    return b;
  };
  // This takes 4 + record + 6 bytes, 22 for the plain kind and 26 for the hashed one. A length of
  // 4 with the same bytes would need two more.
  const std::string fits = one_record(3, 3);
  // The sizes must be worked out in more than 32 bits: 2^28 records of 16 bytes are 2^32 bytes,
  // which would wrap to 0 and seem to fit.
  const refusal cases[] = {
      {"a huge count in a 4-byte file", count_only(0xFFFFFFFFu), 4, true},
      {"a count of 2^28 with few bytes behind it", count_only(1u << 28), 1000, true},
      {"a huge name length", one_record(0x7FFFFFFFu, 0), 4 + record, true},
      {"a name one unit longer than the bytes", one_record(4, 3), fits.size(), true},
      {"a record that fits exactly", fits, fits.size(), false},
      {"the same record with one byte fewer available", fits, fits.size() - 1, true},
      {"less than the count itself", count_only(0), 3, true},
      // 2^31 units are 2^32 bytes, which no single transfer can move, whatever is available.
      {"a name length of 2^31", one_record(0x80000000u, 0), std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    entry_table<TypeParam> table;
    test::byte_reader in(c.bytes);
    if (c.refused) {
      // Allocating first would raise std::bad_alloc or std::length_error (or stop the
      // sanitizer build) instead of stream_length_error.
      EXPECT_THROW(table.serialize(in, c.available), tzn::stg::stream_length_error);
    } else {
      EXPECT_NO_THROW(table.serialize(in, c.available));
      EXPECT_EQ(table.entries().size(), 1u);
      EXPECT_EQ(table.at(0).name, u"nnn");
    }
  }
}

TYPED_TEST(EntryTable, LoadingAnIndexThatEndsEarlyRaisesTheStreamError) {
  std::string bytes = index_bytes<TypeParam>({u"a.txt", u"b.txt"});
  // Dropping one byte cuts into the size field of the last record. No available length is passed
  // below, so the error comes from the read that falls short, with the same type as a refusal.
  bytes.resize(bytes.size() - 1);
  entry_table<TypeParam> table;
  test::byte_reader in(bytes);
  EXPECT_THROW(table.serialize(in), tzn::stg::stream_length_error);
}

}  // namespace
