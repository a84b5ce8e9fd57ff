// Builds a small tree again and again through the platform's fault seam, failing the k-th write
// and, separately, the k-th open, for every k until a build runs without meeting the fault.
// Every build must end in the outcome laid down for that fault, close every handle it opened
// and give back every page (the sanitizer build also checks that no memory leaks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "package/kvpak.h"
#include "package/parallel_build.h"
#include "platform/fault_seam.h"
#include "stg/stream_length_error.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "tool/kvpack_main.h"

namespace {

namespace fs = std::filesystem;
namespace seam = platform::seam;

// The tree, in index order (the listing sorts names ignoring ASCII case): two files with
// bytes, an empty one, and one in a subfolder.
struct source {
  const char* path;  // below the tree, '/' between folders
  const char16_t* name;
  std::string bytes;
};
const std::vector<source>& tree() {
  static const std::vector<source> files = {
      {"a.txt", u"a.txt", "alpha alpha alpha"},
      {"B.txt", u"B.txt", std::string(3000, 'b')},
      {"c.txt", u"c.txt", ""},
      {"d/e.txt", u"d\\e.txt", "epsilon"},
  };
  return files;
}

class fault_sweep : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    seam::reset();
    for (const auto& f : tree()) dir_.write(fs::path("src") / f.path, f.bytes);
    text_ = kinds[GetParam()];
  }
  void TearDown() override { seam::reset(); }

  pak_factory* factory() const { return find_factory(format_magic(text_)); }
  std::u16string src() const { return test::u16(dir_ / "src"); }

  // Opens `bytes` as a package file and checks every entry: `missing` (an index into the tree)
  // is the one entry kept without bytes, which reads as false; every other reads as its file.
  void expect_package(const std::string& bytes, std::optional<std::size_t> missing) {
    const fs::path path = dir_ / "check.pak";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    kvpak::package_ptr package = kvpak::open_package(test::u16(path).c_str());
    ASSERT_TRUE(package);
    for (std::size_t i = 0; i < tree().size(); ++i) {
      test::byte_sink got;
      const bool ok = package->read(tree()[i].name, got);
      EXPECT_EQ(ok, missing != i) << "entry " << i;
      EXPECT_EQ(got.bytes, missing == i ? "" : tree()[i].bytes) << "entry " << i;
    }
  }

  // A package of the tree in which at most one entry, whichever but the first, was kept without
  // bytes because its source did not open. That entry reads as false (its offset 0 lies before
  // the data area). A first entry without bytes fails the build instead: no reader would open it.
  void expect_package_but_one(const std::string& bytes) {
    const fs::path path = dir_ / "check.pak";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::optional<std::size_t> missing;
    int kept_empty = 0;
    kvpak::package_ptr package = kvpak::open_package(test::u16(path).c_str());
    ASSERT_TRUE(package);
    for (std::size_t i = 0; i < tree().size(); ++i) {
      test::byte_sink got;
      if (!package->read(tree()[i].name, got)) {
        missing = i;
        ++kept_empty;
      }
    }
    EXPECT_NE(missing, 0u);
    EXPECT_LE(kept_empty, 1);
    expect_package(bytes, missing);
  }

  static constexpr const char* kinds[] = {"kv pak0", "kv pak1", "kv pak2"};
  test::temp_dir dir_;
  const char* text_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(, fault_sweep, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "pak" + std::to_string(info.param); });

