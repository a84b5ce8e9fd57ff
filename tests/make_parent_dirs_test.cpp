// make_parent_dirs on real folders: what it creates, what it leaves alone, when it gives up.
#include "tool/make_parent_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace seam = platform::seam;

namespace {

// Runs the test inside a folder of its own, so relative paths land in it.
class current_folder {
 public:
  explicit current_folder(const fs::path& to) : before_(fs::current_path()) { fs::current_path(to); }
  ~current_folder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

class MakeParentDirs : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { seam::reset(); }

  std::uint64_t created() const { return seam::calls(seam::call::create_directory); }

  test::temp_dir dir;
};

// Every entry below `root`, as relative generic paths, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MakeParentDirs, CreatesEachMissingFolderOnTheWay) {
  const current_folder here(dir.path());
  const struct {
    std::u16string path;
    std::vector<std::string> tree;
  } cases[] = {
      {u"a/b/pack.bin", {"a/", "a/b/"}},
      {u"c\\d\\pack.bin", {"c/", "c/d/"}},
      {u"e/f\\g/pack.bin", {"e/", "e/f/", "e/f/g/"}},
      {u"h//i/pack.bin", {"h/", "h/i/"}},
      {u"j/k/", {"j/", "j/k/"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    seam::reset();
    EXPECT_TRUE(make_parent_dirs(c.path.c_str()));
    EXPECT_EQ(created(), c.tree.size()) << "one creation per missing folder";
    expected.insert(expected.end(), c.tree.begin(), c.tree.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(dir.path()), expected) << "the folders, and no file";

    seam::reset();
    EXPECT_TRUE(make_parent_dirs(c.path.c_str())) << "folders that exist are accepted";
    EXPECT_EQ(created(), 0u);
  }
}

TEST_F(MakeParentDirs, KeepsTheLeadingSeparatorOfARootedPath) {
  // Run from another folder: a path that lost its leading separator would land there.
  test::temp_dir elsewhere;
  const current_folder here(elsewhere.path());
  std::u16string rooted = dir.u16();
#ifdef _WIN32
  // Without its drive the path is rooted on the current folder's drive, the same one.
  if (rooted.size() > 1 && rooted[1] == u':') rooted.erase(0, 2);
#endif
  std::u16string backslashed = rooted;
  std::replace(backslashed.begin(), backslashed.end(), u'/', u'\\');
  ASSERT_TRUE(rooted[0] == u'/' || rooted[0] == u'\\');

  EXPECT_TRUE(make_parent_dirs((rooted + u"/a/b/pack.bin").c_str()));
  EXPECT_TRUE(make_parent_dirs((backslashed + u"\\c\\d\\pack.bin").c_str()));
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a/", "a/b/", "c/", "c/d/"}));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(created(), 4u);
}

TEST_F(MakeParentDirs, FileInTheWayGivesFalseAndNothingDeeperIsTried) {
  dir.write("a", "a file");
  dir.mkdir("x");
  dir.write("x/f", "another");
  const std::u16string root = dir.u16();
  for (const std::u16string& path : {root + u"/a/b/c/pack.bin", root + u"\\x\\f\\g\\pack.bin"}) {
    seam::reset();
    EXPECT_FALSE(make_parent_dirs(path.c_str()));
    EXPECT_EQ(created(), 1u) << "only the folder the file stands in for was attempted";
  }
  EXPECT_EQ(test::read_file(dir / "a"), "a file");
  EXPECT_EQ(test::read_file(dir / "x" / "f"), "another");
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a", "x/", "x/f"}));
}

TEST_F(MakeParentDirs, BareFileNameNeverTouchesTheFileSystem) {
  const current_folder here(dir.path());
  for (const char16_t* path : {u"pack.bin", u""}) {
    seam::reset();
    EXPECT_TRUE(make_parent_dirs(path));
    for (int c = 0; c < static_cast<int>(seam::call::count_); ++c)
      EXPECT_EQ(seam::calls(static_cast<seam::call>(c)), 0u) << "call kind " << c;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(MakeParentDirs, OnlySeparatorAtTheStartGivesFalse) {
  // The folder part is empty: no folder of that name can exist or be made.
  const current_folder here(dir.path());
  for (const char16_t* path : {u"/pack.bin", u"\\pack.bin"}) {
    EXPECT_FALSE(make_parent_dirs(path));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
