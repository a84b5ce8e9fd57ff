// The parallel build must give exactly the bytes of the format's own sequential builder, for
// every tree, every number of threads and every memory budget.
#include "package/parallel_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "package/compressor.h"
#include "package/pak_factory.h"
#include "platform/fault_seam.h"
#include "stg/archive_writer.h"
#include "stg/bin_file.h"
#include "stg/stream_length_error.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "package/file_list.h"

namespace {

namespace fs = std::filesystem;

// A tree with every kind of source: empty, tiny, page-sized and larger, random and highly
// compressible, nested, and (on POSIX) names equal but for case and a source that cannot open.
void make_tree(const test::temp_dir& dir) {
  dir.write("src/empty", "");
  dir.write("src/one", "1");
  dir.write("src/page", test::random_bytes(65536, 1));
  dir.write("src/random", test::random_bytes(300000, 2));
  dir.write("src/runs", std::string(1 << 20, 'r'));
  for (int i = 0; i < 40; ++i)
    dir.write("src/deep/dir" + std::to_string(i % 5) + "/text" + std::to_string(i) + ".txt",
              std::string(100 + i * 37, static_cast<char>('a' + i % 26)) + test::random_bytes(i * 11, 100 + i));
#ifndef _WIN32
  dir.write("src/Case.txt", "first");
  dir.write("src/case.TXT", "second");
  fs::create_symlink(dir / "nowhere", dir / "src/dangling");
#endif
}

// What a build returned, and the bytes it wrote.
struct outcome {
  bool built;
  std::string bytes;
  bool operator==(const outcome&) const = default;
};

outcome sequential(const char* magic_text, const fs::path& root) {
  file_list list(test::u16(root));
  test::byte_writer out;
  const bool built = find_factory(format_magic(magic_text))->build(list, out, 0);
  return {built, out.bytes};
}

outcome parallel(const char* magic_text, const fs::path& root, const kvpak::detail::build_settings& options) {
  file_list list(test::u16(root));
  test::byte_writer out;
  const bool built = kvpak::detail::build(format_magic(magic_text), list, out, 0, options);
  EXPECT_EQ(list.cursor, list.names.size());
  return {built, out.bytes};
}

TEST(ParallelBuild, GivesTheBytesOfTheSequentialBuilder) {
  test::temp_dir dir;
  make_tree(dir);
  struct setting {
    unsigned jobs;
    std::size_t budget;
  };
  // A budget of 0 makes every stored stream again when it is written; 70 KB keeps some.
  const setting settings[] = {{1, std::size_t{256} << 20}, {4, std::size_t{256} << 20}, {4, 0}, {3, 70000}, {1, 0}};
  for (const char* magic : {"kv pak0", "kv pak1", "kv pak2"}) {
    // On POSIX the tree holds a source that cannot open, which the uncompressed format without
    // hashes fails on when it writes; the parallel build must fail at the same byte.
    const outcome expected = sequential(magic, dir / "src");
#ifndef _WIN32
    EXPECT_EQ(expected.built, std::string(magic) != "kv pak0");
#else
    EXPECT_TRUE(expected.built);
#endif
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(magic) + ", jobs " + std::to_string(s.jobs) + ", budget " + std::to_string(s.budget));
      kvpak::detail::build_settings options;
      options.jobs = s.jobs;
      options.memory_budget = s.budget;
      EXPECT_TRUE(parallel(magic, dir / "src", options) == expected);
    }
  }
}

// The pak2 package the sequential builder makes of make_tree's tree, and its records.
struct reference {
  outcome built;
  std::optional<test::package> parsed;
};

reference reference_pak2(const test::temp_dir& dir) {
  make_tree(dir);
  reference r{sequential("kv pak2", dir / "src"), std::nullopt};
  EXPECT_TRUE(r.built.built);
  r.parsed = test::parse_package(r.built.bytes, true);
  EXPECT_TRUE(r.parsed);
  return r;
}

