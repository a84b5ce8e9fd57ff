// Faults that come from the operating system itself, not from the test seam: a file-size limit
// that stops the output, sources that change between the two passes of a build, files that
// cannot be read, and a tree that changes while it is being walked and packed.
//
// The per-entry steps are driven one by one on real files, and the files are changed between
// them, so every change lands exactly between the step that measured a source and the step
// that writes it. (Builds through the factories, with the change made as the index is written,
// are in build_package_test.cpp.)
#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package/build_package.h"
#include "package/formats.h"
#include "package/kvpak.h"
#include "package/parallel_build.h"
#include "platform/fault_seam.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

using namespace kvpak::detail;

namespace fs = std::filesystem;
namespace seam = platform::seam;

// ---------------------------------------------------------------------------------------------
// The output meets a file-size limit.

#ifndef _WIN32
// Runs `command` through /bin/sh and returns its exit status, or -1 when it did not exit.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
#endif

TEST(FileSizeLimit, AnOutputCutShortByTheLimitEndsWithExitStatusMinusOneAndLeavesNoPartialFile) {
#ifdef _WIN32
  GTEST_SKIP() << "a per-process file-size limit (RLIMIT_FSIZE) is a POSIX facility";
#else
  test::temp_dir dir;
  dir.write("src/a.bin", test::random_bytes(6000, 1));
  dir.write("src/b.txt", "some text\n");
  dir.write("src/c/d.bin", test::random_bytes(6000, 2));
  // Without a limit: the bytes every cut output must begin with.
  ASSERT_EQ(shell(std::string(KVPACK_PROGRAM) + " " + quoted(dir / "src") + " " + quoted(dir / "full.pak")), 0);
  const std::string full = test::read_file(dir / "full.pak");
  ASSERT_GT(full.size(), 8192u);

  // Limits in the shell's blocks (512 bytes for ulimit -f in a POSIX shell): nothing at all,
  // inside the index, inside the data, and one that the package fits. SIGXFSZ is ignored by the
  // shell that starts kvpack, or, with its default action restored there, by kvpack itself:
  // either way the write that meets the limit fails with EFBIG instead of killing the program.
  for (const std::string trap : {"trap '' XFSZ", "trap - XFSZ"}) {
    for (const int blocks : {0, 1, 8, 1000}) {
      SCOPED_TRACE(trap + "; ulimit -f " + std::to_string(blocks));
      const fs::path out = dir / ("out" + std::to_string(blocks) + ".pak");
      dir.write("old.pak", "the package that was there");
      for (const fs::path& output : {out, dir / "old.pak"}) {
        const std::string command = "/bin/sh -c '" + trap + "; ulimit -f " + std::to_string(blocks) + "; exec " +
                                    KVPACK_PROGRAM + " " + (dir / "src").string() + " " + output.string() + "'";
        const int status = shell(command);
        if (blocks * 512u >= full.size()) {
          EXPECT_EQ(status, 0);
          EXPECT_EQ(test::read_file(output), full);
        } else {
          EXPECT_EQ(status, 255) << "kvpack's -1";
        }
      }
      if (blocks * 512u < full.size()) {
        // What was written before the limit is removed; a package that was there stays.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(test::read_file(dir / "old.pak"), "the package that was there");
      }
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"full.pak", "old.pak", "out1000.pak", "src"})) << "no temporary file stays";
#endif
}

// ---------------------------------------------------------------------------------------------
// A source changes between the step that measures it and the step that writes it.

struct format_case {
  const char* text;
  int kind;  // 0, 1, 2
};

class between_passes : public ::testing::TestWithParam<format_case> {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { EXPECT_EQ(seam::open_handles(), 0) << "a source stayed open"; }

  // Measures `path`, places it, runs `change`, writes it; returns whether writing succeeded.
  template <class F>
  bool run(const fs::path& path, bool keep, const std::function<void()>& change, typename F::entry& entry,
           std::string& written) {
    const std::u16string upath = test::u16(path);
    source_work work;
    const source_measure m = measure_source<F>(upath, keep, work);
    EXPECT_TRUE(m.opened);
    std::uint64_t position = 1000;
    EXPECT_TRUE(place_entry(entry, m, position));
    EXPECT_EQ(entry.offset, 1000u);
    change();
    test::byte_writer out;
    const bool ok = emit_entry<F>(entry, upath, out, m.stored ? &*m.stored : nullptr, work);
    written = out.bytes;
    return ok;
  }

  template <class F>
  bool dispatch(const fs::path& path, bool keep, const std::function<void()>& change, std::uint32_t& size,
                std::string& written) {
    typename F::entry entry;
    entry.name = u"s.bin";
    const bool ok = run<F>(path, keep, change, entry, written);
    size = entry.size;
    return ok;
  }

