// Patch packages: kvpak pack NEW --changes-from OLD packs only what OLD lacks, and a file system
// over OLD and the patch reads NEW; kvpak diff says how large such a patch is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <kvpak/changes.h>
#include <kvpak/file_system.h>
#include <kvpak/package.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kvpak_program = KVPAK_CLI_PATH;

test::captured kvpak(const std::vector<std::string>& args) { return test::run_captured(kvpak_program, args); }

using tree = std::map<std::string, std::string>;  // name with '/' -> bytes

void make_tree(const test::temp_dir& dir, const fs::path& rel, const tree& files) {
  dir.mkdir(rel);
  for (const auto& [name, bytes] : files) dir.write(rel / name, bytes);
}

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct patch_case {
  const char* what;
  tree old_files, new_files;
  std::set<std::string> patched;  // names the patch holds
  std::set<std::string> removed;  // names reported
};

const std::vector<patch_case> patch_cases = {
    {"a file's bytes changed", {{"a.txt", "one"}, {"b/c.txt", "same"}}, {{"a.txt", "two"}, {"b/c.txt", "same"}},
     {"a.txt"}, {}},
    {"a file added", {{"a.txt", "a"}}, {{"a.txt", "a"}, {"new/n.txt", "n"}}, {"new/n.txt"}, {}},
    {"a file removed", {{"a.txt", "a"}, {"gone/g.txt", "g"}}, {{"a.txt", "a"}}, {}, {"gone/g.txt"}},
    {"a name's case alone changed", {{"Docs/Read.TXT", "r"}}, {{"docs/READ.txt", "r"}}, {}, {}},
    {"a name's case and bytes changed", {{"Read.TXT", "r"}}, {{"read.txt", "r2"}}, {"read.txt"}, {}},
    {"a file emptied", {{"e.txt", "full"}, {"k.txt", "k"}}, {{"e.txt", ""}, {"k.txt", "k"}}, {"e.txt"}, {}},
    {"an empty file filled", {{"e.txt", ""}}, {{"e.txt", "now full"}}, {"e.txt"}, {}},
    {"a file became a folder", {{"x", "file"}, {"k.txt", "k"}}, {{"x/y.txt", "y"}, {"k.txt", "k"}}, {"x/y.txt"},
     {"x"}},
    {"nothing changed", {{"a.txt", "a"}, {"b.txt", std::string(100000, 'b')}},
     {{"a.txt", "a"}, {"b.txt", std::string(100000, 'b')}}, {}, {}},
    {"a large file changed at its end", {{"big", std::string(3 << 20, 'z')}},
     {{"big", std::string(3 << 20, 'z') + "!"}}, {"big"}, {}},
};

TEST(KvpakPatch, OldAndThePatchReadAsNewWhateverOldsFormat) {
  for (const char* old_format : {"pak0", "pak1", "pak2"}) {
    for (const patch_case& c : patch_cases) {
      SCOPED_TRACE(std::string(old_format) + ": " + c.what);
      test::temp_dir dir;
      make_tree(dir, "old", c.old_files);
      make_tree(dir, "new", c.new_files);
      const std::string old_dat = test::arg(dir / "old.dat"), patch_dat = test::arg(dir / "patch.dat");
      ASSERT_EQ(kvpak({"pack", test::arg(dir / "old"), "-o", old_dat, "--format", old_format, "-q"}).status, 0);
      const test::captured r =
          kvpak({"pack", test::arg(dir / "new"), "--changes-from", old_dat, "-o", patch_dat, "--json"});
      ASSERT_EQ(r.status, 0) << r.err;

      // The patch holds what changed and nothing else; an empty one is still a package.
      const kvpak::package patch = kvpak::package::open(dir / "patch.dat");
      std::set<std::string> patched;
      for (const kvpak::entry& e : patch.entries()) patched.insert(e.name);
      EXPECT_EQ(patched, c.patched);

      // Removed names, as stored ('\\' between folders): in the JSON, and one a line on stderr.
      const nlohmann::json report = nlohmann::json::parse(r.out);
      std::set<std::string> removed, expected;
      for (const auto& name : report.at("removed")) removed.insert(name.get<std::string>());
      for (std::string name : c.removed) {
        // People read names with the system's separator; the JSON keeps them as stored.
#ifndef _WIN32
        EXPECT_NE(r.err.find("removed since " + old_dat + ": " + name), std::string::npos) << r.err;
#endif
        std::replace(name.begin(), name.end(), '/', '\\');
#ifdef _WIN32
        EXPECT_NE(r.err.find("removed since " + old_dat + ": " + name), std::string::npos) << r.err;
#endif
        expected.insert(name);
      }
      EXPECT_EQ(removed, expected);

      kvpak::file_system layered;
      layered.mount(dir / "old.dat");
      layered.mount(dir / "patch.dat");
      for (const auto& [name, bytes] : c.new_files) EXPECT_EQ(text_of(layered.read(name)), bytes) << name;
    }
  }
}