// A build straight into a file, which streams: the stored bytes as they are made, the index last.
outcome streamed(const char* magic_text, const fs::path& root, const fs::path& out_path,
                 const kvpak::detail::build_settings& options) {
  file_list list(test::u16(root));
  bool built = false;
  {
    tzn::stg::bin_file out(test::u16(out_path).c_str(), tzn::stg::open_create);
    EXPECT_TRUE(out);
    built = kvpak::detail::build(format_magic(magic_text), list, out, options);
    EXPECT_EQ(out.tell(), static_cast<std::int64_t>(test::read_file(out_path).size())) << "left at the end";
  }
  EXPECT_EQ(list.cursor, list.names.size());
  return {built, test::read_file(out_path)};
}

TEST(StreamedBuild, GivesTheBytesOfTheSequentialBuilder) {
  test::temp_dir dir;
  make_tree(dir);
  struct setting {
    unsigned jobs;
    unsigned window;
    std::size_t budget;
  };
  std::vector<setting> settings;
  for (const unsigned jobs : {1, 2, 3, 8})
    for (const unsigned window : {1, 2, 0}) settings.push_back({jobs, window, std::size_t{256} << 20});
  // A budget of 0 lets no entry wait for the writer but the one it writes next.
  settings.push_back({8, 0, 0});
  settings.push_back({3, 5, 70000});
  for (const char* magic : {"kv pak0", "kv pak1", "kv pak2"}) {
    const outcome expected = sequential(magic, dir / "src");
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(magic) + ", jobs " + std::to_string(s.jobs) + ", window " + std::to_string(s.window) +
                   ", budget " + std::to_string(s.budget));
      kvpak::detail::build_settings options;
      options.jobs = s.jobs;
      options.window = s.window;
      options.memory_budget = s.budget;
      const outcome got = streamed(magic, dir / "src", dir / "out.pak", options);
      EXPECT_EQ(got.built, expected.built);
      if (expected.built) {
        EXPECT_TRUE(got.bytes == expected.bytes);
      } else {
        // On POSIX pak0 fails at the source that cannot open; the file is cut back to the magic.
        EXPECT_EQ(got.bytes, expected.bytes.substr(0, 32));
      }
    }
  }
}

TEST(StreamedBuild, WritesBehindWhatTheFileHeldBefore) {
  // Offsets count from the file's start: a package may follow other data.
  test::temp_dir dir;
  dir.write("src/a.txt", "abc");
  dir.write("src/b.txt", test::random_bytes(5000, 4));
  const fs::path out_path = dir / "out.pak";
  {
    tzn::stg::bin_file out(test::u16(out_path).c_str(), tzn::stg::open_create);
    ASSERT_TRUE(out);
    char head[100] = {};
    tzn::stg::archive_writer<tzn::stg::bin_file> writer(&out);
    writer.transfer(head, sizeof head);
    file_list list(test::u16(dir / "src"));
    ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak2"), list, out));
  }
  file_list list(test::u16(dir / "src"));
  test::byte_writer expected;
  expected.bytes.assign(100, '\0');
  ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak2"), list, expected, 100));
  EXPECT_TRUE(test::read_file(out_path) == expected.bytes);
}

TEST(StreamedBuild, RunsOfZerosAreMovedOverInANewFileAndWrittenOverOlderBytes) {
  // Whole 64 KiB blocks of zeros are left as holes only where the file held nothing before.
  test::temp_dir dir;
  dir.write("src/a.txt", "abc");
  dir.write("src/zeros.bin", std::string(200000, '\0'));
  dir.write("src/z.txt", "after the zeros");
  file_list reference_list(test::u16(dir / "src"));
  test::byte_writer expected;
  ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak0"), reference_list, expected, 0));

  const std::string older(expected.bytes.size() + 1000, '\xA5');
  for (const bool over_older_bytes : {false, true}) {
    SCOPED_TRACE(over_older_bytes ? "over older bytes" : "a new file");
    const fs::path out_path = dir / "out.pak";
    if (over_older_bytes) dir.write("out.pak", older);
    {
      tzn::stg::bin_file out(test::u16(out_path).c_str(), over_older_bytes ? tzn::stg::open_update : tzn::stg::open_create);
      ASSERT_TRUE(out);
      file_list list(test::u16(dir / "src"));
      ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak0"), list, out));
    }
    const std::string got = test::read_file(out_path);
    EXPECT_TRUE(got.substr(0, expected.bytes.size()) == expected.bytes);
    EXPECT_EQ(got.size(), over_older_bytes ? older.size() : expected.bytes.size());
  }
}

