// Sets of packages (kvpak/package_set.h): a set opens exactly as its record names it, a set
// that lacks a part or mixes parts of two runs is refused with the part named, and a set is
// replaced whole or not at all, also when the writing process is killed at any step.
#include <gtest/gtest.h>

#include <kvpak/file_system.h>
#include <kvpak/package_set.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/fault_seam.h"
#include "support/crafted_package.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// A set's content: each part's files, name -> content.
using set_content = std::vector<std::vector<std::pair<std::string, std::string>>>;

// `parts` parts of `files_per_part` files each, every content marked with `run`.
set_content content_of(const std::string& run, unsigned parts, unsigned files_per_part = 2) {
  set_content set(parts);
  for (unsigned p = 0; p < parts; ++p)
    for (unsigned f = 0; f < files_per_part; ++f) {
      const std::string name = "p" + std::to_string(p) + "/f" + std::to_string(f) + ".txt";
      set[p].emplace_back(name, run + " " + name + std::string(p * 7 + f * 3 + run.size(), '.'));
    }
  return set;
}

std::u16string u16_of(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string package_bytes(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<test::crafted> entries;
  for (const auto& [name, content] : files) entries.emplace_back(u16_of(name), content);
  return test::craft(test::fmt::pak2, entries);
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `set` in place of whatever stands at `first`, through the set writer.
std::vector<stdfs::path> write_set(const stdfs::path& first, const set_content& set) {
  kvpak::set_writer writer(first);
  for (unsigned k = 0; k < set.size(); ++k) write_file(writer.pending_path(k), package_bytes(set[k]));
  return writer.commit(static_cast<unsigned>(set.size()));
}

// What reading the set at `first` gives, every file of every part in order, as one text.
std::string read_set(const stdfs::path& first) {
  std::string all;
  kvpak::file_system fs;
  fs.mount_set(first);
  for (const kvpak::package& part : kvpak::open_set(first))
    for (const kvpak::entry& e : part.entries()) {
      const auto bytes = fs.read(e.name);
      all += e.name + "=" + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + "\n";
    }
  return all;
}

std::string expected(const set_content& set) {
  std::string all;
  for (const auto& part : set)
    for (const auto& [name, content] : part) all += name + "=" + content + "\n";
  return all;
}

// The names in `folder`, sorted.
std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : stdfs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The refusal open_set() gives, or "" when it opens.
std::string refusal(const stdfs::path& first, kvpak::set_check check) {
  try {
    kvpak::open_set(first, check);
    return "";
  } catch (const kvpak::error& e) {
    EXPECT_EQ(e.code(), kvpak::make_error_code(kvpak::errc::refused)) << e.what();
    return e.what();
  }
}

TEST(package_set_test, a_set_opens_as_its_record_names_it_and_a_broken_one_is_refused_naming_the_part) {
  test::temp_dir dir;
  const stdfs::path first = dir / "s.dat";
  const set_content set = content_of("one", 3);
  EXPECT_TRUE(write_set(first, set).empty());
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"s.001.dat", "s.002.dat", "s.dat", "s.dat.set"}));
  EXPECT_TRUE(kvpak::is_set(first));
  EXPECT_EQ(read_set(first), expected(set));
  // Of another run: the same files, one with other content of the same size (so the same
  // layout, even compressed), and other files.
  const std::string same_layout = package_bytes(content_of("two", 3)[1]);
  const std::string other_layout = package_bytes(content_of("three", 3)[1]);
  const std::string whole_record = test::read_file(kvpak::set_record_path(first));

  struct broken {
    const char* what;
    std::function<void()> make;
    const char* named;  // what the refusal must name
    bool index_tells = true;  // refused by the check of the index; else only by the contents'
  };
  const std::vector<broken> cases = {
      {"a part is missing", [&] { stdfs::remove(dir / "s.002.dat"); }, "s.002.dat"},
      {"the first part is missing", [&] { stdfs::remove(first); }, "(1 of 3)"},
      {"a part of another run", [&] { write_file(dir / "s.001.dat", other_layout); }, "s.001.dat"},
      {"a part of another run laid out alike", [&] { write_file(dir / "s.001.dat", same_layout); }, "s.001.dat", false},
      {"a part cut short", [&] { stdfs::resize_file(dir / "s.001.dat", stdfs::file_size(dir / "s.001.dat") - 1); }, "s.001.dat"},
      {"a part with bytes added", [&] { stdfs::resize_file(dir / "s.002.dat", stdfs::file_size(dir / "s.002.dat") + 1); }, "s.002.dat"},
      {"the record damaged", [&] { write_file(kvpak::set_record_path(first), "kvpak set 1\npart 0 12\n"); }, "s.dat.set"},
      {"the record of no set", [&] { write_file(kvpak::set_record_path(first), "hello\n"); }, "s.dat.set"},
      {"the record cut short", [&] { write_file(kvpak::set_record_path(first), whole_record.substr(0, whole_record.size() / 2)); }, "s.dat.set"},
      {"no record beside a second part", [&] { stdfs::remove(kvpak::set_record_path(first)); }, "s.001.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_set(first, set);
    c.make();
    const std::string why = refusal(first, kvpak::set_check::contents);
    EXPECT_NE(why.find(c.named), std::string::npos) << why;
    EXPECT_EQ(refusal(first, kvpak::set_check::index).empty(), !c.index_tells);
    if (!c.index_tells) continue;
    kvpak::file_system fs;
    EXPECT_THROW(fs.mount_set(first), kvpak::error);
    EXPECT_TRUE(fs.list("").empty());
  }

  // A package alone, with no record and no part beside it, is a set of one.
  test::temp_dir single;
  write_file(single / "p.dat", package_bytes(set[0]));
  EXPECT_FALSE(kvpak::is_set(single / "p.dat"));
  EXPECT_EQ(kvpak::open_set(single / "p.dat").size(), 1u);
  EXPECT_EQ(read_set(single / "p.dat"), expected({set[0]}));
}