#ifndef _WIN32  // a Windows folder cannot hold two names equal ignoring case
// The library's rule on names: of names equal ignoring case only the first, the one a build
// keeps, counts; a file that cannot be read is left to the build, which reports it.
TEST(KvpakPatch, ChangesFollowTheNamesReadersFindAndTheFilesABuildKeeps) {
  test::temp_dir dir;
  make_tree(dir, "old", {{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_EQ(kvpak({"pack", test::arg(dir / "old"), "-o", test::arg(dir / "old.dat"), "-q"}).status, 0);
  const kvpak::package base = kvpak::package::open(dir / "old.dat");
  make_tree(dir, "new", {{"a.txt", "a"}, {"A.TXT", "other"}, {"c.txt", "c"}, {"C.TXT", "c2"}});
  // As the listing gives them: the first of equal names is the one a build keeps.
  const std::vector<std::u16string> names = {u"a.txt", u"A.TXT", u"c.txt", u"C.TXT", u"missing.txt"};
  const kvpak::changes found = kvpak::changes_against(base, dir / "new", names, 2);
  // a.txt is unchanged, and A.TXT, which no build would pack beside it, does not stand in for
  // it; both c's are new (a build packs the first); a file that cannot be read goes to the build.
  EXPECT_EQ(found.changed, (std::vector<std::size_t>{2, 3, 4}));
  ASSERT_EQ(found.removed.size(), 1u);
  EXPECT_EQ(base.entries()[found.removed[0]].name, "b.txt");
}

#endif

TEST(KvpakPatch, AnOldPackageThatCannotBeReadIsAnError) {
  test::temp_dir dir;
  make_tree(dir, "new", {{"a.txt", "a"}});
  dir.write("not.dat", "not a package at all, and longer than a magic field");
  for (const char* old : {"missing.dat", "not.dat"}) {
    SCOPED_TRACE(old);
    const test::captured r =
        kvpak({"pack", test::arg(dir / "new"), "--changes-from", test::arg(dir / old), "-o", test::arg(dir / "p.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(old), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "p.dat"));
  }
}

// A patch is out of date when any file it was compared with changes, or the old package does.
TEST(KvpakPatch, ItsDepfileNamesEveryFileComparedAndTheOldPackage) {
  test::temp_dir dir;
  make_tree(dir, "old", {{"same.txt", "s"}});
  make_tree(dir, "new", {{"same.txt", "s"}, {"new.txt", "n"}});
  ASSERT_EQ(kvpak({"pack", test::arg(dir / "old"), "-o", test::arg(dir / "old.dat"), "-q"}).status, 0);
  ASSERT_EQ(kvpak({"pack", test::arg(dir / "new"), "--changes-from", test::arg(dir / "old.dat"), "-o",
                   test::arg(dir / "patch.dat"), "--depfile", test::arg(dir / "patch.d"), "-q"})
                .status,
            0);
  const std::string depfile = test::read_file(dir / "patch.d");
  for (const char* input : {"same.txt", "new.txt", "old.dat"})
    EXPECT_NE(depfile.find(std::string(input) + ":\n"), std::string::npos) << input << " in\n" << depfile;
}

TEST(KvpakPatch, DiffSaysHowLargeThePatchIs) {
  test::temp_dir dir;
  make_tree(dir, "old", {{"a.txt", "a"}, {"same.txt", std::string(5000, 's')}, {"gone.txt", "g"}});
  make_tree(dir, "new", {{"a.txt", "changed"}, {"same.txt", std::string(5000, 's')}, {"n/new.txt", "n"}});
  for (const char* format : {"pak0", "pak2"}) {
    SCOPED_TRACE(format);
    const std::string old_dat = test::arg(dir / "old.dat"), new_dat = test::arg(dir / "new.dat"),
                      patch_dat = test::arg(dir / "patch.dat");
    ASSERT_EQ(kvpak({"pack", test::arg(dir / "old"), "-o", old_dat, "--format", format, "-q"}).status, 0);
    ASSERT_EQ(kvpak({"pack", test::arg(dir / "new"), "-o", new_dat, "--format", format, "-q"}).status, 0);
    ASSERT_EQ(kvpak({"pack", test::arg(dir / "new"), "--changes-from", old_dat, "-o", patch_dat, "--format", format,
                     "-q"})
                  .status,
              0);
    const std::string size = std::to_string(fs::file_size(dir / "patch.dat"));
    const test::captured lines = kvpak({"diff", old_dat, new_dat});
    EXPECT_EQ(lines.status, 1);
    std::string patch_line;
    for (std::size_t at = 0, end; at < lines.out.size(); at = end + 1) {
      end = lines.out.find('\n', at);
      if (const std::string line = lines.out.substr(at, end - at); line.find("patch") != std::string::npos)
        patch_line = line;
    }
    EXPECT_NE(patch_line.find(size + " bytes"), std::string::npos) << lines.out << "patch.dat: " << size;
    const test::captured json = kvpak({"diff", old_dat, new_dat, "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out).at("patch_bytes").get<std::uint64_t>(), fs::file_size(dir / "patch.dat"));
  }
}

}  // namespace