TEST(StreamedBuild, ALargeSourceStoredAsItIsIsCopiedInPiecesNotHeldWhole) {
  // 40 MiB, more than two of the 16 MiB pieces, and different in every piece.
  test::temp_dir dir;
  std::string large(std::size_t{40} << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  dir.write("src/a.txt", "before");
  dir.write("src/large.bin", large);
  dir.write("src/z.txt", "after");
  for (const char* magic : {"kv pak0", "kv pak1"}) {
    SCOPED_TRACE(magic);
    const outcome expected = sequential(magic, dir / "src");
    ASSERT_TRUE(expected.built);
    platform::seam::reset();
    platform::seam::record_reads(true);
    const outcome got = streamed(magic, dir / "src", dir / "out.pak", {});
    platform::seam::record_reads(false);
    ASSERT_TRUE(got.built);
    EXPECT_TRUE(got.bytes == expected.bytes);
    const auto p = test::parse_package(got.bytes, std::string(magic) == "kv pak1");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->records.size(), 3u);
    EXPECT_TRUE(test::stored_bytes(got.bytes, p->records[1]) == large);
    const auto reads = platform::seam::read_sizes();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), 16u << 20) << "no read of the whole source";
  }
}

TEST(StreamedBuild, SourcesThatVanishOrShrinkBeforeTheyAreMade) {
  // With one thread and a window of one entry, the entry two places after the one being reported
  // is not made yet: it is read as it is then. A source gone by then is kept without bytes, as
  // one that could not be opened; a shrunk one is packed as it now is.
  test::temp_dir dir;
  for (int i = 0; i < 6; ++i) dir.write("src/f" + std::to_string(i), "content of file " + std::to_string(i));
  file_list list(test::u16(dir / "src"));
  kvpak::detail::build_settings options;
  options.jobs = 1;
  options.window = 1;
  options.on_entry = [&](const kvpak::detail::build_event& e) {
    if (std::u16string(e.name) == u"f0") fs::remove(dir / "src/f2");
    if (std::u16string(e.name) == u"f1") dir.write("src/f3", "3");
  };
  {
    tzn::stg::bin_file out(test::u16(dir / "out.pak").c_str(), tzn::stg::open_create);
    ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak2"), list, out, options));
  }
  const std::string bytes = test::read_file(dir / "out.pak");
  const auto p = test::parse_package(bytes, true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->records.size(), 6u);
  EXPECT_EQ(p->records[2].offset, 0u);
  EXPECT_EQ(p->records[2].size, 0u);
  EXPECT_EQ(test::stored_bytes(bytes, p->records[3]), test::zlib_compress("3"));
  EXPECT_EQ(test::stored_bytes(bytes, p->records[5]), test::zlib_compress("content of file 5"));
}

TEST(StreamedBuild, AFailingWriteRaisesTheStreamErrorAndCutsTheFileBackToTheMagic) {
  test::temp_dir dir;
  make_tree(dir);
  dir.write("src/dangling", "now a file");  // (POSIX) so that pak2 builds
  const fs::path out_path = dir / "out.pak";
  // Each entry written as it comes, and small entries gathered into writes of 1 MiB: then the
  // tree's entries take one write between the magic's and the index's.
  for (const auto& [write_buffer, writes_at_least] : {std::pair<std::size_t, std::uint64_t>{0, 11}, {1 << 20, 3}})
  for (std::uint64_t k = 0;; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + ", write buffer " + std::to_string(write_buffer));
    platform::seam::reset();
    platform::seam::short_writes(k);
    file_list list(test::u16(dir / "src"));
    bool threw = false, built = false;
    {
      tzn::stg::bin_file out(test::u16(out_path).c_str(), tzn::stg::open_create);
      ASSERT_TRUE(out);
      kvpak::detail::build_settings options;
      options.jobs = 3;
      options.window = 2;
      options.write_buffer = write_buffer;
      try {
        built = kvpak::detail::build(format_magic("kv pak2"), list, out, options);
      } catch (const tzn::stg::stream_length_error&) {
        threw = true;
      }
    }
    const std::uint64_t writes = platform::seam::calls(platform::seam::call::write_file);
    EXPECT_EQ(platform::seam::open_handles(), 0);
    platform::seam::reset();
    if (writes <= k) {
      EXPECT_TRUE(built);
      EXPECT_GE(k, writes_at_least);
      break;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(writes, k + 1) << "nothing is written after the short write";
    EXPECT_EQ(test::read_file(out_path), k == 0 ? std::string("kv pak2").append(9, '\0') : test::magic_field("kv pak2"));
  }
}

