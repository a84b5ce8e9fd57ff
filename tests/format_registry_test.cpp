// The format registry: magics, find_factory, and what build does before the
// per-format work.
#include <gtest/gtest.h>

#include <string>

#include "package/format_magic.h"
#include "package/pak_factory.h"
#include "support/byte_archive.h"
#include "support/package_reader.h"
#include "support/temp_dir.h"
#include "package/file_list.h"

namespace {

// Keeps all 32 bytes, zeros included, so a comparison also covers the padding and not just the
// text.
std::string bytes_of(const format_magic& m) { return std::string(m.bytes.begin(), m.bytes.end()); }

// Sets the bytes directly instead of going through the text constructor, so a test can put
// non-zero bytes behind the terminating zero. The string must hold at least 32 bytes, since the
// copy doesn't check its length.
format_magic magic_of_bytes(const std::string& b) {
  format_magic m;
  std::copy_n(b.begin(), 32, m.bytes.begin());
  return m;
}

TEST(FormatMagic, IsTheTextFollowedByZeros) {
  EXPECT_EQ(bytes_of(format_magic("kv pak2")), test::magic_field("kv pak2"));
  EXPECT_EQ(bytes_of(format_magic("")), std::string(32, '\0'));
  // At most 31 characters are kept, so the last byte is always zero.
  const std::string forty(40, 'q');
  EXPECT_EQ(bytes_of(format_magic(forty.c_str())), std::string(31, 'q') + '\0');
  EXPECT_EQ(bytes_of(format_magic(std::string(31, 'r').c_str())), std::string(31, 'r') + '\0');
  // The three lengths straddle the limit: 40 characters lose 9, 31 fit exactly with one zero
  // behind them, and 30 leave two zeros.
  EXPECT_EQ(bytes_of(format_magic(std::string(30, 's').c_str())), std::string(30, 's') + std::string(2, '\0'));
}

TEST(FormatMagic, GlobalMagics) {
  EXPECT_EQ(bytes_of(pak0_magic), test::magic_field("kv pak0"));
  EXPECT_EQ(bytes_of(pak1_magic), test::magic_field("kv pak1"));
  EXPECT_EQ(bytes_of(pak2_magic), test::magic_field("kv pak2"));
}

TEST(FindFactory, TheThreeFormats) {
  pak_factory* const found[] = {find_factory(format_magic("kv pak0")), find_factory(format_magic("kv pak1")),
                                find_factory(format_magic("kv pak2"))};
  const char* const texts[] = {"kv pak0", "kv pak1", "kv pak2"};
  for (int i = 0; i < 3; ++i) {
    // Stops the test on null, because the next lines call through the pointer.
    ASSERT_NE(found[i], nullptr) << texts[i];
    EXPECT_EQ(bytes_of(found[i]->magic()), test::magic_field(texts[i]));
    // The factory found from its own magic is the same object every time.
    EXPECT_EQ(find_factory(found[i]->magic()), found[i]);
  }
  EXPECT_NE(found[0], found[1]);
  EXPECT_NE(found[1], found[2]);
  EXPECT_NE(found[0], found[2]);
}

TEST(FindFactory, MagicsThatNameNoFormat) {
  // Near misses in case, last digit, length, leading space and inner space: only an exact match
  // may find a factory.
  const char* const texts[] = {"KV PAK2", "kv PAK2", "Kv pak0", "kv pak3", "kv pak", "kv pak22", " kv pak1",
                               "kvpak2", "", "pak2"};
  for (const char* t : texts) EXPECT_EQ(find_factory(format_magic(t)), nullptr) << '"' << t << '"';
  EXPECT_EQ(find_factory(magic_of_bytes(std::string(32, '\0'))), nullptr);
  // Any non-zero byte among the 25 behind the text makes another magic.
  for (std::size_t at = 7; at < 32; ++at) {
    // A fresh copy each round keeps the change to one byte. The text fills bytes 0 to 6, so the
    // loop covers 7 to 31.
    std::string b = test::magic_field("kv pak1");
    b[at] = ' ';
    EXPECT_EQ(find_factory(magic_of_bytes(b)), nullptr) << "byte " << at;
    b[at] = '\xFF';
    EXPECT_EQ(find_factory(magic_of_bytes(b)), nullptr) << "byte " << at;
  }
}

TEST(FactoryBuild, RefusesALoadingArchiveWithoutTouchingIt) {
  test::temp_dir dir;
  dir.write("a.txt", "abc");
  dir.write("b.txt", "def");
  for (const char* text : {"kv pak0", "kv pak1", "kv pak2"}) {
    SCOPED_TRACE(text);
    file_list list(dir.u16());
    ASSERT_EQ(list.names.size(), 2u);
    // Starting from a non-zero position makes a reset to 0 visible as well as an advance.
    list.cursor = 1;
    // Gives the reader plenty to deliver, so a count of zero transfers can't come from an empty
    // source.
    const std::string bytes(1000, '\0');
    test::byte_reader in(bytes);
    EXPECT_FALSE(find_factory(format_magic(text))->build(list, in, 0));
    EXPECT_EQ(in.transfers, 0u);
    EXPECT_EQ(list.cursor, 1u);
  }
}

TEST(FactoryBuild, WritesTheMagicAndAnEmptyIndex) {
  test::temp_dir dir;
  for (const char* text : {"kv pak0", "kv pak1", "kv pak2"}) {
    SCOPED_TRACE(text);
    file_list list(dir.u16());
    test::byte_writer out;
    EXPECT_TRUE(find_factory(format_magic(text))->build(list, out, 0));
    // The folder has no files, so the whole output is 32 bytes of magic and a four-byte zero
    // count, 36 in all.
    EXPECT_EQ(out.bytes, test::magic_field(text) + std::string(4, '\0'));
    EXPECT_EQ(out.transfers, 2u) << "the magic in one transfer, then the count";
  }
}

TEST(FactoryBuild, AStartThatLeavesNoRoomForTheIndexWritesNothing) {
  test::temp_dir dir;
  for (const char* text : {"kv pak0", "kv pak1", "kv pak2"}) {
    file_list list(dir.u16());
    test::byte_writer out;
    // This start is 0xFFFFFFEB, only 20 below the 32-bit maximum, while even an empty package
    // takes 36 bytes.
    EXPECT_FALSE(find_factory(format_magic(text))->build(list, out, 0xFFFFFFFFu - 20)) << text;
    // Checked apart from the result, since a build that failed after sending the magic would also
    // return false.
    EXPECT_EQ(out.bytes, "") << text;
  }
}

}  // namespace
