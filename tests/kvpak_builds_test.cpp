// kvpak in builds: the depfiles kvpak pack writes, read back by the build tools themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kvpak_program = KVPAK_CLI_PATH;

test::captured kvpak(const std::vector<std::string>& args) { return test::run_captured(kvpak_program, args); }

#ifndef _WIN32
const fs::path ninja_program = NINJA_PATH;
const fs::path make_program = MAKE_PATH;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A shell word for `text`.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The tree of the depfile tests: names holding every character a depfile escapes, a folder
// left empty, and one whose only file is excluded (its folder still counts: a file added
// there could be packed).
struct awkward_tree {
  test::temp_dir dir;
  std::string pack_command;  // run in dir: packs src into out.dat and writes out.dat.d
  std::set<std::string> inputs;

  awkward_tree() {
    for (const char* name : {"a b.txt", "d$e.txt", "h#i.txt", "c:d.txt", "$$ #: x", "sub dir/x\\ y",
                             "art/skip.psd"})
      dir.write(fs::path("src") / name, name);
    dir.mkdir("src/empty");
    inputs = {"src",           "src/art",         "src/empty",   "src/sub dir", "src/a b.txt",
              "src/d$e.txt",   "src/h#i.txt",     "src/c:d.txt", "src/$$ #: x", "src/sub dir/x\\ y"};
    pack_command =
        quoted(test::arg(kvpak_program)) + " pack src -o out.dat --depfile out.dat.d -q --exclude '**/*.psd'";
  }
};