TEST(ParallelBuild, ReportsEveryEntryInIndexOrder) {
  test::temp_dir dir;
  const auto [built, p] = reference_pak2(dir);
  ASSERT_TRUE(p);

  std::vector<kvpak::detail::build_event> events;
  std::vector<std::u16string> names;
  kvpak::detail::build_settings options;
  options.jobs = 4;
  options.memory_budget = 70000;
  options.on_entry = [&](const kvpak::detail::build_event& e) {
    events.push_back(e);
    names.emplace_back(e.name);
  };
  EXPECT_TRUE(parallel("kv pak2", dir / "src", options) == built);
  ASSERT_EQ(events.size(), p->records.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(names[i] == p->records[i].name);
    EXPECT_EQ(events[i].stored_size, p->records[i].size);
    EXPECT_EQ(events[i].opened, p->records[i].offset != 0);
  }
}

TEST(ParallelBuild, TakesSuppliedStoredBytesAsTheyAre) {
  test::temp_dir dir;
  // Named references: clang 14 cannot capture structured bindings in a lambda.
  const reference ref = reference_pak2(dir);
  const outcome& built = ref.built;
  const std::optional<test::package>& p = ref.parsed;
  ASSERT_TRUE(p);

  // Every entry's stored bytes supplied from the package itself, given the source's own bytes:
  // the same package. Each source with bytes is asked about once, and again at writing time
  // when what it made did not fit the budget.
  for (const std::size_t budget : {std::size_t{256} << 20, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    std::map<std::u16string, int> asked;
    std::mutex asked_mutex;
    kvpak::detail::build_settings options;
    options.jobs = 4;
    options.memory_budget = budget;
    options.known_stored = [&](const std::u16string& name, std::span<const unsigned char> source, kvpak::stored_bytes& out) {
      std::lock_guard lock(asked_mutex);
      ++asked[name];
      for (const auto& r : p->records) {
        if (r.name != name) continue;
        const std::string_view stored = test::stored_bytes(built.bytes, r);
        EXPECT_EQ(test::zlib_restore(stored, source.size()), std::string(source.begin(), source.end()));
        std::memcpy(out.room(stored.size()), stored.data(), stored.size());
        out.size = stored.size();
        return true;
      }
      ADD_FAILURE() << "asked about a name the package does not hold";
      return false;
    };
    EXPECT_TRUE(parallel("kv pak2", dir / "src", options) == built);
    for (const auto& r : p->records)
      EXPECT_EQ(asked[r.name], r.size == 0 ? 0 : budget == 0 ? 2 : 1) << r.offset;
  }

  // What is supplied is written as it is, even when the source says otherwise, in either build
  // and whether the format compresses or not; what is not supplied is made as usual.
  for (const char* magic : {"kv pak2", "kv pak1"}) {
    SCOPED_TRACE(magic);
    const bool compressed = std::string(magic) == "kv pak2";
    const std::string odd = compressed ? "XYZ" : "Q";  // "one" holds "1"
    kvpak::detail::build_settings options;
    options.known_stored = [&](const std::u16string& name, std::span<const unsigned char>, kvpak::stored_bytes& out) {
      if (name != u"one") return false;
      std::memcpy(out.room(odd.size()), odd.data(), odd.size());
      out.size = odd.size();
      return true;
    };
    for (const outcome& o : {parallel(magic, dir / "src", options),
                             streamed(magic, dir / "src", dir / "streamed.pak", options)}) {
      ASSERT_TRUE(o.built);
      const auto q = test::parse_package(o.bytes, true);
      ASSERT_TRUE(q);
      for (const auto& r : q->records) {
        if (r.name == u"one") {
          EXPECT_EQ(test::stored_bytes(o.bytes, r), odd);
        }
        if (r.name == u"page") {
          const std::string page = test::read_file(dir / "src" / "page");
          EXPECT_EQ(test::stored_bytes(o.bytes, r), compressed ? test::zlib_compress(page) : page);
        }
      }
    }
  }
}

// Stored bytes supplied where they lie in a buffer the caller keeps alive (as a repack hands on
// an earlier package read a run of entries at a time) are written from there: whether
// neighbours lie one after another in one buffer, with entries made from their sources between
// them, or each in a buffer of its own, on one thread or several, the package is the one a
// full build writes.
TEST(StreamedBuild, SharedStoredBytesGiveTheBytesOfAFullBuild) {
  test::temp_dir dir;
  const reference ref = reference_pak2(dir);
  ASSERT_TRUE(ref.parsed);
  const std::string& full = ref.built.bytes;
  const auto& records = ref.parsed->records;
  struct {
    const char* what;
    bool one_buffer;  // the bytes where they lie in one copy of the package; else each entry's in its own
    std::size_t every;  // the entries supplied: every n-th of the index
  } cases[] = {
      {"every entry, in one buffer", true, 1},
      {"every other entry, in one buffer", true, 2},
      {"every entry, each in its own buffer", false, 1},
      {"every third entry, each in its own buffer", false, 3},
  };
  for (const auto& c : cases) {
    for (const unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(jobs) + " threads");
      const auto whole = std::make_shared<const std::string>(full);
      std::atomic<int> supplied{0};
      kvpak::detail::build_settings options;
      options.jobs = jobs;
      options.known_stored = [&](const std::u16string& name, std::span<const unsigned char>, kvpak::stored_bytes& out) {
        const auto r = std::find_if(records.begin(), records.end(), [&](const auto& e) { return e.name == name; });
        if (r == records.end() || (r - records.begin()) % c.every != 0) return false;
        if (c.one_buffer) {
          out.share(whole, reinterpret_cast<const unsigned char*>(whole->data()) + r->offset, r->size);
        } else {
          const auto own = std::make_shared<const std::string>(full.substr(r->offset, r->size));
          out.share(own, reinterpret_cast<const unsigned char*>(own->data()), r->size);
        }
        out.size = r->size;
        ++supplied;
        return true;
      };
      const outcome o = streamed("kv pak2", dir / "src", dir / "out.pak", options);
      EXPECT_TRUE(o.built);
      EXPECT_TRUE(o.bytes == full);
      EXPECT_GT(supplied.load(), 1);
    }
  }
}

