// kvpak::file_system: packages and folders mounted in order into one tree. Later mounts win,
// mount points place a mount inside the tree, listings merge, folder mounts never leave their
// folder, and mounting while other threads read shows them one search path or the other.
#include <gtest/gtest.h>

#include <kvpak/file_system.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/sample_packages.h"
#include "support/start_line.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using files = std::vector<test::sample_file>;

std::string text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// About 100 KiB of text that compresses, so that damage to its stream shows.
std::string test_bytes() {
  std::string s;
  for (int i = 0; s.size() < 100000; ++i) s += "line " + std::to_string(i * 7919 % 10007) + " of a file that compresses\n";
  return s;
}

std::vector<std::string> names(const std::vector<kvpak::folder_item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name + (i.folder ? "/" : ""));
  return out;
}

class file_system_test : public ::testing::Test {
 protected:
  // Builds a package of `tree` named `name` in the format of `magic`, and returns its path.
  stdfs::path package(const std::string& name, const files& tree, const char* magic = "kv pak2") {
    const stdfs::path source = dir_ / ("src-" + name);
    test::write_tree(source, tree);
    const stdfs::path out = dir_ / name;
    EXPECT_TRUE(test::build_package_file(magic, source, out));
    return out;
  }

  stdfs::path base() {
    return package("base.dat", {{"a.txt", "base a"}, {"dir/b.txt", "base b"}, {"dir/sub/deep.txt", "deep"},
                                {"only-base.txt", "base only"}});
  }
  stdfs::path patch() {
    return package("patch.dat", {{"A.TXT", "patch a"}, {"Dir/c.txt", "patch c"}, {"new/n.txt", "new"}});
  }

  test::temp_dir dir_;
};

TEST_F(file_system_test, later_mounts_win_and_unmount_restores_what_was_below) {
  kvpak::file_system fs;
  const auto base_id = fs.mount(base());
  EXPECT_EQ(text(fs.read("a.txt")), "base a");
  const auto patch_id = fs.mount(patch());
  EXPECT_NE(base_id, patch_id);

  // Names compare without ASCII case and with either separator, across mounts.
  EXPECT_EQ(text(fs.read("a.txt")), "patch a");
  EXPECT_EQ(text(fs.read("A.txt")), "patch a");
  EXPECT_EQ(text(fs.read("DIR\\b.txt")), "base b");
  EXPECT_EQ(text(fs.read("/dir//c.txt")), "patch c");
  EXPECT_EQ(text(fs.read("only-base.txt")), "base only");

  const auto a = fs.stat("a.txt");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->folder);
  EXPECT_EQ(a->mount, patch_id);
  EXPECT_NE(a->source.find("patch.dat"), std::string::npos);
  EXPECT_EQ(fs.stat("only-base.txt")->mount, base_id);

  EXPECT_TRUE(fs.unmount(patch_id));
  EXPECT_FALSE(fs.unmount(patch_id));
  EXPECT_EQ(text(fs.read("a.txt")), "base a");
  EXPECT_FALSE(fs.exists("dir/c.txt"));
  EXPECT_FALSE(fs.exists("new"));
}

TEST_F(file_system_test, listings_merge_each_name_once_in_name_order) {
  kvpak::file_system fs;
  fs.mount(base());
  fs.mount(patch());
  EXPECT_EQ(names(fs.list("")), (std::vector<std::string>{"A.TXT", "Dir/", "new/", "only-base.txt"}));
  EXPECT_EQ(names(fs.list("dir")), (std::vector<std::string>{"b.txt", "c.txt", "sub/"}));
  EXPECT_EQ(names(fs.list("/DIR/sub/")), (std::vector<std::string>{"deep.txt"}));
  EXPECT_TRUE(fs.list("a.txt").empty());
  EXPECT_TRUE(fs.list("missing").empty());
  EXPECT_TRUE(fs.stat("dir")->folder);
  EXPECT_TRUE(fs.stat("")->folder);
}

TEST_F(file_system_test, a_file_in_a_later_mount_hides_an_earlier_folder_of_its_name_and_back) {
  kvpak::file_system fs;
  fs.mount(base());
  const auto over = fs.mount(package("over.dat", {{"dir", "a file now"}}));
  EXPECT_FALSE(fs.stat("dir")->folder);
  EXPECT_EQ(text(fs.read("dir")), "a file now");
  EXPECT_FALSE(fs.exists("dir/b.txt"));
  EXPECT_TRUE(fs.list("dir").empty());
  fs.unmount(over);
  // A folder in a later mount hides an earlier file of its name.
  fs.mount(package("under.dat", {{"a.txt/inside.txt", "inside"}}));
  EXPECT_TRUE(fs.stat("a.txt")->folder);
  EXPECT_EQ(text(fs.read("a.txt/inside.txt")), "inside");
}