  bool measure_change_write(const fs::path& path, bool keep, const std::function<void()>& change, std::uint32_t& size,
                            std::string& written) {
    switch (GetParam().kind) {
      case 0: return dispatch<pak0>(path, keep, change, size, written);
      case 1: return dispatch<pak1>(path, keep, change, size, written);
      default: return dispatch<pak2>(path, keep, change, size, written);
    }
  }
  bool compressed() const { return GetParam().kind == 2; }
};

INSTANTIATE_TEST_SUITE_P(, between_passes,
                         ::testing::Values(format_case{"kv pak0", 0}, format_case{"kv pak1", 1},
                                           format_case{"kv pak2", 2}),
                         [](const auto& info) { return std::string(info.param.text + 3); });

TEST_P(between_passes, ReadAgainTheSourceMustStillGiveThePlacedBytes) {
  const std::string before = test::random_bytes(1000, 7);
  const std::string same_length = test::random_bytes(1000, 8);
  struct change {
    const char* what;
    std::optional<std::string> after;  // the contents afterwards; nothing: gone
  };
  const change changes[] = {
      {"vanished", std::nullopt},
      {"shrunk by one byte", before.substr(0, 999)},
      {"grown by one byte", before + "x"},
      {"same length, other bytes", same_length},
      {"unchanged", before},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    test::temp_dir dir;
    dir.write("s.bin", before);
    std::uint32_t size = 0;
    std::string written;
    const bool ok = measure_change_write(dir / "s.bin", false, [&] {
      if (c.after) dir.write("s.bin", *c.after);
      else fs::remove(dir / "s.bin");
    }, size, written);

    EXPECT_EQ(size, compressed() ? test::zlib_compress(before).size() : before.size());
    // Written again from the source: it succeeds exactly when the source still gives as many
    // stored bytes as were placed, and then it writes the source as it is now.
    const bool fits = c.after && (compressed() ? test::zlib_compress(*c.after).size() : c.after->size()) == size;
    EXPECT_EQ(ok, fits);
    if (ok) {
      ASSERT_EQ(written.size(), size);
      EXPECT_EQ(compressed() ? test::zlib_restore(written, c.after->size()).value_or("<damaged>") : written, *c.after);
    } else {
      EXPECT_EQ(written, "") << "nothing of a refused entry reaches the archive";
    }
  }
}

TEST_P(between_passes, KeptBytesAreWrittenWhateverHappensToTheSource) {
  // A driver that keeps the stored bytes of the first step writes them, so the package holds
  // the source as it was measured and its layout stays true.
  const std::string before = test::random_bytes(1000, 9);
  for (const bool vanish : {true, false}) {
    SCOPED_TRACE(vanish ? "vanished" : "grown");
    test::temp_dir dir;
    dir.write("s.bin", before);
    std::uint32_t size = 0;
    std::string written;
    const bool ok = measure_change_write(dir / "s.bin", true, [&] {
      if (vanish) fs::remove(dir / "s.bin");
      else dir.write("s.bin", before + before);
    }, size, written);
    EXPECT_TRUE(ok);
    ASSERT_EQ(written.size(), size);
    EXPECT_EQ(compressed() ? test::zlib_restore(written, before.size()).value_or("<damaged>") : written, before);
  }
}

// ---------------------------------------------------------------------------------------------
// Files that are listed but cannot be read: on POSIX a FIFO and a dangling link, on Windows
// files that another handle holds open without sharing.

