// The deflater keeps one zlib state from stream to stream; every stream must still be exactly
// the one compress2 makes, which the package bytes of every fixture depend on. The comparisons
// that prove a stream restores to given bytes (zlib a piece at a time; libdeflate whole where it
// is available; the public checker that kvpak pack --reuse uses) must refuse every near miss.
#include "package/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvpak/inspect.h"
#include "package/adler32.h"
#include "package/compressor.h"
#include "package/restore.h"
#include "support/package_reader.h"
#include "support/test_data.h"

namespace {

std::vector<unsigned char> compress2_of(const std::string& s, int level = Z_DEFAULT_COMPRESSION) {
  uLongf length = compressBound(static_cast<uLong>(s.size()));
  std::vector<unsigned char> out(length);
  EXPECT_EQ(compress2(out.data(), &length, reinterpret_cast<const Bytef*>(s.data()), static_cast<uLong>(s.size()), level),
            Z_OK);
  out.resize(length);
  return out;
}

TEST(Deflater, EveryStreamIsCompress2s) {
  // Inputs that leave different state behind: large and random, runs, tiny, empty, text.
  const std::string inputs[] = {test::random_bytes(300000, 1), std::string(1 << 20, 'r'), "a", "",
                                test::random_bytes(70000, 2) + std::string(70000, 'x'),
                                std::string(5000, 'q') + "the end"};
  kvpak::detail::deflater z;
  for (int round = 0; round < 2; ++round)
    for (const auto& s : inputs) {
      SCOPED_TRACE(std::to_string(s.size()) + " bytes, round " + std::to_string(round));
      std::vector<unsigned char> out(kvpak::detail::deflater::bound(s.size()), 0xEE);
      const std::int64_t length = z.compress(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
      ASSERT_GT(length, 0);
      out.resize(static_cast<std::size_t>(length));
      EXPECT_TRUE(out == compress2_of(s));
    }
}

// At a level of the caller's choice a stream is never larger than the stored blocks of its
// bytes (bytes that do not compress are stored, mostly without being compressed first), and
// every stream restores with plain zlib to exactly its source.
TEST(Compressor, ChosenLevelsAreNeverLargerThanStoredBlocks) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "unit " + std::to_string(i % 977) + " attack defense\n";
  std::string random_with_runs = test::random_bytes(600000, 3);  // a run of zeros no sample meets
  std::fill(random_with_runs.begin() + 100000, random_with_runs.begin() + 160000, '\0');
  // What a stream of the bytes must be: their stored blocks (random bytes of some size, which
  // nothing beats), less than half of them, or merely no more than their stored blocks (random
  // bytes with a run of zeros that the look at a few pieces misses, where there is one).
  enum class made { stored, compressed, at_most_stored };
  const struct {
    std::string bytes;
    made expected;
  } sources[] = {
      {test::random_bytes(1, 4), made::at_most_stored},         {test::random_bytes(100, 5), made::at_most_stored},
      {test::random_bytes(65535, 6), made::stored},             {test::random_bytes(65536, 7), made::stored},
      {test::random_bytes(2 * 65535, 8), made::stored},         {test::random_bytes(1 << 20, 9), made::stored},
      {random_with_runs, made::at_most_stored},                 {text, made::compressed},
      {test::random_bytes(70000, 10) + text, made::compressed},
  };
  for (const unsigned level : {1u, 6u, kvpak::detail::compressor::highest_level()}) {
    kvpak::detail::compressor c(level);
    for (const auto& source : sources) {
      const std::string& s = source.bytes;
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(s.size()) + " bytes");
      const std::size_t blocks = std::max<std::size_t>(1, (s.size() + 65534) / 65535);
      const std::size_t stored = 2 + s.size() + 5 * blocks + 4;
      std::vector<unsigned char> out(kvpak::detail::compressor::bound(s.size()));
      const std::int64_t length = c.compress(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
      ASSERT_GT(length, 0);
      EXPECT_LE(static_cast<std::size_t>(length), stored);
      // Random bytes of some size: nothing beats their stored blocks, which are then what is made.
      if (source.expected == made::stored) {
        EXPECT_EQ(static_cast<std::size_t>(length), stored);
      }
      if (source.expected == made::compressed) {
        EXPECT_LT(static_cast<std::size_t>(length), s.size() / 2);
      }
      const std::string stream(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
      EXPECT_EQ(test::zlib_restore(stream, s.size()), s);
    }
  }
}

TEST(Adler32, IsZlibsOverEveryLengthAndStart) {
  // Lengths around the 32-byte steps and the runs after which the sums are reduced; bytes of 0xFF
  // make the largest sums. Each length is also taken on from a checksum that is not 1.
  const std::string ff(3 << 20, '\xFF');
  const std::string random = test::random_bytes(3 << 20, 4);
  const std::size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 5535, 5536, 5537, 5552, 5553, 11104, 11105, 100000, 3 << 20};
  for (const std::string* bytes : {&ff, &random})
    for (const std::size_t n : lengths)
      for (const std::uint32_t start : {1u, static_cast<std::uint32_t>(::adler32(1, reinterpret_cast<const Bytef*>(ff.data()), 1000))}) {
        SCOPED_TRACE(std::to_string(n) + " bytes from " + std::to_string(start));
        const auto* data = reinterpret_cast<const unsigned char*>(bytes->data()) + 1;  // not aligned
        EXPECT_EQ(kvpak::detail::adler32(start, data, n - (n > 0)), ::adler32(start, data, static_cast<uInt>(n - (n > 0))));
      }
}

template <class Check>
class RestoresTo : public testing::Test {};
using checks = testing::Types<kvpak::detail::zlib_content_check, kvpak::detail::content_check, kvpak::stream_checker>;
TYPED_TEST_SUITE(RestoresTo, checks);

TYPED_TEST(RestoresTo, AcceptsExactlyTheStreamOfTheBytes) {
  const std::string big = test::random_bytes(1 << 20, 3) + std::string(1 << 20, 'z') + "tail";  // several pieces
  const std::string small = "alpha\n";
  const std::string huge = std::string(17 << 20, 'z') + "tail";  // more than a check restores whole
  const auto stream = [](const std::string& s) { return compress2_of(s); };
  // Stored blocks alone, as bytes that do not compress are kept: compared where they lie.
  const auto stored = [](const std::string& s) { return compress2_of(s, 0); };
  // A header with `cmf` and the flags `flg`, its check bits made right.
  const auto header = [](auto v, unsigned char cmf, unsigned char flg) {
    v[0] = cmf;
    v[1] = static_cast<unsigned char>((flg & 0xE0) | (31 - (cmf * 256 + (flg & 0xE0)) % 31) % 31);
    return v;
  };
  const std::size_t last_block = stored(big).size() - 4 - (big.size() % 65535 ? big.size() % 65535 : 65535) - 5;
  const auto with = [](auto v, auto change) {
    change(v);
    return v;
  };
  const auto flip = [](std::string& s, std::size_t at) { s[at] = static_cast<char>(s[at] ^ 1); };
  struct {
    const char* what;
    std::vector<unsigned char> stored;
    std::string content;
    bool same;
  } cases[] = {
      {"small, the same", stream(small), small, true},
      {"large, the same", stream(big), big, true},
      {"empty, the same", stream(""), "", true},
      {"content one byte longer", stream(small), small + "!", false},
      {"content one byte shorter", stream(small), small.substr(1), false},
      {"last byte differs", stream(big), with(big, [&](auto& s) { flip(s, s.size() - 1); }), false},
      {"first byte differs", stream(big), with(big, [&](auto& s) { flip(s, 0); }), false},
      {"large content one byte longer", stream(big), big + "!", false},
      {"large content one byte shorter", stream(big), big.substr(0, big.size() - 1), false},
      {"huge, the same", stream(huge), huge, true},
      {"huge, last byte differs", stream(huge), with(huge, [&](auto& s) { flip(s, s.size() - 1); }), false},
      {"bytes after the stream", with(stream(small), [](auto& v) { v.push_back(0); }), small, false},
      {"stream cut short", with(stream(big), [](auto& v) { v.resize(v.size() / 2); }), big, false},
      {"checksum damaged", with(stream(big), [](auto& v) { v.back() ^= 1; }), big, false},
      {"not a stream", std::vector<unsigned char>(small.begin(), small.end()), small, false},
      {"nothing stored", {}, small, false},
      {"stored blocks, the same", stored(big), big, true},
      {"stored blocks, small, the same", stored(small), small, true},
      {"stored blocks, empty, the same", stored(""), "", true},
      {"stored blocks, a byte in the middle differs", stored(big), with(big, [&](auto& s) { flip(s, s.size() / 2); }),
       false},
      {"stored blocks, content one byte longer", stored(big), big + "!", false},
      {"stored blocks, content one byte shorter", stored(big), big.substr(0, big.size() - 1), false},
      {"stored blocks, a length damaged", with(stored(big), [](auto& v) { v[2 + 3] ^= 1; }), big, false},
      {"stored blocks, the last not marked last", with(stored(big), [&](auto& v) { v[last_block] = 0; }), big, false},
      {"stored blocks, bytes after the stream", with(stored(small), [](auto& v) { v.push_back(0); }), small, false},
      {"stored blocks, cut short", with(stored(big), [](auto& v) { v.resize(v.size() - 5); }), big, false},
      {"stored blocks, checksum damaged", with(stored(big), [](auto& v) { v.back() ^= 1; }), big, false},
      {"stored blocks, a dictionary asked for", header(stored(small), 0x78, 0x20), small, false},
      {"stored blocks, a window zlib refuses", header(stored(small), 0x88, 0x00), small, false},
      {"stored blocks, not deflate", header(stored(small), 0x77, 0x00), small, false},
      {"stored blocks, another level's header", header(stored(small), 0x78, 0xC0), small, true},
  };
  ASSERT_EQ(stored(big)[last_block], 1) << "the last stored block's header";
  TypeParam z;  // one state for every case, as a builder thread keeps it
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      EXPECT_EQ(z.restores_to(c.stored.data(), c.stored.size(), reinterpret_cast<const unsigned char*>(c.content.data()),
                              c.content.size()),
                c.same);
    }
}

}  // namespace
