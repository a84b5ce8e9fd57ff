// The listing of real folder trees: which files are named, under which names, in which order.
// Our POSIX listing reports names in a fixed order; Windows reports whatever its file system
// keeps, so there the names are compared without their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/win32.h"
#include "stg/bin_file.h"
#include "stg/open_mode.h"
#include "support/temp_dir.h"
#include "package/file_list.h"

namespace fs = std::filesystem;
namespace seam = platform::seam;

namespace {

class FileList : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    EXPECT_EQ(seam::open_handles(), 0) << "a search or handle was left open";
    seam::reset();
  }

  // Writes each file with its own relative name as its content.
  void files(std::initializer_list<const char*> rels) {
    for (const char* rel : rels) dir.write(rel, rel);
  }

  test::temp_dir dir;
};

std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

void expect_names(std::vector<std::u16string> got, std::vector<std::u16string> expected) {
#ifdef _WIN32
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
#endif
  EXPECT_EQ(got, expected);
  if (got != expected) {
    for (const auto& n : got) ADD_FAILURE() << "listed: " << narrow(n);
  }
}

// The content of the file that `root + name` opens, through the platform call the builders use.
std::string content(const file_list& list, const std::u16string& name) {
  tzn::stg::bin_file f((list.root + name).c_str(), tzn::stg::open_read);
  if (!f) return "<cannot open " + narrow(name) + ">";
  std::string bytes(static_cast<std::size_t>(f.size()), '\0');
  DWORD read = 0;
  platform::ReadFile(f.handle(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  bytes.resize(read);
  return bytes;
}

TEST_F(FileList, ListsFilesDepthFirstUnderBackslashNames) {
  files({"a.txt", "B.txt", "sub/c.txt", "sub/deep/b.txt", "z.txt"});
  dir.mkdir("sub/deep/empty");
  dir.mkdir("nothing/here");
  const file_list list(dir.u16());
  EXPECT_EQ(list.cursor, 0u);
  EXPECT_EQ(list.root, dir.u16() + u"\\");
  // A subfolder's names come where the subfolder was reported, before the rest of its parent.
  expect_names(list.names, {u"a.txt", u"B.txt", u"sub\\c.txt", u"sub\\deep\\b.txt", u"z.txt"});
  for (const auto& name : list.names) {
    std::string rel = narrow(name);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(content(list, name), rel);
  }
}

// Folders are listed on several threads; the names must come in the walk's order whatever the
// count. Each folder of this tree holds files and folders alternating in listing order, on
// levels of different depth, so a folder's names placed before its parent's earlier files, or
// after its later ones, or a folder listed twice, shows.
void make_wide_tree(const test::temp_dir& dir, const std::string& rel, const std::u16string& prefix, int depth,
                    std::vector<std::u16string>& names) {
  for (int i = 0; i < 7; ++i) {
    const std::string name{'e', static_cast<char>('0' + i)};
    const std::u16string name16(name.begin(), name.end());
    if (i % 2 == 1 && depth > (i == 5 ? 1 : 0)) {
      dir.mkdir(rel + name);
      make_wide_tree(dir, rel + name + "/", prefix + name16 + u"\\", depth - 1, names);
    } else {
      dir.write(rel + name, name);
      names.push_back(prefix + name16);
    }
  }
}

TEST_F(FileList, NamesComeInTheWalksOrderOnAnyNumberOfThreads) {
  std::vector<std::u16string> expected;
  make_wide_tree(dir, "", u"", 4, expected);
  ASSERT_GT(expected.size(), 300u);
  for (const unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const file_list list(dir.u16(), hidden_names::as_kvpack, threads);
    expect_names(list.names, expected);
    // Below a prefix, after names already listed.
    file_list appended(u"");
    appended.names = {u"before"};
    kvpak::detail::scan_folder(appended, dir.u16() + u"\\e1\\", u"e1\\", hidden_names::keep, threads);
    std::vector<std::u16string> below = {u"before"};
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(below),
                 [](const std::u16string& name) { return name.starts_with(u"e1\\"); });
    expect_names(appended.names, below);
  }
}

TEST_F(FileList, EveryFormOfTheRootGivesTheSameNames) {
  files({"x.txt", "sub/y.txt"});
  const std::u16string p = dir.u16();
  std::u16string slashes = p, backslashes = p;
  std::replace(slashes.begin(), slashes.end(), u'\\', u'/');
  std::replace(backslashes.begin(), backslashes.end(), u'/', u'\\');
  const struct {
    std::u16string given, root;
  } cases[] = {
      {p, p + u"\\"},
      {p + u"\\", p + u"\\"},
      {p + u"/", p + u"/"},
      {slashes, slashes + u"\\"},
      {backslashes, backslashes + u"\\"},
      {slashes + u"/", slashes + u"/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.given));
    const file_list list(c.given);
    EXPECT_EQ(list.root, c.root);
    expect_names(list.names, {u"sub\\y.txt", u"x.txt"});
    for (const auto& name : list.names) EXPECT_NE(content(list, name).find(".txt"), std::string::npos);
  }
}

TEST_F(FileList, EmptyMissingOrFileRootsListNothing) {
  dir.write("file.txt", "x");
  dir.mkdir("empty/a/b");
  dir.mkdir("empty/c");
  const std::u16string p = dir.u16();
  for (const std::u16string& root : {p + u"\\missing", p + u"/missing/", p + u"\\file.txt", p + u"\\empty"}) {
    SCOPED_TRACE(narrow(root));
    const file_list list(root);
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.cursor, 0u);
  }
  // An empty root names no folder; with a separator added it would name the file system's root.
  seam::reset();
  const file_list none(u"");
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.cursor, 0u);
  EXPECT_EQ(seam::calls(seam::call::find_first), 0u);
}