TEST_F(file_system_test, mount_points_place_a_mount_inside_the_tree) {
  kvpak::file_system fs;
  fs.mount(base());
  fs.mount(package("dlc1.dat", {{"maps/m1.map", "map one"}, {"readme.txt", "dlc readme"}}), "dlc/1");
  EXPECT_EQ(text(fs.read("dlc/1/maps/m1.map")), "map one");
  EXPECT_EQ(text(fs.read("DLC\\1\\readme.txt")), "dlc readme");
  EXPECT_FALSE(fs.exists("readme.txt"));
  EXPECT_TRUE(fs.stat("dlc")->folder);
  EXPECT_EQ(names(fs.list("dlc")), (std::vector<std::string>{"1/"}));
  EXPECT_EQ(names(fs.list("dlc/1")), (std::vector<std::string>{"maps/", "readme.txt"}));
  EXPECT_EQ(names(fs.list("")), (std::vector<std::string>{"a.txt", "dir/", "dlc/", "only-base.txt"}));

  // An opened package, and a mount point that would climb out of the tree.
  const kvpak::package opened = kvpak::package::open(dir_ / "dlc1.dat");
  fs.mount(opened, "dir/sub", "dlc1 in memory");
  EXPECT_EQ(text(fs.read("dir/sub/maps/m1.map")), "map one");
  EXPECT_EQ(fs.stat("dir/sub/readme.txt")->source, "dlc1 in memory");
  EXPECT_TRUE(fs.exists("dir/sub/deep.txt"));
  EXPECT_THROW(fs.mount(opened, "../up"), kvpak::error);
}

TEST_F(file_system_test, sizes_of_stored_entries_are_known_and_compressed_ones_once_restored) {
  kvpak::file_system fs;
  fs.mount(package("stored.dat", {{"s.txt", "stored bytes"}}, "kv pak0"));
  fs.mount(package("packed.dat", {{"p.txt", std::string(5000, 'p')}}));
  EXPECT_EQ(fs.stat("s.txt")->size, 12u);
  EXPECT_FALSE(fs.stat("p.txt")->size);
  EXPECT_FALSE(fs.list("")[0].size);
  EXPECT_EQ(fs.list("")[1].size, 12u);
  EXPECT_EQ(fs.read("p.txt").size(), 5000u);
  EXPECT_EQ(fs.stat("p.txt")->size, 5000u);
  EXPECT_EQ(fs.list("")[0].size, 5000u);
}