// A level of the caller's choice makes streams of its own, whichever thread makes them and
// however the build writes: the same bytes for every setting, each stream restoring with plain
// zlib to its source exactly, and a level above the highest the build has is that highest.
TEST(ParallelBuild, ChosenLevelsMakeTheirOwnStreamsThatPlainZlibRestores) {
  test::temp_dir dir;
  make_tree(dir);
  const outcome exact = sequential("kv pak2", dir / "src");
  ASSERT_TRUE(exact.built);
  const unsigned highest = kvpak::detail::compressor::highest_level();
  std::map<unsigned, std::string> made;
  for (const unsigned level : std::set<unsigned>{1, 6, highest, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    kvpak::detail::build_settings options;
    options.level = level;
    options.jobs = 1;
    const outcome one = parallel("kv pak2", dir / "src", options);
    ASSERT_TRUE(one.built);
    options.jobs = 4;
    options.memory_budget = 70000;  // some streams are made again when they are written
    EXPECT_TRUE(parallel("kv pak2", dir / "src", options) == one);
    EXPECT_TRUE(streamed("kv pak2", dir / "src", dir / "out.pak", options) == one);
    made[level] = one.bytes;

    const auto parsed = test::parse_package(one.bytes, true);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(test::layout_fault(*parsed, one.bytes.size()), "");
    for (const auto& r : parsed->records) {
      if (r.size == 0) continue;
      std::u16string name = r.name;
      std::replace(name.begin(), name.end(), u'\\', u'/');
      const std::string content = test::read_file(dir / "src" / fs::path(name));
      EXPECT_EQ(test::zlib_restore(test::stored_bytes(one.bytes, r), content.size()), content)
          << fs::path(name).string();
    }
  }
  EXPECT_NE(made[1], exact.bytes) << "level 1 made compress2's streams";
  EXPECT_LT(made[highest].size(), made[1].size());
  EXPECT_EQ(made[std::min(12u, highest)], made[highest]);
}

TEST(ParallelBuild, StartsAtTheCursor) {
  test::temp_dir dir;
  dir.write("src/a", "aaa");
  dir.write("src/b", "bbb");
  dir.write("src/c", "ccc");
  file_list list(test::u16(dir / "src"));
  list.cursor = 1;
  test::byte_writer out;
  ASSERT_TRUE(kvpak::detail::build(format_magic("kv pak2"), list, out, 0, {}));
  EXPECT_EQ(list.cursor, 3u);
  EXPECT_EQ(test::package_mismatch(out.bytes, "kv pak2", {{u"b", "bbb"}, {u"c", "ccc"}}), "");
}

TEST(ParallelBuild, ASourceThatVanishesBeforeItsBytesAreWritten) {
  // The index is the first transfer after the magic: the hook runs once every entry is placed.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    test::temp_dir dir;
    dir.write("src/a.txt", "abc");
    dir.write("src/b.txt", "gone soon");
    file_list list(test::u16(dir / "src"));
    test::byte_writer out;
    out.hook_at = 1;
    out.hook = [&] { fs::remove(dir / "src/b.txt"); };
    kvpak::detail::build_settings options;
    options.memory_budget = budget;
    const bool built = kvpak::detail::build(format_magic("kv pak2"), list, out, 0, options);
    if (budget == 0) {
      // Its stream must be made again, and the source is gone: the package cannot be completed.
      EXPECT_FALSE(built);
    } else {
      // Its stream was kept from placing: the package holds the file as it was then.
      ASSERT_TRUE(built);
      EXPECT_EQ(test::package_mismatch(out.bytes, "kv pak2", {{u"a.txt", "abc"}, {u"b.txt", "gone soon"}}), "");
    }
  }
}