TEST_F(FileList, HiddenFilesAreSkippedHiddenFoldersWalkedReadOnlyFilesListed) {
#ifdef _WIN32
  GTEST_SKIP() << "names beginning with '.' are hidden only on POSIX";
#else
  // "!first.txt" sorts before every dot name, so none of them begins the listing of the root.
  files({"!first.txt", ".hidden.txt", ".hid/in.txt", ".hid/.inner.txt", ".hid/sub/.deep.txt", "ro.txt"});
  fs::permissions(dir / "ro.txt", fs::perms::owner_read);
  const file_list list(dir.u16());
  expect_names(list.names, {u"!first.txt", u".hid\\in.txt", u"ro.txt"});
#endif
}

TEST_F(FileList, LeadingRunOfDotNamesIsPassedOverLaterOnesAreNot) {
#ifdef _WIN32
  GTEST_SKIP() << "the order in which names are reported is our POSIX listing's";
#else
  files({
      "lead/.x/f.txt", "lead/y.txt",       // ".x" begins the listing: passed over
      "late/-a.txt", "late/.x/f.txt",      // "-a.txt" comes first, so ".x" is walked
      "dots/.a/f.txt", "dots/..x/g.txt",   // only dot names: nothing
      "dots/.b/c/h.txt",
  });
  const file_list list(dir.u16());
  expect_names(list.names, {u"late\\-a.txt", u"late\\.x\\f.txt", u"lead\\y.txt"});
#endif
}

TEST_F(FileList, HiddenNamesCanBeSkippedOrKeptWhateverTheirOrder) {
  // ".git" begins the listing of "lone" but not of "beside", where "-dash.txt" sorts first.
  files({"lone/.git/config", "lone/a.txt", "beside/-dash.txt", "beside/.git/config", "beside/.git/.keep",
         "beside/.env", "beside/b.txt"});
  const file_list skip(dir.u16(), hidden_names::skip);
  expect_names(skip.names, {u"beside\\-dash.txt", u"beside\\b.txt", u"lone\\a.txt"});
  const file_list keep(dir.u16(), hidden_names::keep);
  expect_names(keep.names, {u"beside\\-dash.txt", u"beside\\.env", u"beside\\.git\\.keep", u"beside\\.git\\config",
                            u"beside\\b.txt", u"lone\\.git\\config", u"lone\\a.txt"});
#ifndef _WIN32
  const file_list as_kvpack(dir.u16());
  expect_names(as_kvpack.names, {u"beside\\-dash.txt", u"beside\\.git\\config", u"beside\\b.txt", u"lone\\a.txt"});
#endif
}

