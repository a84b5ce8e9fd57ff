// kvpak pack --split: a tree written as a set of packages, each a whole package under the size
// asked for, files whole and in listing order; kvpak::file_system::mount_set() and `kvpak mount`
// read the set as one. The large case packs 9 GiB of sparse files (cheap to make and to read)
// into stored packages near the 4 GiB limit and reads every byte back, then removes it all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <kvpak/file_system.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "package/file_list.h"

namespace {

namespace stdfs = std::filesystem;

// Runs a shell command line; its exit status.
int shell(const std::string& command) { return test::run_process("/bin/sh", {"-c", command}); }

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

std::string kvpak_pack(const stdfs::path& source, const stdfs::path& out, const std::string& options) {
  return std::string(KVPAK_CLI_PATH) + " pack " + quoted(source) + " -o " + quoted(out) + " -q " + options;
}

// The parts of the set beginning at `first`, as far as they go.
std::vector<stdfs::path> parts(const stdfs::path& first) {
  std::vector<stdfs::path> out;
  for (unsigned i = 0; stdfs::exists(kvpak::set_part_path(first, i)); ++i) out.push_back(kvpak::set_part_path(first, i));
  return out;
}

// The names of a tree in listing order, '/' between folders.
std::vector<std::string> listing(const stdfs::path& root) {
  file_list list(test::u16(root));
  std::vector<std::string> names;
  for (const auto& n : list.names) {
    std::string s;
    for (char16_t u : n) s += u == u'\\' ? '/' : static_cast<char>(u);  // the names here are ASCII
    names.push_back(s);
  }
  return names;
}

TEST(split_set_test, parts_stay_under_the_size_keep_files_whole_and_in_order_and_mount_as_one) {
  test::temp_dir dir;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 40; ++i) {
    // (Built by appending: GCC 12 warns, wrongly, of an overlapping copy in "f" + std::string.)
    std::string name = "f";
    name += std::to_string(i % 4) + "/file" + std::to_string(i) + ".bin";
    tree[name] = test::random_bytes(static_cast<std::size_t>(500 + i * 397), static_cast<unsigned>(i));
    dir.write(stdfs::path("src") / name, tree[name]);
  }
  const auto order = listing(dir / "src");
  constexpr std::uint64_t limit = 20000;

  for (const char* format : {"pak0", "pak1", "pak2"}) {
    SCOPED_TRACE(format);
    const stdfs::path first = dir / (std::string("set-") + format + ".dat");
    ASSERT_EQ(shell(kvpak_pack(dir / "src", first, "--split 20000 --format " + std::string(format))), 0);
    const auto set = parts(first);
    ASSERT_GT(set.size(), 2u);

    std::vector<std::string> names;
    for (const auto& part : set) {
      EXPECT_LE(stdfs::file_size(part), limit) << part;
      const kvpak::package p = kvpak::package::open(part);
      EXPECT_FALSE(p.entries().empty()) << part;
      for (const auto& e : p.entries()) names.push_back(e.name);
    }
    EXPECT_EQ(names, order);

    kvpak::file_system fs;
    fs.mount_set(first);
    for (const auto& [name, bytes] : tree) {
      const auto got = fs.read(name);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), bytes) << name;
    }
  }

  // Packed again into fewer parts: the parts left from the larger set go.
  const stdfs::path first = dir / "set-pak0.dat";
  const std::size_t before = parts(first).size();
  ASSERT_EQ(shell(kvpak_pack(dir / "src", first, "--split 60K --format pak0")), 0);
  EXPECT_LT(parts(first).size(), before);
  EXPECT_FALSE(stdfs::exists(kvpak::set_part_path(first, parts(first).size())));

  // A file that no part of the size can hold is refused by name; so is a size that is no size.
  EXPECT_EQ(shell(kvpak_pack(dir / "src", dir / "small.dat", "--split 4K 2>" + quoted(dir / "err.txt"))), 1);
  EXPECT_NE(test::read_file(dir / "err.txt").find("file"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir / "small.dat"));
  EXPECT_EQ(shell(kvpak_pack(dir / "src", dir / "small.dat", "--split 12Q 2>/dev/null")), 2);
}

// True when `kvpak mount` can run here; else why not, in `why`.
bool can_mount(std::string& why) {
  if (!stdfs::exists("/dev/fuse")) return why = "no /dev/fuse", false;
  if (shell("command -v fusermount3 >/dev/null") != 0) return why = "no fusermount3", false;
  if (shell(std::string(KVPAK_CLI_PATH) + " mount /nonexistent.dat /nonexistent 2>&1 | grep -q 'not available'") == 0)
    return why = "kvpak was built without FUSE 3", false;
  return true;
}

// Unmounts whatever is mounted at the path when it goes, also when a test fails.
struct mount_guard {
  stdfs::path point;
  ~mount_guard() {
    shell("grep -qs ' " + point.string() + " ' /proc/mounts && (fusermount3 -u " + quoted(point) +
          " || fusermount3 -uz " + quoted(point) + ")");
  }
};