TEST_P(fault_sweep, EveryFailingWriteEndsInStreamLengthError) {
  // The output is a real file written through the platform's WriteFile, as kvpack writes it;
  // a short write is the stream_length_error that kvpack turns into exit status -1. Both
  // builders are swept: the format's own and the one that measures on several threads.
  const fs::path out_path = dir_ / "out.pak";
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel build" : "factory build");
    std::string clean;
    std::vector<std::string> written_before;
    std::uint64_t k = 0;
    for (;; ++k) {
      seam::reset();
      bool ok = false, threw = false;
      {
        tzn::stg::bin_file out(test::u16(out_path).c_str(), tzn::stg::open_create);
        ASSERT_TRUE(out);
        file_list list(src());
        tzn::stg::archive_writer<tzn::stg::bin_file> writer(&out);
        seam::short_writes(k, 1);
        kvpak::detail::build_settings options;
        options.jobs = 3;
        try {
          ok = parallel ? kvpak::detail::build(format_magic(text_), list, writer, 0, options)
                        : factory()->build(list, writer, 0);
        } catch (const tzn::stg::stream_length_error&) {
          threw = true;
        }
      }
      EXPECT_EQ(seam::open_handles(), 0) << "k = " << k;
      EXPECT_EQ(seam::live_pages(), 0);
      const std::string written = test::read_file(out_path);
      if (seam::calls(seam::call::write_file) <= k) {
        // The build ended before its k-th write: it ran clean.
        EXPECT_TRUE(ok);
        EXPECT_FALSE(threw);
        clean = written;
        break;
      }
      EXPECT_TRUE(threw) << "write " << k << " failed, yet the build " << (ok ? "succeeded" : "returned false");
      // Nothing is written after the failing write, which itself wrote half of its bytes.
      EXPECT_EQ(seam::calls(seam::call::write_file), k + 1);
      written_before.push_back(written);
      if (HasFailure()) return;
    }
    for (const std::string& w : written_before) {
      EXPECT_LT(w.size(), clean.size());
      EXPECT_EQ(w, clean.substr(0, w.size()));
    }
    expect_package(clean, std::nullopt);
    std::printf("[ fault sweep ] %s, %s: writes 0..%llu failed in turn, each with stream_length_error; write %llu never came\n",
                text_, parallel ? "parallel build" : "factory build", static_cast<unsigned long long>(k - 1),
                static_cast<unsigned long long>(k));
  }
}

TEST_P(fault_sweep, EveryFailingOpenEndsAsLaidDownForItsPass) {
  // Opens come in a known order: the first pass opens every source in index order, the second
  // opens them again, except that pak1 and pak2 pass over entries without stored bytes.
  const std::size_t n = tree().size();
  std::vector<std::size_t> second_pass;
  for (std::size_t i = 0; i < n; ++i)
    if (GetParam() == 0 || !tree()[i].bytes.empty()) second_pass.push_back(i);

  file_list listed(src());  // listing happens once, before any fault
  std::uint64_t k = 0;
  for (;; ++k) {
    seam::reset();
    file_list list = listed;
    test::byte_writer out;
    seam::failing_opens(k, 1);
    bool ok = false;
    EXPECT_NO_THROW(ok = factory()->build(list, out, 0)) << "k = " << k;
    EXPECT_EQ(seam::open_handles(), 0) << "k = " << k;
    EXPECT_EQ(seam::live_pages(), 0);
    const std::uint64_t opens = seam::calls(seam::call::create_file);
    seam::reset();
    if (opens <= k) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(k, n + second_pass.size());
      expect_package(out.bytes, std::nullopt);
      break;
    }
    if (k < n) {
      // First pass: the source is kept as an entry without bytes, except the first in index
      // order, which fails the build before the index. pak0 opens it again in the second pass,
      // where its size must still be the recorded 0.
      const bool expected = k != 0 && (GetParam() != 0 || tree()[k].bytes.empty());
      EXPECT_EQ(ok, expected) << "first-pass open of entry " << k;
      if (ok) expect_package(out.bytes, k);
      if (k == 0) {
        EXPECT_EQ(out.bytes, test::magic_field(text_)) << "the magic alone";
      }
    } else {
      // Second pass: the entry's bytes cannot be written.
      EXPECT_FALSE(ok) << "second-pass open of entry " << second_pass.at(k - n);
    }
    if (HasFailure()) return;
  }
  std::printf("[ fault sweep ] %s: opens 0..%llu failed in turn (%zu in the first pass, %zu in the second); open %llu never came\n",
              text_, static_cast<unsigned long long>(k - 1), n, second_pass.size(), static_cast<unsigned long long>(k));
}

TEST_P(fault_sweep, ParallelBuildMeetsFailingOpensCleanly) {
  // The build that kvpack runs measures sources on several threads, so which source the k-th
  // open belongs to depends on the threads; what must hold for every k is checked: no
  // exception, no handle left open, and a package that is complete but for at most one entry
  // kept without bytes.
  file_list listed(src());
  std::uint64_t k = 0;
  for (;; ++k) {
    seam::reset();
    file_list list = listed;
    test::byte_writer out;
    seam::failing_opens(k, 1);
    kvpak::detail::build_settings options;
    options.jobs = 3;
    bool ok = false;
    EXPECT_NO_THROW(ok = kvpak::detail::build(format_magic(text_), list, out, 0, options)) << "k = " << k;
    EXPECT_EQ(seam::open_handles(), 0) << "k = " << k;
    const std::uint64_t opens = seam::calls(seam::call::create_file);
    seam::reset();
    if (opens <= k) {
      EXPECT_TRUE(ok);
      expect_package(out.bytes, std::nullopt);
      break;
    }
    if (!ok) continue;
    expect_package_but_one(out.bytes);
    if (HasFailure()) return;
  }
  std::printf("[ fault sweep ] %s, parallel build: opens 0..%llu failed in turn; open %llu never came\n", text_,
              static_cast<unsigned long long>(k - 1), static_cast<unsigned long long>(k));
}