TEST_F(FileList, DotEntriesReportedLateArePassedOver) {
  // Were ".." walked, the file beside the root would be listed; were "." walked, everything twice.
  files({"outside.txt", "root/a.txt", "root/sub/b.txt"});
  seam::dots_last(0);
  WIN32_FIND_DATAW data;
  HANDLE h = platform::FindFirstFileW(test::u16(dir / "root" / "*").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::u16string first = platform::found_name(data);
  EXPECT_TRUE(first != u"." && first != u"..") << "the seam did not hold the dot entries back";
  platform::FindClose(h);

  seam::dots_last(0, 2);  // the root and "sub"; a walk that climbed out would see the usual order
  const file_list list(test::u16(dir / "root"));
  expect_names(list.names, {u"a.txt", u"sub\\b.txt"});
}

TEST_F(FileList, LinksToFoldersAreWalkedAndCyclesEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
  // One tree per cycle, so that a walk which failed to end them would still end, at the
  // longest path the system takes, instead of branching without bound.
  const fs::path linked = dir / "linked", self = dir / "self", up = dir / "up";
  files({"linked/real/f.txt", "self/loop/f.txt", "up/a/b/g.txt"});
  fs::create_directory_symlink("real", linked / "link");
  fs::create_symlink("nowhere", linked / "dangling");
  fs::create_directory_symlink(".", self / "loop" / "again");
  fs::create_directory_symlink("../..", up / "a" / "b" / "top");

  const struct {
    fs::path root;
    std::vector<std::u16string> names;
  } cases[] = {
      // A link to a folder is walked like the folder; a broken link is a plain file.
      {linked, {u"dangling", u"link\\f.txt", u"real\\f.txt"}},
      // A link to the folder itself, and a link back to the root, are not entered.
      {self, {u"loop\\f.txt"}},
      {up, {u"a\\b\\g.txt"}},
  };
  for (const unsigned threads : {1u, 4u})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.root.filename().string() + ", threads " + std::to_string(threads));
      const file_list list(test::u16(c.root), hidden_names::as_kvpack, threads);
      expect_names(list.names, c.names);
    }
#endif
}

TEST_F(FileList, NamesThatAreNotUtf8OpenTheFilesTheyCameFrom) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16 already";
#else
  const std::map<std::u16string, std::string> expected = {
      {u"bad\xDCFFname", "one"},
      {u"ok-\u00E9.txt", "two"},
      {u"\xDCC3(\\\xDCE9t\xDCE9.txt", "three"},
  };
  dir.write("bad\xFFname", "one");
  dir.write("ok-\xC3\xA9.txt", "two");
  dir.write("\xC3(/\xE9t\xE9.txt", "three");
  const file_list list(dir.u16());
  expect_names(list.names,
               {u"bad\xDCFFname", u"ok-\u00E9.txt", u"\xDCC3(\\\xDCE9t\xDCE9.txt"});
  for (const auto& name : list.names) {
    const auto it = expected.find(name);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(content(list, name), it->second);
  }
#endif
}

TEST_F(FileList, ScanFolderAppendsUnderTheGivenPrefix) {
  files({"in/x.txt", "in/deeper/y.txt"});
  file_list list(u"");
  kvpak::detail::scan_folder(list, test::u16(dir / "in") + u"\\", u"pre\\");
  expect_names(list.names, {u"pre\\deeper\\y.txt", u"pre\\x.txt"});
}

}  // namespace
