// One opened package read by many threads at once: every const call (entries, find, read,
// open_entry) from every thread, on packages of every format from a file and from memory.
// Under ThreadSanitizer (the tsan preset) this shows any data race; in every build each
// thread checks that it got exactly the bytes of every file.
#include <gtest/gtest.h>

#include <kvpak/kvpak.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sample_packages.h"
#include "support/temp_dir.h"

namespace {

constexpr int threads = 8;
constexpr int rounds = 20;

std::string text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs work(t) on `threads` threads that start together, so their calls overlap as much as they
// can, and waits for all of them.
template <class Work>
void run_together(Work work) {
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      work(t);
    });
  }
  for (auto& w : workers) w.join();
}

// What one thread found wrong; empty when everything read back.
std::string read_everything(const kvpak::package& pak, const std::vector<test::sample_file>& files, int seed) {
  std::string buffer(1000, '\0');
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      const auto& f = files[(k + static_cast<std::size_t>(seed)) % files.size()];
      const kvpak::entry* e = pak.find(f.name);
      if (!e) return f.name + ": not found";
      if (text(pak.read(f.name)) != f.bytes) return f.name + ": read by name differs";
      if (text(pak.read(*e)) != f.bytes) return f.name + ": read by record differs";
      kvpak::entry_reader r = pak.open_entry(*e);
      std::string streamed;
      while (const std::size_t n = r.read(buffer.data(), 1 + (round * 37 + seed) % buffer.size()))
        streamed.append(buffer.data(), n);
      if (streamed != f.bytes) return f.name + ": streamed read differs";
    }
    if (pak.entries().size() != files.size()) return "entries() changed";
  }
  return {};
}

TEST(package_threads, many_threads_read_one_package) {
  test::temp_dir dir;
  const auto files = test::sample_tree();
  test::write_tree(dir / "src", files);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(test::format_texts[f]);
    const auto path = dir / (std::to_string(f) + "-sample.dat");
    ASSERT_TRUE(test::build_package_file(test::format_texts[f], dir / "src", path));
    const std::string bytes = test::read_file(path);
    for (const kvpak::package& pak :
         {kvpak::package::open(path), kvpak::package::from_memory(bytes.data(), bytes.size())}) {
      std::vector<std::string> problems(threads);
      run_together([&](int t) {
        try {
          problems[t] = read_everything(pak, files, t);
        } catch (const std::exception& e) {
          problems[t] = e.what();
        }
      });
      for (int t = 0; t < threads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    }
  }
}

// The records of a fresh package are made on first demand, so threads asking for them at once
// race to make each one: every thread must get the same record (one address for the package's
// life), equal field by field to the one made afresh and to the fields read without a record.
TEST(package_threads, records_made_on_first_demand_are_one_record_for_every_thread) {
  test::temp_dir dir;
  test::write_tree(dir / "src", test::sample_tree());
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(test::format_texts[f]);
    const auto path = dir / (std::to_string(f) + "-sample.dat");
    ASSERT_TRUE(test::build_package_file(test::format_texts[f], dir / "src", path));
    const kvpak::package pak = kvpak::package::open(path);
    const kvpak::entry_list& list = pak.entries();
    ASSERT_FALSE(list.empty());
    std::vector<std::vector<const kvpak::entry*>> seen(threads, std::vector<const kvpak::entry*>(list.size()));
    run_together([&](int t) {
      // Half the threads walk forwards, half backwards, so they meet in the middle.
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::size_t i = t % 2 ? list.size() - 1 - k : k;
        seen[t][i] = &list[i];
      }
    });
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "record " << i << ", thread " << t;
      const kvpak::entry fresh = list.copy(i);
      EXPECT_EQ(fresh.exact_name, seen[0][i]->exact_name);
      EXPECT_EQ(fresh.name, seen[0][i]->name);
      EXPECT_EQ(fresh.offset, seen[0][i]->offset);
      EXPECT_EQ(fresh.stored_size, seen[0][i]->stored_size);
      EXPECT_EQ(list.exact_name(i), seen[0][i]->exact_name);
      EXPECT_EQ(list.offset(i), seen[0][i]->offset);
      EXPECT_EQ(list.stored_size(i), seen[0][i]->stored_size);
      EXPECT_EQ(&list.at(i), seen[0][i]);
      EXPECT_EQ(fresh.index, i);
      EXPECT_NE(pak.find(seen[0][i]->name), nullptr);
    }
    EXPECT_EQ(&*(list.begin() + 1), &list[1]);
    EXPECT_EQ(static_cast<std::size_t>(list.end() - list.begin()), list.size());
    EXPECT_THROW((void)list.at(list.size()), std::out_of_range);
  }
}

// Threads that ask for the restored sizes at once get one list, learnt once on every core,
// while other threads read whole entries with the same pool of restore buffers: each size is the
// length of its file, large files among them.
TEST(package_threads, sizes_learnt_while_other_threads_read_are_each_files_length) {
  test::temp_dir dir;
  auto files = test::sample_tree();
  std::string noise;
  for (std::uint32_t x = 3; noise.size() < 600000;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  files.push_back({"large/noise.bin", noise});
  files.push_back({"large/mixed.bin", noise.substr(0, 400000) + std::string(300000, 'm')});
  test::write_tree(dir / "src", files);
  const auto path = dir / "sample.dat";
  ASSERT_TRUE(test::build_package_file("kv pak2", dir / "src", path));
  const kvpak::package pak = kvpak::package::open(path);
  std::vector<const std::vector<std::optional<std::uint64_t>>*> seen(threads);
  std::vector<std::string> problems(threads);
  run_together([&](int t) {
    try {
      if (t % 2) {
        seen[t] = &pak.restored_sizes();
      } else {
        for (const auto& f : files)
          if (text(pak.read(f.name)) != f.bytes) problems[t] = f.name + ": read differs";
      }
    } catch (const std::exception& e) {
      problems[t] = e.what();
    }
  });
  for (int t = 0; t < threads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  for (int t = 1; t < threads; t += 2) EXPECT_EQ(seen[t], &pak.restored_sizes()) << "thread " << t;
  for (const auto& f : files) {
    const kvpak::entry* e = pak.find(f.name);
    ASSERT_NE(e, nullptr) << f.name;
    EXPECT_EQ(pak.restored_sizes()[e->index], f.bytes.size()) << f.name;
  }
}

}  // namespace