TEST(KvpackFaultSweep, EveryFailingWriteExitsWithMinusOne) {
  // kvpack's whole work in-process: the output file, the listing, the build. Each write that
  // fails ends the run with -1 and removes what was written; the package already at the output
  // stays as it was.
  seam::reset();
  test::temp_dir dir;
  for (const auto& f : tree()) dir.write(fs::path("src") / f.path, f.bytes);
  const std::u16string src = test::u16(dir / "src"), out = test::u16(dir / "out.pak");
  const char16_t* argv[] = {u"kvpack", src.c_str(), out.c_str(), nullptr};
  ASSERT_EQ(kvpack_main(3, argv), 0);
  const std::string clean = test::read_file(dir / "out.pak");
  std::uint64_t k = 0;
  for (;; ++k) {
    seam::reset();
    seam::short_writes(k, 1);
    const int status = kvpack_main(3, argv);
    EXPECT_EQ(seam::open_handles(), 0) << "k = " << k;
    const std::uint64_t writes = seam::calls(seam::call::write_file);
    seam::reset();
    if (writes <= k) {
      EXPECT_EQ(status, 0);
      break;
    }
    EXPECT_EQ(status, -1) << "write " << k << " failed";
    EXPECT_EQ(test::read_file(dir / "out.pak"), clean) << "write " << k << " failed";
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"out.pak", "src"})) << "write " << k << " failed";
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(test::read_file(dir / "out.pak"), clean);
  std::printf("[ fault sweep ] kvpack: writes 0..%llu failed in turn, each with exit status -1; write %llu never came\n",
              static_cast<unsigned long long>(k - 1), static_cast<unsigned long long>(k));
}

TEST(KvpackFaultSweep, EveryFailingOpenEndsCleanly) {
  // The opens of a whole run: the output, the folders of the walk, then the sources in both
  // passes. An output or a folder that cannot be opened is retried or walked without its
  // identity; a source ends as its pass lays down. Whatever the k, kvpack returns 0 or -1,
  // leaves no handle open, and a 0 comes with a package complete but for at most one entry.
  seam::reset();
  test::temp_dir dir;
  for (const auto& f : tree()) dir.write(fs::path("src") / f.path, f.bytes);
  const std::u16string src = test::u16(dir / "src"), out = test::u16(dir / "out.pak");
  const char16_t* argv[] = {u"kvpack", src.c_str(), out.c_str(), nullptr};
  std::uint64_t k = 0;
  int succeeded = 0;
  for (;; ++k) {
    seam::reset();
    seam::failing_opens(k, 1);
    const int status = kvpack_main(3, argv);
    EXPECT_EQ(seam::open_handles(), 0) << "k = " << k;
    const std::uint64_t opens = seam::calls(seam::call::create_file);
    seam::reset();
    EXPECT_TRUE(status == 0 || status == -1) << status;
    if (opens <= k) {
      EXPECT_EQ(status, 0);
      break;
    }
    if (status != 0) continue;
    ++succeeded;
    kvpak::package_ptr package = kvpak::open_package(out.c_str());
    ASSERT_TRUE(package) << "k = " << k << ": a package kvpack reports as written must open";
    int unreadable = 0;
    for (const auto& f : tree()) {
      test::byte_sink got;
      if (package->read(f.name, got)) {
        EXPECT_EQ(got.bytes, f.bytes);
      } else {
        ++unreadable;
      }
    }
    EXPECT_LE(unreadable, 1) << "k = " << k;
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("[ fault sweep ] kvpack: opens 0..%llu failed in turn, %d of them still ended with 0; open %llu never came\n",
              static_cast<unsigned long long>(k - 1), succeeded, static_cast<unsigned long long>(k));
}

}  // namespace
