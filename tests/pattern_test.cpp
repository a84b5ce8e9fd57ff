// Patterns over entry names (cli/pattern.h): each rule, folders, case, malformed patterns, and
// the order of --include and --exclude.
#include "cli/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

cli::name_pattern pattern(std::u16string_view text) {
  std::string error;
  auto p = cli::name_pattern::parse(text, error);
  EXPECT_TRUE(p) << error;
  return p ? *p : *cli::name_pattern::parse(u"unused", error);
}

struct match_case {
  std::u16string pattern, name;
  bool matches;
};

TEST(NamePattern, MatchesAsTheTableSays) {
  const match_case cases[] = {
      // Literal names: the entry itself or a folder above it, nothing else.
      {u"a.txt", u"a.txt", true},
      {u"a.txt", u"a.txt2", false},
      {u"a.txt", u"xa.txt", false},
      {u"docs", u"docs\\notes.md", true},
      {u"docs", u"docs\\deep\\er.bin", true},
      {u"docs", u"docsx\\notes.md", false},
      {u"docs/deep", u"docs\\deep\\er.bin", true},
      {u"docs\\deep", u"docs/deep/er.bin", true},
      {u"/docs", u"docs\\a", true},
      {u"deep", u"docs\\deep\\er.bin", false},  // anchored at the top
      // A pattern ending in '/' takes folders only.
      {u"build/", u"build\\x.o", true},
      {u"build/", u"build", false},
      // * stays within one folder level.
      {u"*.txt", u"a.txt", true},
      {u"*.txt", u".txt", true},
      {u"docs/*.md", u"docs\\notes.md", true},
      {u"docs/*.md", u"docs\\deep\\notes.md", false},
      {u"*", u"anything\\below\\it", true},
      {u"a*b*c", u"aXXbYYc", true},
      {u"a*b*c", u"aXXbYY", false},
      {u"*a*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // Wildcards without '/' take the last component at any depth; a '/' anchors at the top.
      {u"*.txt", u"docs\\a.txt", true},
      {u"*.psd", u"art\\deep\\b.PSD", true},
      {u"*.psd", u"art\\b.psdx", false},
      {u"/*.psd", u"b.psd", true},
      {u"/*.psd", u"art\\b.psd", false},
      {u"\\*.psd", u"art\\b.psd", false},
      {u"art/*.psd", u"x\\art\\b.psd", false},
      {u"b?.txt", u"docs\\b1.txt", true},
      {u"[ab].txt", u"docs\\b.txt", true},
      {u"b.txt", u"docs\\b.txt", false},  // no wildcards: the top entry or folder only
      {u"tmp*/", u"a\\tmp1\\x", true},  // a '/' at the end alone does not anchor
      {u"tmp*/", u"a\\tmp1", false},
      {u"*.d", u"x\\y.d\\z", true},  // a folder found at any depth takes what is below it
      {u"x*", u"ax\\b", false},
      // ? is one character, never a separator; a surrogate pair is one character.
      {u"?.txt", u"a.txt", true},
      {u"?.txt", u"ab.txt", false},
      {u"a?b", u"a\\b", false},
      {u"?.png", u"\U0001F600.png", true},
      // ** crosses folders; **/ may also stand for no folder at all.
      {u"**/*.png", u"a.png", true},
      {u"**/*.png", u"img\\ui\\a.png", true},
      {u"**/*.png", u"img\\ui\\a.pngx", false},
      {u"img/**/a.png", u"img\\a.png", true},
      {u"img/**/a.png", u"img\\x\\y\\a.png", true},
      {u"img/**/a.png", u"imgx\\a.png", false},
      {u"img/**/a.png", u"img\\xa.png", false},  // "**/" ends at a folder boundary only
      {u"img/**", u"img\\x\\y", true},
      {u"**", u"x\\y\\z", true},
      {u"a**z", u"a\\b\\z", true},
      {u"**.txt", u"a\\b.txt", true},
      // Classes: members, ranges, negation, ']' first, never a separator.
      {u"[abc].txt", u"b.txt", true},
      {u"[abc].txt", u"d.txt", false},
      {u"file[0-9]", u"file7", true},
      {u"file[0-9]", u"filex", false},
      {u"file[!0-9]", u"filex", true},
      {u"file[!0-9]", u"file7", false},
      {u"[]]", u"]", true},
      {u"[!]]", u"]", false},
      {u"[*]", u"*", true},
      {u"[*]", u"x", false},
      {u"a[/]b", u"a/b", false},
      {u"a[!x]b", u"a/b", false},
      // ASCII case is ignored, in literals and classes alike; other letters keep theirs.
      {u"README.MD", u"readme.md", true},
      {u"**/*.PNG", u"Img\\A.png", true},
      {u"[A-C]", u"b", true},
      {u"[a-c]", u"B", true},
      {u"[!a-c]", u"B", false},
      {u"\u00c9t\u00e9", u"\u00e9t\u00e9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern(c.pattern).matches(c.name), c.matches)
        << std::string(c.pattern.begin(), c.pattern.end()) << " on " << std::string(c.name.begin(), c.name.end());
  }
}

TEST(NamePattern, MalformedPatternsAreRefusedWithAReason) {
  for (const std::u16string text : {u"", u"/", u"[abc", u"a[", u"[z-a]", u"[!"}) {
    std::string error;
    EXPECT_FALSE(cli::name_pattern::parse(text, error)) << std::string(text.begin(), text.end());
    EXPECT_FALSE(error.empty());
  }
}

TEST(NamePattern, KnowsWhetherItHasWildcards) {
  EXPECT_FALSE(pattern(u"docs/notes.md").has_wildcards());
  for (const std::u16string text : {u"*.md", u"a?", u"[ab]", u"**/x"}) EXPECT_TRUE(pattern(text).has_wildcards());
}

TEST(NameSelection, TheLastMatchingRuleDecides) {
  cli::name_selection s;
  EXPECT_TRUE(s.takes(u"anything"));
  s.add(false, pattern(u"build"));
  s.add(true, pattern(u"build/keep.txt"));
  s.add(false, pattern(u"**/*.TMP"));
  EXPECT_FALSE(s.takes(u"build\\x.o"));
  EXPECT_TRUE(s.takes(u"build\\keep.txt"));
  EXPECT_FALSE(s.takes(u"src\\a.tmp"));
  EXPECT_TRUE(s.takes(u"src\\a.cpp"));

  // The same patterns in the other order: the exclusion of build comes last and wins.
  cli::name_selection reversed;
  reversed.add(false, pattern(u"**/*.TMP"));
  reversed.add(true, pattern(u"build/keep.txt"));
  reversed.add(false, pattern(u"build"));
  EXPECT_FALSE(reversed.takes(u"build\\keep.txt"));
}

TEST(NameSelection, AnIncludeFirstTakesOnlyWhatIsIncluded) {
  cli::name_selection s;
  s.add(true, pattern(u"**/*.png"));
  s.add(false, pattern(u"raw"));
  EXPECT_TRUE(s.takes(u"ui\\a.png"));
  EXPECT_FALSE(s.takes(u"ui\\a.txt"));
  EXPECT_FALSE(s.takes(u"raw\\b.png"));
}

}  // namespace