TEST(split_set_test, nine_gib_of_sparse_files_pack_into_stored_parts_under_4_gib_and_read_back) {
#ifdef KVPAK_SANITIZED
  GTEST_SKIP() << "9 GiB of reads take minutes under the sanitizers; the release suite runs this";
#endif
  // Reading a hole costs a file system that keeps pages for it the making of a page of zeros
  // each time, 9 GiB of them here twice; memory-backed /dev/shm hands out one shared page of
  // zeros and takes seconds where a disk's file system takes most of a minute.
  test::temp_dir dir(stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path());
  // Nine files of 1 GiB, holes apart from a few bytes that tell each file and place apart.
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  constexpr int count = 9;
  auto marker = [](int file, std::uint64_t at) { return "file " + std::to_string(file) + " at " + std::to_string(at); };
  const std::uint64_t spots[] = {0, gib / 3, gib - 64};
  stdfs::create_directories(dir / "src");
  for (int i = 0; i < count; ++i) {
    std::ofstream f(dir / "src" / ("part" + std::to_string(i) + ".bin"), std::ios::binary);
    for (const auto at : spots) {
      f.seekp(static_cast<std::streamoff>(at));
      f << marker(i, at);
    }
    f.seekp(static_cast<std::streamoff>(gib - 1));
    f.put('\n');
  }
  const stdfs::path first = dir / "big.dat";
  ASSERT_EQ(shell(kvpak_pack(dir / "src", first, "--split --format pak0 --jobs 2")), 0);
  const auto set = parts(first);
  ASSERT_EQ(set.size(), 3u);
  for (const auto& part : set) EXPECT_LE(stdfs::file_size(part), 0xFFFFFFFFu) << part;

  // Every byte through the file system and through `kvpak mount`: zeros but for the markers.
  auto check = [&](const std::string& name, auto&& read) {
    const int file = name[4] - '0';
    std::vector<std::pair<std::uint64_t, std::string>> marks{{gib - 1, "\n"}};
    for (const auto spot : spots) marks.emplace_back(spot, marker(file, spot));
    // Each piece read: the marker bytes in it are checked and cleared, then all of it must be zeros.
    std::vector<char> buffer(std::size_t{4} << 20);
    const std::vector<char> zeros(buffer.size());
    std::uint64_t at = 0, wrong = 0;
    while (const std::size_t n = read(buffer.data(), buffer.size())) {
      for (const auto& [spot, text] : marks)
        for (std::size_t k = 0; k < text.size(); ++k)
          if (spot + k >= at && spot + k < at + n) {
            char& got = buffer[spot + k - at];
            wrong += got != text[k];
            got = 0;
          }
      wrong += std::memcmp(buffer.data(), zeros.data(), n) != 0;
      at += n;
    }
    EXPECT_EQ(at, gib) << name;
    EXPECT_EQ(wrong, 0u) << name;
  };
  // Through the kernel at the same time, on a thread of its own: both read the same pages of
  // the packages, which the system then reads from the disk once.
  std::string why;
  const bool mountable = can_mount(why);
  if (!mountable) std::printf("the mount part is skipped: %s\n", why.c_str());
  stdfs::create_directory(dir / "mnt");
  mount_guard guard{dir / "mnt"};
  std::jthread through_mount;
  if (mountable) {
    ASSERT_EQ(shell(std::string(KVPAK_CLI_PATH) + " mount " + quoted(first) + " " + quoted(dir / "mnt")), 0);
    through_mount = std::jthread([&] {
      for (int i = 0; i < count; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        std::ifstream f(dir / "mnt" / name, std::ios::binary);
        check(name, [&](char* b, std::size_t n) { return static_cast<std::size_t>(f.read(b, static_cast<std::streamsize>(n)).gcount()); });
      }
    });
  }
  kvpak::file_system fs;
  fs.mount_set(first);
  EXPECT_EQ(fs.list("").size(), std::size_t{count});
  for (const auto& item : fs.list("")) {
    kvpak::file_reader r = fs.open(item.name);
    check(item.name, [&](char* b, std::size_t n) { return r.read(b, n); });
  }
  if (mountable) {
    through_mount.join();
    EXPECT_EQ(shell("fusermount3 -u " + quoted(dir / "mnt")), 0);
  }

  // A source over 4 GiB is refused by name, with or without --split.
  test::temp_dir huge;
  stdfs::create_directories(huge / "src");
  { std::ofstream(huge / "src/huge.bin", std::ios::binary).seekp(static_cast<std::streamoff>(4 * gib)).put('x'); }
  for (const char* options : {"--split --format pak0", "--format pak0"}) {
    EXPECT_EQ(shell(kvpak_pack(huge / "src", huge / "h.dat", std::string(options) + " 2>" + quoted(huge / "err.txt"))), 1);
    EXPECT_NE(test::read_file(huge / "err.txt").find("huge.bin"), std::string::npos) << options;
  }
}

}  // namespace
