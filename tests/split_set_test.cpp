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

// Every file in `folder` with its bytes.
std::map<std::string, std::string> folder_bytes(const stdfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : stdfs::directory_iterator(folder))
    if (item.is_regular_file()) files[item.path().filename().string()] = test::read_file(item.path());
  return files;
}

TEST(split_set_test, a_run_that_fails_part_way_leaves_the_old_set_or_package_as_it_was) {
  // Ten small files fill the first part, a large one alone the second: a limit between the two
  // lets the first part be written and stops the second.
  test::temp_dir dir;
  for (int i = 0; i < 10; ++i) dir.write("src/a" + std::to_string(i) + ".bin", test::random_bytes(5000, static_cast<unsigned>(i)));
  dir.write("src/z.bin", test::random_bytes(95000, 99));
  dir.write("old/x.bin", test::random_bytes(30000, 7));
  dir.write("old/y.bin", test::random_bytes(30000, 8));

  // Writes past a file-size limit fail (kvpak ignores SIGXFSZ); a full file system is made
  // where mounting one is allowed.
  stdfs::create_directories(dir / "limited");
  bool full_disk = shell("mount -t tmpfs -o size=160k kvpak-test " + quoted(dir / "full") + " 2>/dev/null || "
                         "{ mkdir -p " + quoted(dir / "full") + " && mount -t tmpfs -o size=160k kvpak-test " +
                         quoted(dir / "full") + " 2>/dev/null; }") == 0;
  if (!full_disk) std::printf("the full-disk case is skipped: a tmpfs cannot be mounted here\n");
  struct unmount_guard {
    stdfs::path point;
    bool on;
    ~unmount_guard() {
      if (on) shell("umount " + quoted(point));
    }
  } unmount{dir / "full", full_disk};

  struct setting {
    const char* what;
    stdfs::path folder;
    std::string before_run;  // shell words before kvpak
  };
  std::vector<setting> settings = {{"a file-size limit", dir / "limited", "ulimit -f 140; "}};
  if (full_disk) settings.push_back({"a full disk", dir / "full", ""});
  for (const auto& s : settings) {
    for (const char* old_split : {"", "--split 40K"}) {
      SCOPED_TRACE(std::string(s.what) + ", over " + (*old_split ? "a set" : "a package"));
      for (const auto& item : stdfs::directory_iterator(s.folder)) stdfs::remove(item.path());
      const stdfs::path first = s.folder / "out.dat";
      ASSERT_EQ(shell(kvpak_pack(dir / "old", first, std::string("--format pak0 ") + old_split)), 0);
      const auto before = folder_bytes(s.folder);
      ASSERT_EQ(before.size(), *old_split ? 3u : 1u);

      EXPECT_EQ(shell(s.before_run + kvpak_pack(dir / "src", first, "--format pak0 --split 100K 2>" + quoted(dir / "err.txt"))), 1);
      const std::string err = test::read_file(dir / "err.txt");
      EXPECT_NE(err.find("unchanged"), std::string::npos) << err;
      EXPECT_EQ(folder_bytes(s.folder), before);  // nothing changed, nothing left behind
      kvpak::file_system fs;
      fs.mount_set(first);
      EXPECT_EQ(fs.list("").size(), 2u);
      EXPECT_TRUE(fs.exists("x.bin"));
    }
  }
}

TEST(split_set_test, verify_and_mount_refuse_a_set_that_lacks_a_part_or_mixes_runs_naming_the_part) {
  test::temp_dir dir;
  for (int i = 0; i < 6; ++i) dir.write("src/f" + std::to_string(i) + ".bin", test::random_bytes(20000, static_cast<unsigned>(i)));
  const stdfs::path first = dir / "s.dat";
  const std::string verify = std::string(KVPAK_CLI_PATH) + " verify " + quoted(first) + " >" + quoted(dir / "out.txt");
  const std::string mount = std::string(KVPAK_CLI_PATH) + " mount " + quoted(first) + " " + quoted(dir / "mnt") + " 2>" +
                            quoted(dir / "err.txt");
  std::string why;
  const bool mountable = can_mount(why);
  stdfs::create_directory(dir / "mnt");
  ASSERT_EQ(shell(kvpak_pack(dir / "src", first, "--split 50K")), 0);
  ASSERT_EQ(parts(first).size(), 3u);
  EXPECT_EQ(shell(verify), 0);
  EXPECT_NE(test::read_file(dir / "out.txt").find("set of 3 packages"), std::string::npos);

  // The middle part from another run of the same files with one changed in content only.
  dir.write("other/f0.bin", test::random_bytes(20000, 0));
  for (int i = 1; i < 6; ++i) dir.write("other/f" + std::to_string(i) + ".bin", test::random_bytes(20000, static_cast<unsigned>(i + (i == 2 ? 50 : 0))));
  ASSERT_EQ(shell(kvpak_pack(dir / "other", dir / "o.dat", "--split 50K")), 0);
  stdfs::copy_file(dir / "o.001.dat", dir / "s.001.dat", stdfs::copy_options::overwrite_existing);
  EXPECT_EQ(shell(verify), 1);
  EXPECT_NE(test::read_file(dir / "out.txt").find("s.001.dat"), std::string::npos) << test::read_file(dir / "out.txt");

  // A part missing: refused by verify and by mount, which then mounts nothing.
  ASSERT_EQ(shell(kvpak_pack(dir / "src", first, "--split 50K")), 0);
  stdfs::remove(dir / "s.002.dat");
  EXPECT_EQ(shell(verify), 1);
  EXPECT_NE(test::read_file(dir / "out.txt").find("lacks its part"), std::string::npos) << test::read_file(dir / "out.txt");
  EXPECT_NE(test::read_file(dir / "out.txt").find("s.002.dat"), std::string::npos);
  if (mountable) {
    mount_guard guard{dir / "mnt"};
    EXPECT_EQ(shell(mount), 1);
    EXPECT_NE(test::read_file(dir / "err.txt").find("s.002.dat"), std::string::npos) << test::read_file(dir / "err.txt");
    EXPECT_TRUE(stdfs::is_empty(dir / "mnt"));
  } else {
    std::printf("the mount part is skipped: %s\n", why.c_str());
  }
}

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