TEST_P(between_passes, SourcesThatCannotBeReadAreKeptAsEmptyEntries) {
  test::temp_dir dir;
  dir.write("src/a.txt", "first");
  dir.write("src/d.txt", "last");
#ifdef _WIN32
  dir.write("src/b.fifo", "held");
  dir.write("src/c.link", "held");
  // Real Windows handles that share nothing: every other open of these files fails.
  struct held_file {
    explicit held_file(const fs::path& p)
        : handle(::CreateFileW(p.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { ::CloseHandle(handle); }
    HANDLE handle;
  };
  const held_file b(dir / "src/b.fifo"), c(dir / "src/c.link");
  ASSERT_NE(b.handle, INVALID_HANDLE_VALUE);
  ASSERT_NE(c.handle, INVALID_HANDLE_VALUE);
#else
  ASSERT_EQ(::mkfifo((dir / "src/b.fifo").c_str(), 0644), 0);
  fs::create_symlink(dir / "nowhere", dir / "src/c.link");
#endif

  file_list list(dir.u16() + u"/src");
  ASSERT_EQ(list.names, (std::vector<std::u16string>{u"a.txt", u"b.fifo", u"c.link", u"d.txt"}));
  test::byte_writer out;
  const bool ok = find_factory(format_magic(GetParam().text))->build(list, out, 0);
  EXPECT_EQ(seam::open_handles(), 0);
  // The first pass keeps them as entries of no bytes at offset 0; the second pass of pak0 tries
  // to open them again and fails, pak1 and pak2 pass over them.
  EXPECT_EQ(ok, GetParam().kind != 0);
  if (!ok) return;

  const fs::path package_path = dir / "p.pak";
  {
    std::ofstream(package_path, std::ios::binary) << out.bytes;
  }
  kvpak::package_ptr package = kvpak::open_package(test::u16(package_path).c_str());
  ASSERT_TRUE(package) << "the first entry is readable, so the package opens";
  std::vector<entry_info> listing;
  ult::variable_length_array_dst listed(&listing);
  package->list(listed);
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[1].size, 0u);
  EXPECT_EQ(listing[2].size, 0u);
  for (const auto& [name, expected] : std::map<std::u16string, std::optional<std::string>>{
           {u"a.txt", "first"}, {u"b.fifo", std::nullopt}, {u"c.link", std::nullopt}, {u"d.txt", "last"}}) {
    test::byte_sink got;
    // An entry at offset 0 lies before the data area: it reads as false.
    EXPECT_EQ(package->read(name.c_str(), got), expected.has_value());
    EXPECT_EQ(got.bytes, expected.value_or(""));
  }
}

// ---------------------------------------------------------------------------------------------
// The tree changes while it is walked and packed.

TEST(ChangingTree, AWalkAndBuildDuringChangesGivesAConsistentPackageOrFails) {
  // Another thread keeps replacing, adding and removing files while packages of the tree are
  // built. No outcome may depend on how the two interleave, so only what holds for every
  // interleaving is checked: the build ends, leaks no handle, and a package that opens holds
  // only contents that some file of that name really had. Files are replaced by renaming a
  // finished file over them, so every version a reader can see is complete.
  seam::reset();
  test::temp_dir dir;
  auto version = [](const std::string& name, int v) {
    return name + " version " + std::to_string(v) + "\n" + std::string(static_cast<std::size_t>(v % 7) * 300, '.');
  };
  std::map<std::string, std::set<std::string>> versions;  // every content each name ever had
  const std::vector<std::string> names = {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt", "e.txt"};
  for (const auto& n : names) {
    dir.write("src/" + n, version(n, 0));
    versions[n].insert(version(n, 0));
  }
  for (int v = 1; v <= 200; ++v)
    for (const auto& n : names) versions[n].insert(version(n, v));

  std::atomic<bool> done{false};
  std::thread changer([&] {
    std::error_code ec;
    for (int v = 1; v <= 200; ++v) {
      for (const auto& n : names) {
        const fs::path target = dir / "src" / n;
        if (v % 5 == 0 && n == "e.txt") {
          fs::remove(target, ec);
          continue;
        }
        dir.write("staging/" + std::to_string(v) + "-" + fs::path(n).filename().string(), version(n, v));
        fs::create_directories(target.parent_path(), ec);
        fs::rename(dir / "staging" / (std::to_string(v) + "-" + fs::path(n).filename().string()), target, ec);
      }
      if (v % 20 == 0) fs::remove_all(dir / "src/sub/deeper", ec);
    }
    done = true;
  });

  int builds = 0, completed = 0, opened = 0;
  // The number of builds is not fixed: at least three, and on until the changes are over.
  while (builds < 3 || !done) {
    ++builds;
    file_list list(dir.u16() + u"/src");
    test::byte_writer out;
    bool ok = false;
    // Every other build measures on several threads and keeps the stored bytes between passes.
    kvpak::detail::build_settings parallel;
    parallel.jobs = 4;
    if (builds % 2) {
      EXPECT_NO_THROW(ok = find_factory(format_magic("kv pak2"))->build(list, out, 0));
    } else {
      EXPECT_NO_THROW(ok = kvpak::detail::build(format_magic("kv pak2"), list, out, 0, parallel));
    }
    EXPECT_EQ(seam::open_handles(), 0);
    if (!ok) continue;
    ++completed;
    const fs::path package_path = dir / "p.pak";
    {
      std::ofstream(package_path, std::ios::binary | std::ios::trunc) << out.bytes;
    }
    kvpak::package_ptr package = kvpak::open_package(test::u16(package_path).c_str());
    // A build whose first entry vanished fails, so every completed package opens.
    ASSERT_TRUE(package);
    ++opened;
    std::vector<entry_info> listing;
    ult::variable_length_array_dst listed(&listing);
    package->list(listed);
    for (const auto& e : listing) {
      std::string name;
      for (const char16_t* p = e.name; *p; ++p) name.push_back(*p == u'\\' ? '/' : static_cast<char>(*p));
      ASSERT_TRUE(versions.count(name)) << name;
      test::byte_sink got;
      if (package->read(e.name, got)) {
        EXPECT_TRUE(versions[name].count(got.bytes)) << name << " holds bytes that no version of it had";
      }
    }
  }
  changer.join();
  EXPECT_EQ(seam::open_handles(), 0);
  std::printf("[ changing tree ] %d builds, %d completed, %d opened\n", builds, completed, opened);
}

}  // namespace
