// Many threads at once, each with packages of its own: opening, listing and reading them, and
// building new ones. The library keeps no changeable state between packages; the only things
// shared are the format magics and the factories, which are fixed before main runs. Run under
// ThreadSanitizer (the tsan preset) this shows any data race; in every build it shows that
// each thread gets exactly its own results.
//
// Nothing here depends on how the threads interleave: every thread checks its own results, and
// the work is counted in rounds, not in time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "package/kvpak.h"
#include "package/parallel_build.h"
#include "support/sample_packages.h"
#include "support/start_line.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;

constexpr int threads = 8;
constexpr int rounds = 6;

std::u16string utf16_name(const std::string& utf8) {
  // The sample names are ASCII but one, whose two non-ASCII letters are in Latin-1.
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    }
  }
  return out;
}

// Opens the package at `path` and checks the magic, the listing and every entry; returns a
// description of the first difference, empty when there is none.
std::string check_package(const fs::path& path, const char* text, const std::vector<test::sample_file>& files) {
  kvpak::package_ptr package = kvpak::open_package(test::u16(path).c_str());
  if (!package) return "does not open";
  test::byte_sink magic;
  package->read(nullptr, magic);
  if (magic.bytes != std::string(text) + std::string(32 - std::string(text).size(), '\0')) return "wrong magic";
  if (package->compressed() != (std::string(text) == "kv pak2")) return "wrong compressed()";
  std::vector<entry_info> listing;
  ult::variable_length_array_dst listed(&listing);
  package->list(listed);
  if (listing.size() != files.size()) return "wrong entry count";
  for (const auto& f : files) {
    test::byte_sink got;
    if (!package->read(utf16_name(f.name).c_str(), got)) return "cannot read " + f.name;
    if (got.bytes != f.bytes) return "wrong bytes in " + f.name;
  }
  return "";
}

TEST(Concurrency, ThreadsOpenAndReadTheirOwnPackagesAtOnce) {
  test::temp_dir dir;
  const auto files = test::sample_tree();
  test::write_tree(dir / "src", files);
  // Every thread has a package of each format, in files of its own.
  for (int t = 0; t < threads; ++t)
    for (const char* text : test::format_texts)
      ASSERT_TRUE(test::build_package_file(text, dir / "src", dir / (std::to_string(t) + text + ".pak")));

  const pak_factory* factories_before[3];
  for (int i = 0; i < 3; ++i) factories_before[i] = find_factory(format_magic(test::format_texts[i]));

  test::start_line start(threads);
  std::vector<std::string> faults(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < rounds && faults[t].empty(); ++r) {
        for (int i = 0; i < 3; ++i) {
          const char* text = test::format_texts[i];
          if (find_factory(format_magic(text)) != factories_before[i]) faults[t] = "another factory";
          const std::string fault = check_package(dir / (std::to_string(t) + text + ".pak"), text, files);
          if (!fault.empty()) faults[t] = std::string(text) + ": " + fault;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  // The shared state is what it was.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pak2_magic.bytes.data())), "kv pak2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_factory(format_magic(test::format_texts[i])), factories_before[i]);
}

TEST(Concurrency, ThreadsBuildTheirOwnPackagesAtOnce) {
  // Each thread builds packages of every format from its own tree, with the format's builder
  // and with the builder that itself measures on several threads, and reads them back. The
  // bytes must not depend on which builder made them, nor on what the other threads do.
  test::temp_dir dir;
  const auto files = test::sample_tree();
  for (int t = 0; t < threads; ++t) test::write_tree(dir / ("src" + std::to_string(t)), files);

  test::start_line start(threads);
  std::vector<std::string> faults(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      const fs::path src = dir / ("src" + std::to_string(t));
      for (int i = 0; i < 3 && faults[t].empty(); ++i) {
        const char* text = test::format_texts[i];
        const fs::path own = dir / (std::to_string(t) + text + ".pak");
        const fs::path parallel = dir / (std::to_string(t) + text + "-parallel.pak");
        if (!test::build_package_file(text, src, own)) {
          faults[t] = std::string(text) + ": build failed";
          break;
        }
        {
          file_list list(test::u16(src));
          tzn::stg::bin_file out(test::u16(parallel).c_str(), tzn::stg::open_create);
          tzn::stg::archive_writer<tzn::stg::bin_file> writer(&out);
          kvpak::detail::build_settings options;
          options.jobs = 3;
          if (!kvpak::detail::build(format_magic(text), list, writer, 0, options)) {
            faults[t] = std::string(text) + ": parallel build failed";
            break;
          }
        }
        if (test::read_file(own) != test::read_file(parallel)) faults[t] = std::string(text) + ": builders differ";
        const std::string fault = check_package(own, text, files);
        if (!fault.empty()) faults[t] = std::string(text) + ": " + fault;
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

}  // namespace