// What `ninja -t deps` recorded for out.dat.
std::set<std::string> ninja_deps(const fs::path& dir) {
  const test::captured r = test::run_captured(ninja_program, {"-C", test::arg(dir), "-t", "deps", "out.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> deps;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("    ")) deps.insert(line.substr(4));
  return deps;
}

bool ninja_has_work(const fs::path& dir) {
  const test::captured r = test::run_captured(ninja_program, {"-C", test::arg(dir), "-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.find("no work to do") == std::string::npos;
}

TEST(KvpakDepfile, NinjaReadsBackEveryPackedFileAndListedFolder) {
  awkward_tree t;
  write_text(t.dir / "build.ninja", "rule pack\n  command = " + t.pack_command +
                                        "\n  depfile = $out.d\n  deps = gcc\nbuild out.dat: pack\n");
  const test::captured first = test::run_captured(ninja_program, {"-C", test::arg(t.dir.path())});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(ninja_deps(t.dir.path()), t.inputs);
  EXPECT_FALSE(ninja_has_work(t.dir.path()));
  // Each input, once newer than the package, makes it out of date.
  const auto now = fs::file_time_type::clock::now();
  for (const std::string& input : t.inputs) {
    SCOPED_TRACE(input);
    fs::last_write_time(t.dir / input, now + std::chrono::hours(1));
    EXPECT_TRUE(ninja_has_work(t.dir.path()));
    fs::last_write_time(t.dir / input, now - std::chrono::hours(1));
    EXPECT_FALSE(ninja_has_work(t.dir.path()));
  }
}

// A set's depfile names the package given with -o, the one output the build can declare (the
// number of parts is known only once they are packed): Ninja, reading a depfile without its
// deps log, refuses one that names outputs the build did not declare.
TEST(KvpakDepfile, ASplitSetNamesThePackageTheBuildDeclares) {
  test::temp_dir dir;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) dir.write(fs::path("src") / name, std::string(3000, name[0]));
  write_text(dir / "build.ninja", "rule pack\n  command = " + quoted(test::arg(kvpak_program)) +
                                      " pack src -o out.dat --split 4K --format pak0 --depfile out.dat.d -q"
                                      "\n  depfile = out.dat.d\nbuild out.dat: pack\n");
  const test::captured first = test::run_captured(ninja_program, {"-C", test::arg(dir.path())});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(dir / "out.002.dat"));
  EXPECT_FALSE(ninja_has_work(dir.path()));
  fs::last_write_time(dir / "src/b.bin", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(ninja_has_work(dir.path()));
}

// make -q: 0 when out.dat is up to date, 1 when it would be made, 2 on an error.
int make_question(const fs::path& dir) {
  return test::run_captured(make_program, {"-C", test::arg(dir), "-q", "out.dat"}).status;
}

TEST(KvpakDepfile, MakeReadsEveryPathBackAndTakesARemovedFileForAChange) {
  awkward_tree t;
  write_text(t.dir / "Makefile", "out.dat:\n\t" + t.pack_command + "\n-include out.dat.d\n");
  const test::captured first = test::run_captured(make_program, {"-C", test::arg(t.dir.path())});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(t.dir / "out.dat", now);
  for (const std::string& input : t.inputs) fs::last_write_time(t.dir / input, now - std::chrono::hours(1));
  ASSERT_EQ(make_question(t.dir.path()), 0);
  for (const std::string& input : t.inputs) {
    SCOPED_TRACE(input);
    fs::last_write_time(t.dir / input, now + std::chrono::hours(1));
    EXPECT_EQ(make_question(t.dir.path()), 1);
    fs::last_write_time(t.dir / input, now - std::chrono::hours(1));
    EXPECT_EQ(make_question(t.dir.path()), 0);
  }
  // A file gone is a change, not an error: its empty rule stands in for it.
  fs::remove(t.dir / "src/h#i.txt");
  fs::last_write_time(t.dir / "src", now - std::chrono::hours(1));
  EXPECT_EQ(make_question(t.dir.path()), 1);
  ASSERT_EQ(test::run_captured(make_program, {"-C", test::arg(t.dir.path())}).status, 0);
  EXPECT_EQ(make_question(t.dir.path()), 0);
}
#endif

TEST(KvpakDepfile, WrittenOnlyWithThePackage) {
  test::temp_dir dir;
  dir.write("src/a.txt", "a");
  const std::string src = test::arg(dir / "src"), out = test::arg(dir / "out.dat"), dep = test::arg(dir / "out.d");
  // Nothing packed, nothing said to depend on it.
  EXPECT_EQ(kvpak({"pack", src, "-o", out, "--depfile", dep, "--dry-run"}).status, 0);
  EXPECT_FALSE(fs::exists(dir / "out.d"));
  const test::captured to_stdout = kvpak({"pack", src, "-o", "-", "--depfile", dep});
  EXPECT_EQ(to_stdout.status, 2);
  EXPECT_NE(to_stdout.err.find("--depfile"), std::string::npos) << to_stdout.err;
  EXPECT_FALSE(fs::exists(dir / "out.d"));
  // A package that cannot be put in place (a folder stands there) leaves no depfile either.
  dir.mkdir("out.dat");
  EXPECT_EQ(kvpak({"pack", src, "-o", out, "--depfile", dep}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "out.d"));
  fs::remove(dir / "out.dat");
  const test::captured made = kvpak({"pack", src, "-o", out, "--depfile", dep, "-q"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string text = test::read_file(dir / "out.d");
  EXPECT_NE(text.find("a.txt"), std::string::npos) << text;
  // Only the depfile is there beside the package: no temporary file is left.
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(dir.path())) files += item.is_regular_file();
  EXPECT_EQ(files, 2u);
}

#ifndef _WIN32
TEST(KvpakDepfile, APathNoDepfileCanNameFailsBeforeAnythingIsWritten) {
  for (const char* name : {"new\nline", "tab\there", "ends in\\", "x\\#y", "x\\:y", "x\\$y"}) {
    SCOPED_TRACE(name);
    test::temp_dir dir;
    dir.write(fs::path("src") / name, "x");
    const test::captured r = kvpak({"pack", test::arg(dir / "src"), "-o", test::arg(dir / "out.dat"), "--depfile",
                                    test::arg(dir / "out.d")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be named in a depfile"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.dat"));
    EXPECT_FALSE(fs::exists(dir / "out.d"));
  }
}
#endif

}  // namespace
