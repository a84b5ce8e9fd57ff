// The parallel build must give exactly the bytes of the format's own sequential builder, for
// every tree, every number of threads and every memory budget.
#include "package/parallel_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "package/pak_factory.h"
#include "platform/fault_seam.h"
#include "stg/stream_length_error.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "tool/file_list.h"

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

outcome parallel(const char* magic_text, const fs::path& root, const kvpak::build_options& options) {
  file_list list(test::u16(root));
  test::byte_writer out;
  const bool built = kvpak::build(format_magic(magic_text), list, out, 0, options);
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
      kvpak::build_options options;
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

TEST(ParallelBuild, ReportsEveryEntryInIndexOrder) {
  test::temp_dir dir;
  const auto [built, p] = reference_pak2(dir);
  ASSERT_TRUE(p);

  std::vector<kvpak::build_event> events;
  std::vector<std::u16string> names;
  kvpak::build_options options;
  options.jobs = 4;
  options.memory_budget = 70000;
  options.on_entry = [&](const kvpak::build_event& e) {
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
  const auto [built, p] = reference_pak2(dir);
  ASSERT_TRUE(p);

  // Every entry's stored bytes supplied from the package itself: the same package, without a
  // source read, and asked for again at writing time for what did not fit the budget.
  for (const std::size_t budget : {std::size_t{256} << 20, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    std::map<std::u16string, int> asked;
    std::mutex asked_mutex;
    kvpak::build_options options;
    options.jobs = 4;
    options.memory_budget = budget;
    options.stored_bytes = [&](const std::u16string& name, const std::u16string& path) {
      std::lock_guard lock(asked_mutex);
      EXPECT_EQ(path, test::u16(dir / "src") + u"\\" + name);
      ++asked[name];
      std::optional<std::vector<unsigned char>> stored;
      for (const auto& r : p->records)
        if (r.name == name && r.size > 0)
          stored.emplace(built.bytes.begin() + r.offset, built.bytes.begin() + r.offset + r.size);
      return stored;
    };
    EXPECT_TRUE(parallel("kv pak2", dir / "src", options) == built);
    for (const auto& r : p->records)
      EXPECT_EQ(asked[r.name], r.size == 0 ? 1 : budget == 0 ? 2 : 1) << r.offset;
  }

  // What is supplied is written as it is, even when the source says otherwise.
  kvpak::build_options options;
  options.stored_bytes = [](const std::u16string& name, const std::u16string&) {
    return name == u"one" ? std::optional<std::vector<unsigned char>>({'X', 'Y', 'Z'}) : std::nullopt;
  };
  const outcome odd = parallel("kv pak2", dir / "src", options);
  ASSERT_TRUE(odd.built);
  const auto q = test::parse_package(odd.bytes, true);
  ASSERT_TRUE(q);
  for (const auto& r : q->records) {
    if (r.name == u"one") {
      EXPECT_EQ(odd.bytes.substr(r.offset, r.size), "XYZ");
    }
  }
}

TEST(ParallelBuild, StartsAtTheCursor) {
  test::temp_dir dir;
  dir.write("src/a", "aaa");
  dir.write("src/b", "bbb");
  dir.write("src/c", "ccc");
  file_list list(test::u16(dir / "src"));
  list.cursor = 1;
  test::byte_writer out;
  ASSERT_TRUE(kvpak::build(format_magic("kv pak2"), list, out, 0, {}));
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
    kvpak::build_options options;
    options.memory_budget = budget;
    const bool built = kvpak::build(format_magic("kv pak2"), list, out, 0, options);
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
    kvpak::build_options options;
    options.memory_budget = 0;
    EXPECT_FALSE(kvpak::build(format_magic(magic), list, out, 0, options));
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
    kvpak::build_options options;
    options.jobs = 4;
    options.memory_budget = 70000;
    EXPECT_THROW(kvpak::build(format_magic("kv pak2"), list, out, 0, options), tzn::stg::stream_length_error);
    EXPECT_EQ(platform::seam::open_handles(), 0);
  }
}

TEST(ParallelBuild, RefusesWhatItCannotBuild) {
  test::temp_dir dir;
  dir.write("src/a", "a");
  file_list list(test::u16(dir / "src"));
  test::byte_reader loading("");
  EXPECT_FALSE(kvpak::build(format_magic("kv pak2"), list, loading, 0, {}));
  EXPECT_EQ(loading.transfers, 0u);
  EXPECT_EQ(list.cursor, 0u);

  test::byte_writer out;
  EXPECT_FALSE(kvpak::build(format_magic("kv pak3"), list, out, 0, {}));
  EXPECT_TRUE(out.bytes.empty());
  // No room for the magic below 2^32.
  EXPECT_FALSE(kvpak::build(format_magic("kv pak2"), list, out, UINT32_MAX - 31, {}));
  EXPECT_TRUE(out.bytes.empty());
}

}  // namespace