TEST(package_set_test, a_new_set_replaces_a_longer_or_shorter_one_whole_and_leaves_nothing_behind) {
  test::temp_dir dir;
  const stdfs::path first = dir / "s.dat";
  write_file(first, package_bytes(content_of("single", 1)[0]));  // a package made before any set
  struct step {
    unsigned parts;
    std::vector<std::string> files;  // in the folder afterwards
    std::vector<std::string> removed;
  };
  const std::vector<step> steps = {
      {4, {"s.001.dat", "s.002.dat", "s.003.dat", "s.dat", "s.dat.set"}, {}},
      {2, {"s.001.dat", "s.dat", "s.dat.set"}, {"s.002.dat", "s.003.dat"}},
      {3, {"s.001.dat", "s.002.dat", "s.dat", "s.dat.set"}, {}},
      // A set of one is a package like any other: no record stays.
      {1, {"s.dat"}, {"s.001.dat", "s.002.dat"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.parts);
    const set_content set = content_of("run" + std::to_string(s.parts), s.parts);
    std::vector<std::string> removed;
    for (const auto& path : write_set(first, set)) removed.push_back(path.filename().string());
    EXPECT_EQ(removed, s.removed);
    EXPECT_EQ(files_in(dir.path()), s.files);
    EXPECT_EQ(read_set(first), expected(set));
  }
  // A file of another kind under a part's name is no part of a set: it stays.
  write_file(dir / "s.001.dat", "notes, not a package");
  write_set(first, content_of("last", 1));
  EXPECT_EQ(test::read_file(dir / "s.001.dat"), "notes, not a package");
}

TEST(package_set_test, a_writer_that_fails_or_is_dropped_before_committing_leaves_the_old_set_as_it_was) {
  test::temp_dir dir;
  const stdfs::path first = dir / "s.dat";
  const set_content old = content_of("old", 2);
  write_set(first, old);
  const auto before = files_in(dir.path());
  {
    // Dropped after writing its parts: they go, nothing else changes.
    kvpak::set_writer writer(first);
    for (unsigned k = 0; k < 3; ++k) write_file(writer.pending_path(k), package_bytes(content_of("new", 3)[k]));
  }
  EXPECT_EQ(files_in(dir.path()), before);
  EXPECT_EQ(read_set(first), expected(old));
  {
    // A pending part that is no package: refused before anything is recorded.
    kvpak::set_writer writer(first);
    write_file(writer.pending_path(0), package_bytes(content_of("new", 2)[0]));
    write_file(writer.pending_path(1), "not a package");
    EXPECT_THROW(writer.commit(2), kvpak::error);
  }
  EXPECT_EQ(files_in(dir.path()), before);
  EXPECT_EQ(read_set(first), expected(old));
}

#ifndef _WIN32
// Runs `work` in a child process with the commit halted (the process ended as by a kill) at
// step `halt`; the child's exit status: 137 when it was halted, 0 when it ran to the end.
int run_halted(std::uint64_t halt, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::seam::halt_at_step(halt);
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(package_set_test, a_kill_at_any_step_of_the_commit_leaves_the_old_set_or_the_new_one_never_a_mix) {
  // Old and new sets of each length over each other: every part's file name is then at some
  // moment an old part beside a new one.
  for (const auto& [old_parts, new_parts] : {std::pair{3u, 2u}, {2u, 3u}, {1u, 3u}, {3u, 1u}}) {
    SCOPED_TRACE(std::to_string(old_parts) + " parts replaced by " + std::to_string(new_parts));
    test::temp_dir dir;
    const stdfs::path first = dir / "s.dat";
    const set_content old = content_of("old", old_parts), next = content_of("new", new_parts);
    bool completed = false;
    for (std::uint64_t halt = 0; !completed && halt < 20; ++halt) {
      SCOPED_TRACE("halted at step " + std::to_string(halt));
      write_set(first, old);  // also over what the last halted run left
      ASSERT_EQ(read_set(first), expected(old));
      const int status = run_halted(halt, [&] { write_set(first, next); });
      ASSERT_TRUE(status == 137 || status == 0) << status;
      completed = status == 0;
      // Before the record is written (step 0) the old set stands; from then on the new one.
      EXPECT_EQ(read_set(first), expected(halt == 0 && !completed ? old : next));
    }
    EXPECT_TRUE(completed);
    // A run after a halted one cleans up: nothing is left but the new set.
    write_set(first, next);
    std::vector<std::string> want = {"s.dat"};
    for (unsigned k = 1; k < new_parts; ++k) want.push_back(kvpak::set_part_path("s.dat", k).string());
    if (new_parts > 1) want.push_back("s.dat.set");
    std::sort(want.begin(), want.end());
    auto got = files_in(dir.path());
    // Parts written by a run killed before it recorded its set are nobody's: they may stay.
    std::erase_if(got, [](const std::string& name) { return name.starts_with(".") && name.ends_with(".new"); });
    EXPECT_EQ(got, want);
  }
}
#endif

}  // namespace