TEST(ParallelBuild, ASourceThatChangesLengthBeforeItIsMadeAgainFails) {
  for (const char* magic : {"kv pak0", "kv pak1", "kv pak2"}) {
    SCOPED_TRACE(magic);
    test::temp_dir dir;
    dir.write("src/a.txt", "abc");
    dir.write("src/b.txt", test::random_bytes(5000, 3));
    file_list list(test::u16(dir / "src"));
    test::byte_writer out;
    out.hook_at = 1;
    out.hook = [&] { dir.write("src/b.txt", test::random_bytes(5001, 3)); };
    kvpak::detail::build_settings options;
    options.memory_budget = 0;
    EXPECT_FALSE(kvpak::detail::build(format_magic(magic), list, out, 0, options));
  }
}

TEST(ParallelBuild, AShortWriteLeavesNothingOpen) {
  test::temp_dir dir;
  make_tree(dir);
  platform::seam::reset();
  for (const std::uint64_t at : {0, 1, 2, 5}) {
    SCOPED_TRACE("transfer " + std::to_string(at));
    file_list list(test::u16(dir / "src"));
    test::byte_writer out;
    out.fail_at = at;
    kvpak::detail::build_settings options;
    options.jobs = 4;
    options.memory_budget = 70000;
    EXPECT_THROW(kvpak::detail::build(format_magic("kv pak2"), list, out, 0, options), tzn::stg::stream_length_error);
    EXPECT_EQ(platform::seam::open_handles(), 0);
  }
}

TEST(ParallelBuild, RefusesWhatItCannotBuild) {
  test::temp_dir dir;
  dir.write("src/a", "a");
  file_list list(test::u16(dir / "src"));
  test::byte_reader loading("");
  EXPECT_FALSE(kvpak::detail::build(format_magic("kv pak2"), list, loading, 0, {}));
  EXPECT_EQ(loading.transfers, 0u);
  EXPECT_EQ(list.cursor, 0u);

  test::byte_writer out;
  EXPECT_FALSE(kvpak::detail::build(format_magic("kv pak3"), list, out, 0, {}));
  EXPECT_TRUE(out.bytes.empty());
  // No room for the magic below 2^32.
  EXPECT_FALSE(kvpak::detail::build(format_magic("kv pak2"), list, out, UINT32_MAX - 31, {}));
  EXPECT_TRUE(out.bytes.empty());
}

}  // namespace
