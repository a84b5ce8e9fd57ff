// The deflater keeps one zlib state from stream to stream; every stream must still be exactly
// the one compress2 makes, which the package bytes of every fixture depend on.
#include "package/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/test_data.h"

namespace {

std::vector<unsigned char> compress2_of(const std::string& s) {
  uLongf length = compressBound(static_cast<uLong>(s.size()));
  std::vector<unsigned char> out(length);
  EXPECT_EQ(compress2(out.data(), &length, reinterpret_cast<const Bytef*>(s.data()), static_cast<uLong>(s.size()),
                      Z_DEFAULT_COMPRESSION),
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

}  // namespace
