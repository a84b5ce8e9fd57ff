// Names that share one stored 32-bit hash must cost no more than names that do not: packing a
// tree of them (the builder's duplicate check), looking every one up in the package, and
// extracting the package with kvpak. The stored hash is easy to invert, so a hostile tree or
// package can hold thousands of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/kvpak.h"
#include "package/name_hash.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "tool/kvpack_main.h"

namespace {

namespace fs = std::filesystem;
using kvpak::detail::fold_ascii;
using kvpak::detail::name_hash;

// Under wine each file operation costs about a millisecond: the Windows run makes fewer names.
#ifdef _WIN32
constexpr int name_count = 1000;
#else
constexpr int name_count = 10000;
#endif
constexpr int block_units = 6;
constexpr int blocks = 14;  // 2^14 names can be made from 14 pairs
const std::u16string alphabet = u"0123456789abcdefghijklmnopqrstuvwxyz";

std::uint32_t step(std::uint32_t h, const std::u16string& units) {
  for (char16_t u : units) h = (h * 0x01000193u) ^ fold_ascii(u);
  return h;
}

// A block of units drawn at random from the alphabet (lower case only: names equal but for case
// would be one entry).
std::u16string block(std::mt19937_64& random) {
  std::u16string b;
  for (int k = 0; k < block_units; ++k) b.push_back(alphabet[random() % alphabet.size()]);
  return b;
}

// Names that all share one stored hash: from the hash state after `prefix`, two different
// blocks that lead to the same state are found (a birthday search over 32 bits), and so on for
// each block; any choice of one block of each pair then ends in the same hash.
std::vector<std::u16string> colliding_names(const std::u16string& prefix) {
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  std::uint32_t state = step(0x811C9DC5u, prefix);
  std::mt19937_64 random(1);
  for (int b = 0; b < blocks; ++b) {
    std::unordered_map<std::uint32_t, std::u16string> seen;
    for (;;) {
      std::u16string next = block(random);
      const std::uint32_t after = step(state, next);
      const auto [it, added] = seen.emplace(after, next);
      if (!added && it->second != next) {
        pairs.emplace_back(it->second, next);
        state = after;
        break;
      }
    }
  }
  std::vector<std::u16string> names;
  for (int i = 0; i < name_count; ++i) {
    std::u16string name = prefix;
    for (int b = 0; b < blocks; ++b) name += (i >> b & 1) ? pairs[b].second : pairs[b].first;
    names.push_back(name);
  }
  return names;
}

// As many names of the same shape whose hashes are spread.
std::vector<std::u16string> spread_names(const std::u16string& prefix) {
  std::mt19937_64 random(7);
  std::vector<std::u16string> names;
  for (int i = 0; i < name_count; ++i) {
    std::u16string name = prefix;
    for (int b = 0; b < blocks; ++b) name += block(random);
    names.push_back(name);
  }
  return names;
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

template <class Fn>
double best_seconds(int rounds, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

TEST(HashFlood, NamesSharingOneStoredHashCostAboutWhatOthersCost) {
  // A long common prefix makes every comparison of two such names long (short enough that the
  // full paths stay below Windows' 260 units).
  const std::u16string folder(80, u'p');
  const std::u16string prefix = folder + u"\\";
  const auto flood = colliding_names(prefix);
  const auto spread = spread_names(prefix);
  for (const auto& n : flood) ASSERT_EQ(name_hash(n), name_hash(flood.front()));

  test::temp_dir dir;
  struct tree {
    const char* what;
    const std::vector<std::u16string>* names;
    fs::path source, package;
  };
  tree trees[] = {{"flood", &flood, dir / "flood", dir / "flood.pak"},
                  {"spread", &spread, dir / "spread", dir / "spread.pak"}};
  for (tree& t : trees) {
    fs::create_directories(t.source / narrow(folder));
    for (const auto& n : *t.names) dir.write(t.source / narrow(folder) / narrow(n.substr(prefix.size())), "");
  }

  // Packing: the builder files every name once and checks it against those filed before.
  double pack[2];
  for (int k = 0; k < 2; ++k) {
    const std::u16string src = test::u16(trees[k].source), out = test::u16(trees[k].package);
    const char16_t* argv[] = {u"kvpack", src.c_str(), out.c_str(), nullptr};
    pack[k] = best_seconds(3, [&] { ASSERT_EQ(kvpack_main(3, argv), 0); });
  }

  // Opening the package and finding every name in it.
  double lookup[2];
  for (int k = 0; k < 2; ++k) {
    const std::u16string path = test::u16(trees[k].package);
    lookup[k] = best_seconds(5, [&] {
      kvpak::package_ptr package = kvpak::open_package(path.c_str());
      ASSERT_TRUE(package);
      for (const auto& n : *trees[k].names) {
        test::byte_sink got;
        ASSERT_TRUE(package->read(n.c_str(), got));
      }
    });
  }

  // Extracting every entry: the tool takes entries by their place in the index, and its check
  // for entries that would land on one path must not walk one chain either.
  double extract[2];
  for (int k = 0; k < 2; ++k) {
    int round = 0;
    extract[k] = best_seconds(3, [&] {
      const fs::path out = dir / (std::string(trees[k].what) + "-out" + std::to_string(round++));
      const test::captured r = test::run_captured(KVPAK_CLI_PATH, {"extract", test::arg(trees[k].package), "-C", test::arg(out)});
      ASSERT_EQ(r.status, 0) << r.err;
    });
  }
  std::printf("[ hash flood ] %d names: pack %.4f s against %.4f s (%.2fx); open and find all %.4f s against %.4f s "
              "(%.2fx); extract %.4f s against %.4f s (%.2fx)\n",
              name_count, pack[0], pack[1], pack[0] / pack[1], lookup[0], lookup[1], lookup[0] / lookup[1], extract[0],
              extract[1], extract[0] / extract[1]);
  EXPECT_LE(pack[0], 5 * pack[1]);
  EXPECT_LE(lookup[0], 5 * lookup[1]);
  EXPECT_LE(extract[0], 5 * extract[1]);
}

}  // namespace