TEST_F(file_system_test, learning_sizes_tells_every_readable_compressed_entry_and_leaves_damage_unknown) {
  // Several packages, so that every entry, also of a name that a later package takes over, is
  // learnt from the package that serves it; a damaged entry stays unknown.
  kvpak::file_system fs;
  const stdfs::path packed = package("packed.dat", {{"a.txt", std::string(7000, 'a')},
                                                    {"dir/b.txt", test_bytes()},
                                                    {"bad.bin", test_bytes()},
                                                    {"empty.txt", ""}});
  {
    const auto e = *kvpak::package::open(packed).find("bad.bin");
    std::fstream f(packed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(e.offset + e.stored_size / 2);
    f.write("\xFF\x00\xFF\x00\xFF\x00\xFF\x00", 8);
  }
  fs.mount(packed);
  fs.mount(package("later.dat", {{"A.TXT", "later a"}}));
  fs.mount(package("stored.dat", {{"s.txt", "stored bytes"}}, "kv pak0"));
  EXPECT_FALSE(fs.stat("dir/b.txt")->size);
  fs.learn_sizes();
  EXPECT_EQ(fs.stat("a.txt")->size, 7u);  // the later package's
  EXPECT_EQ(fs.stat("dir/b.txt")->size, test_bytes().size());
  EXPECT_EQ(fs.stat("empty.txt")->size, 0u);
  EXPECT_EQ(fs.stat("s.txt")->size, 12u);
  EXPECT_FALSE(fs.stat("bad.bin")->size);
  // Listings tell the same sizes, of the package that serves each name.
  std::map<std::string, std::optional<std::uint64_t>> listed;
  for (const auto& item : fs.list("")) listed[item.name] = item.size;
  for (const auto& item : fs.list("dir")) listed["dir/" + item.name] = item.size;
  EXPECT_EQ(listed, (std::map<std::string, std::optional<std::uint64_t>>{{"A.TXT", 7u},
                                                                         {"bad.bin", std::nullopt},
                                                                         {"dir", std::nullopt},
                                                                         {"dir/b.txt", test_bytes().size()},
                                                                         {"empty.txt", 0u},
                                                                         {"s.txt", 12u}}));
  // Known sizes change no read: whole, streamed, and the damaged one refused.
  EXPECT_EQ(text(fs.read("dir/b.txt")), test_bytes());
  EXPECT_EQ(text(fs.read("a.txt")), "later a");
  std::error_code ec;
  fs.read("bad.bin", ec);
  EXPECT_EQ(ec, kvpak::errc::entry_damaged);
  kvpak::file_reader r = fs.open("dir/b.txt");
  EXPECT_EQ(r.size(), test_bytes().size());
  std::string got;
  char buffer[4096];
  while (const std::size_t n = r.read(buffer, sizeof buffer)) got.append(buffer, n);
  EXPECT_EQ(got, test_bytes());
}

TEST_F(file_system_test, streamed_reads_give_the_same_bytes_and_stored_files_seek) {
  const std::string big = test_bytes();
  kvpak::file_system fs;
  fs.mount(package("stored.dat", {{"big.bin", big}}, "kv pak1"));
  fs.mount(package("packed.dat", {{"zipped.bin", big}}));
  for (const char* name : {"big.bin", "zipped.bin"}) {
    SCOPED_TRACE(name);
    kvpak::file_reader r = fs.open(name);
    std::string got;
    char buffer[4096];
    while (const std::size_t n = r.read(buffer, sizeof buffer)) got.append(buffer, n);
    EXPECT_EQ(got, big);
    EXPECT_EQ(r.size(), big.size());
  }
  kvpak::file_reader r = fs.open("big.bin");
  ASSERT_TRUE(r.seekable());
  r.seek(70000);
  char piece[10];
  ASSERT_EQ(r.read(piece, sizeof piece), sizeof piece);
  EXPECT_EQ(std::string(piece, sizeof piece), big.substr(70000, 10));
  EXPECT_FALSE(fs.open("zipped.bin").seekable());
}

TEST_F(file_system_test, failures_tell_what_went_wrong) {
  kvpak::file_system fs;
  const stdfs::path packed = package("packed.dat", {{"good.txt", "good"}, {"bad.bin", test_bytes()}});
  {
    // Damage the middle of bad.bin's compressed stream.
    const auto e = *kvpak::package::open(packed).find("bad.bin");
    std::fstream f(packed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(e.offset + e.stored_size / 2);
    f.write("\xFF\x00\xFF\x00\xFF\x00\xFF\x00", 8);
  }
  fs.mount(packed);
  std::error_code ec;
  fs.read("nothing.txt", ec);
  EXPECT_EQ(ec, kvpak::errc::not_found);
  fs.read("", ec);  // a folder is not a file
  EXPECT_EQ(ec, kvpak::errc::not_found);
  fs.read("bad.bin", ec);
  EXPECT_EQ(ec, kvpak::errc::entry_damaged);
  EXPECT_EQ(text(fs.read("good.txt")), "good");
  EXPECT_THROW(fs.open("nothing.txt"), kvpak::error);

  EXPECT_THROW(fs.mount(dir_ / "no-such.dat"), kvpak::error);
  dir_.write("not-a-package.dat", "hello, this is plain text and no package at all");
  try {
    fs.mount(dir_ / "not-a-package.dat");
    ADD_FAILURE() << "mounted a file that is no package";
  } catch (const kvpak::error& e) {
    EXPECT_EQ(e.code(), kvpak::errc::not_a_package);
  }
}

TEST_F(file_system_test, a_folder_mount_next_to_packages_serves_loose_files_as_they_are_on_disk) {
  kvpak::file_system fs;
  fs.mount(base());
  dir_.write("work/a.txt", "loose a");
  dir_.write("work/dir/loose.txt", "loose in dir");
  const auto work = fs.mount(dir_ / "work");
  EXPECT_EQ(text(fs.read("A.TXT")), "loose a");
  EXPECT_EQ(text(fs.read("dir/b.txt")), "base b");
  EXPECT_EQ(text(fs.read("dir/loose.txt")), "loose in dir");
  EXPECT_EQ(fs.stat("dir/loose.txt")->size, 12u);
  EXPECT_EQ(fs.stat("a.txt")->mount, work);
  EXPECT_EQ(names(fs.list("dir")), (std::vector<std::string>{"b.txt", "loose.txt", "sub/"}));

  // Edited after mounting: read as it is now.
  dir_.write("work/a.txt", "edited since");
  EXPECT_EQ(text(fs.read("a.txt")), "edited since");
  {
    kvpak::file_reader r = fs.open("a.txt");
    r.seek(7);
    char buffer[16];
    EXPECT_EQ(std::string(buffer, r.read(buffer, sizeof buffer)), "since");
  }  // closed: Windows removes no file that is open

  // Removed after mounting: not found, and the package below does not come back for it.
  stdfs::remove(dir_ / "work/a.txt");
  std::error_code ec;
  fs.read("a.txt", ec);
  EXPECT_EQ(ec, kvpak::errc::not_found);
}

TEST_F(file_system_test, folder_mounts_never_leave_their_folder) {
  dir_.write("outside.txt", "secret");
  dir_.write("work/inside.txt", "inside");
  dir_.write("work/sub/x.txt", "x");
  kvpak::file_system fs;
  fs.mount(dir_ / "work");
  for (const char* name : {"../outside.txt", "sub/../../outside.txt", "sub/../inside.txt", "./inside.txt", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs.exists(name));
    std::error_code ec;
    fs.read(name, ec);
    EXPECT_EQ(ec, kvpak::errc::not_found);
  }
#ifdef _WIN32
  GTEST_SKIP() << "links need privileges on Windows; the reparse-point checks are not run here";
#else
  // Links to a file and to a folder outside: neither listed nor read, whether they were there
  // when the folder was mounted or put in place of a listed file afterwards.
  stdfs::create_symlink(dir_ / "outside.txt", dir_ / "work/link.txt");
  stdfs::create_directory_symlink(dir_.path(), dir_ / "work/up");
  kvpak::file_system linked;
  linked.mount(dir_ / "work");
  EXPECT_EQ(names(linked.list("")), (std::vector<std::string>{"inside.txt", "sub/"}));
  EXPECT_FALSE(linked.exists("link.txt"));
  EXPECT_FALSE(linked.exists("up/outside.txt"));

  stdfs::remove(dir_ / "work/inside.txt");
  stdfs::create_symlink(dir_ / "outside.txt", dir_ / "work/inside.txt");
  stdfs::rename(dir_ / "work/sub", dir_ / "work/sub-moved");
  stdfs::create_directory_symlink(dir_ / "work/sub-moved", dir_ / "work/sub");
  for (const char* name : {"inside.txt", "sub/x.txt"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_TRUE(linked.read(name, ec).empty());
    EXPECT_EQ(ec, kvpak::errc::not_found);
    EXPECT_THROW(linked.open(name), kvpak::error);
  }
#endif
}

TEST_F(file_system_test, a_folder_replaced_after_mounting_is_not_followed) {
  dir_.write("work/in.txt", "the mounted folder's");
  dir_.write("work/sub/s.txt", "below the mounted folder");
  dir_.write("evil/in.txt", "another folder's");
  dir_.write("evil/sub/s.txt", "below another folder");
  kvpak::file_system fs;
  fs.mount(dir_ / "work");
  std::error_code renamed;
  stdfs::rename(dir_ / "work", dir_ / "work.old", renamed);
#ifdef _WIN32
  // The folder is held open without leave to delete it: while it is mounted, nothing can take
  // its place. (Where the system lets it go all the same, nothing below holds.)
  if (renamed) {
    EXPECT_EQ(text(fs.read("in.txt")), "the mounted folder's");
    return;
  }
  stdfs::copy(dir_ / "evil", dir_ / "work", stdfs::copy_options::recursive);
  GTEST_SKIP() << "this system let a mounted folder be renamed";
#else
  ASSERT_FALSE(renamed);
  stdfs::create_directory_symlink(dir_ / "evil", dir_ / "work");
  for (const auto& [name, bytes] : {std::pair{"in.txt", "the mounted folder's"}, {"sub/s.txt", "below the mounted folder"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(fs.read(name)), bytes);
    EXPECT_EQ(fs.stat(name)->size, std::string(bytes).size());
    kvpak::file_reader r = fs.open(name);
    char buffer[64];
    EXPECT_EQ(std::string(buffer, r.read(buffer, sizeof buffer)), bytes);
  }
  // The same when the new folder is a folder rather than a link.
  stdfs::remove(dir_ / "work");
  stdfs::rename(dir_ / "evil", dir_ / "work");
  EXPECT_EQ(text(fs.read("sub/s.txt")), "below the mounted folder");
#endif
}

#ifndef _WIN32
// A folder mount reaches every file of a tree deeper than a path may be long, and of more
// folders on the way down than it keeps open at once: at each of 300 levels the walk still has
// a folder to enter after the one it goes down into.
TEST_F(file_system_test, a_folder_mount_lists_a_tree_of_any_depth) {
  const int depth = 300;
  const std::string down = "a_folder_name_of_some_length";
  stdfs::create_directory(dir_ / "deep");
  int fd = ::open((dir_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const auto put = [](int at, const char* name, const std::string& bytes) {
    const int f = ::openat(at, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(f);
  };
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, down.c_str(), 0755), 0);
    ASSERT_EQ(::mkdirat(fd, "b", 0755), 0);
    const int b = ::openat(fd, "b", O_RDONLY | O_DIRECTORY);
    put(b, "f.txt", "b of " + std::to_string(level));
    ::close(b);
    put(fd, "z.txt", "z of " + std::to_string(level));
    const int next = ::openat(fd, down.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  put(fd, "bottom.txt", "the bottom");
  ::close(fd);

  kvpak::file_system fs;
  fs.mount(dir_ / "deep");
  std::string folder;
  for (int level = 0; level < depth; ++level) {
    SCOPED_TRACE(level);
    ASSERT_EQ(names(fs.list(folder)), (std::vector<std::string>{down + "/", "b/", "z.txt"}));
    ASSERT_TRUE(fs.exists(folder + "b/f.txt"));
    if (level % 60 == 0) {
      EXPECT_EQ(text(fs.read(folder + "b/f.txt")), "b of " + std::to_string(level));
      EXPECT_EQ(text(fs.read(folder + "z.txt")), "z of " + std::to_string(level));
    }
    folder += down + "/";
  }
  EXPECT_EQ(names(fs.list(folder)), (std::vector<std::string>{"bottom.txt"}));
  EXPECT_EQ(text(fs.read(folder + "bottom.txt")), "the bottom");
  EXPECT_GT(folder.size(), std::size_t{PATH_MAX});
}
#endif

TEST_F(file_system_test, a_split_set_mounts_as_one) {
  // Written as kvpak pack --split writes a set: the parts first, then the record of them.
  {
    kvpak::set_writer writer(dir_ / "set.dat");
    package(writer.pending_path(0).filename().string(), {{"one.txt", "first part"}, {"shared/a.txt", "a"}});
    package(writer.pending_path(1).filename().string(), {{"two.txt", "second part"}, {"shared/b.txt", "b"}});
    package(writer.pending_path(2).filename().string(), {{"three.txt", "third part"}});
    writer.commit(3);
  }
  package("set.004.dat", {{"stray.txt", "not in the set its record names"}});
  kvpak::file_system fs;
  const auto id = fs.mount_set(dir_ / "set.dat", "data");
  EXPECT_EQ(text(fs.read("data/one.txt")), "first part");
  EXPECT_EQ(text(fs.read("data/two.txt")), "second part");
  EXPECT_EQ(text(fs.read("data/three.txt")), "third part");
  EXPECT_FALSE(fs.exists("data/stray.txt"));
  EXPECT_EQ(names(fs.list("data/shared")), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(fs.stat("data/three.txt")->mount, id);
  EXPECT_TRUE(fs.unmount(id));
  EXPECT_TRUE(fs.list("").empty());
}

// Readers on several threads while another mounts and unmounts a patch over and over: every
// read and every listing shows the tree with the patch or without it, never a mix.
TEST_F(file_system_test, mounting_while_others_read_shows_the_tree_before_or_after) {
  const auto base_path = package("b.dat", {{"a.txt", "base"}, {"b.txt", "base"}, {"dir/x.txt", "x"}});
  const auto patch_path = package("p.dat", {{"a.txt", "patch"}, {"b.txt", "patch"}, {"dir/y.txt", "y"}});
  kvpak::file_system fs;
  fs.mount(base_path);
  const std::vector<std::string> without{"x.txt"}, with{"x.txt", "y.txt"};

  constexpr int readers = 4;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, seen_patch{0}, seen_base{0};
  test::start_line started(readers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&] {
      started.arrive_and_wait();
      while (!done.load()) {
        const std::string a = text(fs.read("a.txt"));
        const auto listing = names(fs.list("dir"));
        if (a != "base" && a != "patch") ++mixed;
        if (listing != without && listing != with) ++mixed;
        ++(a == "patch" ? seen_patch : seen_base);
        kvpak::file_reader r = fs.open("b.txt");
        char buffer[8];
        const std::string b(buffer, r.read(buffer, sizeof buffer));
        if (b != "base" && b != "patch") ++mixed;
      }
    });
  }
  started.arrive_and_wait();
  for (int round = 0; round < 200; ++round) {
    const auto id = fs.mount(patch_path);
    std::this_thread::yield();
    fs.unmount(id);
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(seen_base.load() + seen_patch.load(), 0);
}

}  // namespace
