// Making packages through the public API (<kvpak/build.h>): build_folder gives the tools' bytes,
// package_writer gives back what it was given, and nothing that fails or is cancelled leaves a
// file behind.
#include <gtest/gtest.h>

#include <kvpak/build.h>
#include <kvpak/kvpak.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A tree with what makes builds differ: folders at several depths, an empty file, bytes that do
// not compress, names that sort differently with and without case, a hidden file.
void fill_tree(const test::temp_dir& dir) {
  std::string noise;
  unsigned x = 12345;
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  dir.write("src/readme.txt", "hello, hello, hello, hello\n");
  dir.write("src/Zeta.bin", noise);
  dir.write("src/alpha/empty.dat", "");
  dir.write("src/alpha/Beta/deep/one.txt", std::string(5000, 'a'));
  dir.write("src/alpha/beta2.txt", "b");
  dir.write("src/.hidden", "kvpack leaves this out");
  dir.write("src/_under.txt", "underscore sorts between the cases");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct tool_case {
  kvpak::format format;
  const char* name;
};

}  // namespace

// build_folder lists and builds exactly as kvpak pack (every format) and kvpack (pak2) do, on
// one thread and on eight.
TEST(build_folder, gives_the_tools_bytes) {
  test::temp_dir dir;
  fill_tree(dir);
  const fs::path src = dir / "src";
  ASSERT_EQ(test::run_process(KVPACK_PATH, {src.native(), (dir / "kvpack.dat").native()}), 0);
  const std::string by_kvpack = test::read_file(dir / "kvpack.dat");
  for (const tool_case c : {tool_case{kvpak::format::pak0, "pak0"}, tool_case{kvpak::format::pak1, "pak1"},
                            tool_case{kvpak::format::pak2, "pak2"}}) {
    const fs::path by_pack = dir / (std::string("pack-") + c.name + ".dat");
    const auto run = test::run_captured(KVPAK_CLI_PATH, {"pack", "-q", test::arg(src), "-o", test::arg(by_pack),
                                                         "--format", c.name});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const unsigned jobs : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(jobs) + " threads");
      kvpak::build_options options;
      options.format = c.format;
      options.jobs = jobs;
      const fs::path out = dir / "api.dat";
      const kvpak::build_report r = kvpak::build_folder(src, out, options);
      const std::string bytes = test::read_file(out);
      EXPECT_EQ(bytes, test::read_file(by_pack));
      if (c.format == kvpak::format::pak2) {
        EXPECT_EQ(bytes, by_kvpack);
      }
      EXPECT_EQ(r.package_size, bytes.size());
      EXPECT_EQ(r.entries.size(), 6u);
      EXPECT_TRUE(r.left_out.empty());
    }
  }
}

// With the defaults (pak2, every processor) the package is kvpack's; patterns and --hidden choose
// as kvpak pack's options do.
TEST(build_folder, chooses_as_pack_does) {
  test::temp_dir dir;
  fill_tree(dir);
  const fs::path src = dir / "src";
  ASSERT_EQ(test::run_process(KVPACK_PATH, {src.native(), (dir / "kvpack.dat").native()}), 0);
  kvpak::build_folder(src, dir / "default.dat");
  EXPECT_EQ(test::read_file(dir / "default.dat"), test::read_file(dir / "kvpack.dat"));

  const auto run = test::run_captured(KVPAK_CLI_PATH, {"pack", "-q", test::arg(src), "-o", test::arg(dir / "pack.dat"),
                                                       "--exclude", "alpha", "--include", "alpha/**/*.txt",
                                                       "--hidden=keep"});
  ASSERT_EQ(run.status, 0) << run.err;
  kvpak::build_options options;
  options.exclude("alpha").include("alpha/**/*.txt");
  options.hidden = kvpak::hidden_files::keep;
  const kvpak::build_report r = kvpak::build_folder(src, dir / "api.dat", options);
  EXPECT_EQ(test::read_file(dir / "api.dat"), test::read_file(dir / "pack.dat"));
  EXPECT_EQ(std::count(r.entries.begin(), r.entries.end(), "alpha/empty.dat"), 0);
  EXPECT_EQ(std::count(r.entries.begin(), r.entries.end(), "alpha/Beta/deep/one.txt"), 1);
  EXPECT_EQ(std::count(r.entries.begin(), r.entries.end(), ".hidden"), 1);
}

// What cannot be built is refused before anything is written: nothing at the output, no
// temporary file beside it.
TEST(build_folder, refuses_without_writing) {
  test::temp_dir dir;
  fill_tree(dir);
  struct refusal {
    const char* what;
    fs::path source;
    kvpak::build_options options;
    kvpak::errc code;
  };
  kvpak::build_options malformed;
  malformed.exclude("[a-");
  const refusal cases[] = {
      {"no such folder", dir / "missing", {}, kvpak::errc::not_found},
      {"a file, not a folder", dir / "src/readme.txt", {}, kvpak::errc::invalid_argument},
      {"a malformed pattern", dir / "src", malformed, kvpak::errc::invalid_argument},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    const kvpak::build_report r = kvpak::build_folder(c.source, dir / "out/p.dat", c.options, ec);
    EXPECT_EQ(ec, c.code);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_FALSE(fs::exists(dir / "out/p.dat"));
    if (fs::exists(dir / "out")) {
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    EXPECT_THROW(kvpak::build_folder(c.source, dir / "out/p.dat", c.options), kvpak::error);
  }
  std::error_code ec;
  kvpak::build_folder(dir / "src", dir / "src", {}, ec);
  EXPECT_EQ(ec, kvpak::errc::invalid_argument) << "the output is a folder";
}

// A cancel leaves an existing package as it was and no temporary file; the callback sees the
// totals before anything is written and the count grow as entries are written.
TEST(build_folder, cancel_leaves_the_output_untouched) {
  test::temp_dir dir;
  fill_tree(dir);
  dir.write("out/p.dat", "the package from before");
  for (const int stop_after : {0, 1, 3}) {
    SCOPED_TRACE("cancelled after " + std::to_string(stop_after) + " entries");
    std::vector<kvpak::progress> seen;
    kvpak::build_options options;
    options.on_progress = [&](const kvpak::progress& p) {
      seen.push_back(p);
      return p.files_done < static_cast<std::uint64_t>(stop_after);
    };
    std::error_code ec;
    kvpak::build_folder(dir / "src", dir / "out/p.dat", options, ec);
    EXPECT_EQ(ec, kvpak::errc::cancelled);
    EXPECT_EQ(test::read_file(dir / "out/p.dat"), "the package from before");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"p.dat"});
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(stop_after) + 1);
    EXPECT_EQ(seen.front().files_total, 6u);
    EXPECT_EQ(seen.back().files_done, static_cast<std::uint64_t>(stop_after));
  }
  // Not cancelled: the last call has everything done.
  std::vector<kvpak::progress> seen;
  kvpak::build_options options;
  options.on_progress = [&](const kvpak::progress& p) { return seen.push_back(p), true; };
  const kvpak::build_report r = kvpak::build_folder(dir / "src", dir / "out/p.dat", options);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().files_done, seen.back().files_total);
  EXPECT_EQ(seen.back().bytes_done, r.bytes_in);
  EXPECT_EQ(seen.back().bytes_total, r.bytes_in);
  EXPECT_EQ(kvpak::package::open(dir / "out/p.dat").entries().size(), 6u);
}

#ifndef _WIN32
// Names equal but for case (possible on POSIX file systems): the first is packed, the other is
// reported; a folder build never leaves a file out silently.
TEST(build_folder, reports_what_it_leaves_out) {
  test::temp_dir dir;
  dir.write("src/Docs/A.txt", "first");
  dir.write("src/docs/a.TXT", "second");
  dir.write("src/con.txt", "a device name on Windows");
  const kvpak::build_report r = kvpak::build_folder(dir / "src", dir / "p.dat");
  EXPECT_EQ(r.entries, (std::vector<std::string>{"con.txt", "Docs/A.txt"}));
  ASSERT_EQ(r.left_out.size(), 2u);
  EXPECT_EQ(r.left_out[0].name, "con.txt");
  EXPECT_EQ(r.left_out[0].reason, kvpak::leave_out_reason::unportable_name);
  EXPECT_EQ(r.left_out[1].name, "docs/a.TXT");
  EXPECT_EQ(r.left_out[1].reason, kvpak::leave_out_reason::same_name_ignoring_case);
  EXPECT_EQ(r.left_out[1].detail, "Docs/A.txt");
  const auto pak = kvpak::package::open(dir / "p.dat");
  const auto bytes = pak.read("docs/a.txt");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "first");
}
#endif

// A package written into the folder it packs leaves its old self out, under its own name, and
// the entries' names and sizes stay with their files around it.
TEST(build_folder, reports_the_output_it_leaves_out) {
  test::temp_dir dir;
  dir.write("src/a.txt", "one");
  dir.write("src/sub/b.txt", "three");
  kvpak::build_folder(dir / "src", dir / "src/sub/p.dat");
  const kvpak::build_report r = kvpak::build_folder(dir / "src", dir / "src/sub/p.dat");
  EXPECT_EQ(r.entries, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(r.sizes, (std::vector<std::uint64_t>{3, 5}));
  ASSERT_EQ(r.left_out.size(), 1u);
  EXPECT_EQ(r.left_out[0].name, "sub/p.dat");
  EXPECT_EQ(r.left_out[0].reason, kvpak::leave_out_reason::is_output);
}

// A build that reuses an earlier package writes a full build's bytes, whether the old package is
// the output it replaces, another package, or no package at all (then it says why and takes
// nothing); only entries whose files are unchanged are taken over.
TEST(build_folder, reuses_an_old_package_with_a_full_builds_bytes) {
  test::temp_dir dir;
  fill_tree(dir);
  const fs::path src = dir / "src";
  kvpak::build_folder(src, dir / "old.dat");
  dir.write("src/alpha/beta2.txt", "changed after the old package was built");
  kvpak::build_folder(src, dir / "full.dat");
  const std::string full = test::read_file(dir / "full.dat");
  const std::size_t entries = kvpak::package::open(dir / "full.dat").entries().size();
  dir.write("not-a-package.dat", "these bytes are no package");
  struct reuse_case {
    const char* old;
    const char* output;
    std::size_t reused;
    bool refused;
  };
  // The changed file and the empty one are not taken over.
  for (const reuse_case c : {reuse_case{"old.dat", "other.dat", entries - 2, false},
                             reuse_case{"not-a-package.dat", "third.dat", 0, true},
                             reuse_case{"old.dat", "old.dat", entries - 2, false}}) {
    SCOPED_TRACE(std::string(c.old) + " into " + c.output);
    kvpak::build_options options;
    options.reuse = dir / c.old;
    const kvpak::build_report r = kvpak::build_folder(src, dir / c.output, options);
    EXPECT_EQ(test::read_file(dir / c.output), full);
    EXPECT_EQ(r.reused, c.reused);
    EXPECT_EQ(r.reuse_refused.empty(), !c.refused) << r.reuse_refused;
  }
}

// Entries from files and from memory come back exactly, in the order added, in every format;
// the bytes are those of a folder build of the same files in the same order.
TEST(package_writer, reads_back_what_was_added) {
  test::temp_dir dir;
  fill_tree(dir);
  const std::string memory = "version 1.2.3\n";
  for (const tool_case c : {tool_case{kvpak::format::pak0, "pak0"}, tool_case{kvpak::format::pak1, "pak1"},
                            tool_case{kvpak::format::pak2, "pak2"}}) {
    SCOPED_TRACE(c.name);
    kvpak::build_options options;
    options.format = c.format;
    const fs::path out = dir / (std::string(c.name) + ".dat");
    {
      kvpak::package_writer w(out, options);
      w.add("maps/Start.map", dir / "src/Zeta.bin");
      w.add("version.txt", memory.data(), memory.size());
      w.add("empty", "", 0);
      w.add("docs/readme.txt", dir / "src/readme.txt");
      EXPECT_FALSE(fs::exists(out)) << "nothing is at the output before finish()";
      const kvpak::build_report r = w.finish();
      EXPECT_EQ(r.entries, (std::vector<std::string>{"maps/Start.map", "version.txt", "empty", "docs/readme.txt"}));
      EXPECT_EQ(r.package_size, fs::file_size(out));
    }
    const auto pak = kvpak::package::open(out);
    EXPECT_EQ(pak.format(), c.format);
    const std::pair<const char*, std::string> expected[] = {
        {"maps/Start.map", test::read_file(dir / "src/Zeta.bin")},
        {"version.txt", memory},
        {"empty", ""},
        {"docs/readme.txt", test::read_file(dir / "src/readme.txt")},
    };
    ASSERT_EQ(pak.entries().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(pak.entries()[i].name, expected[i].first);
      EXPECT_EQ(pak.entries()[i].exact_name.find(u'/'), std::u16string::npos) << "stored with '\\'";
      const auto bytes = pak.read(expected[i].first);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected[i].second);
    }
  }
}

TEST(package_writer, refuses_names_at_add) {
  test::temp_dir dir;
  kvpak::package_writer w(dir / "w.dat");
  w.add("Maps/Start.map", "a", 1);
  struct bad {
    std::string name;
    kvpak::errc code;
  };
  const bad cases[] = {
      {"maps/start.MAP", kvpak::errc::name_taken},
      {"MAPS\\START.MAP", kvpak::errc::name_taken},
      {"", kvpak::errc::invalid_argument},
      {std::string("a\0b", 3), kvpak::errc::invalid_argument},
  };
  for (const bad& c : cases) {
    std::error_code ec;
    w.add(c.name, "b", 1, ec);
    EXPECT_EQ(ec, c.code) << c.name;
    EXPECT_THROW(w.add(c.name, dir / "none"), kvpak::error) << c.name;
  }
  w.add("maps/start2.map", "c", 1);
  w.finish();
  const auto pak = kvpak::package::open(dir / "w.dat");
  ASSERT_EQ(pak.entries().size(), 2u);
  const auto bytes = pak.read("maps/start.map");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "a");
}

// A writer dropped without finish(), or one whose finish() fails, leaves nothing new and an
// existing output as it was.
TEST(package_writer, leaves_nothing_unless_finished) {
  test::temp_dir dir;
  dir.write("out/old.dat", "the package from before");
  {
    kvpak::package_writer w(dir / "out/new.dat");
    w.add("a", "a", 1);
    kvpak::package_writer v(dir / "out/old.dat");
    v.add("a", "a", 1);
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.dat"});
  EXPECT_EQ(test::read_file(dir / "out/old.dat"), "the package from before");

  kvpak::package_writer w(dir / "out/old.dat");
  w.add("a", "a", 1);
  w.add("b", dir / "no such file");
  std::error_code ec;
  w.finish(ec);
  EXPECT_EQ(ec, kvpak::errc::not_found);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.dat"});
  EXPECT_EQ(test::read_file(dir / "out/old.dat"), "the package from before");
  w.finish(ec);
  EXPECT_EQ(ec, kvpak::errc::invalid_argument) << "a writer is spent after a failure";

  kvpak::build_options cancel;
  cancel.on_progress = [](const kvpak::progress&) { return false; };
  kvpak::package_writer c(dir / "out/old.dat", cancel);
  c.add("a", "a", 1);
  c.finish(ec);
  EXPECT_EQ(ec, kvpak::errc::cancelled);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.dat"});
}

// A folder build in its steps: the listing (with the folders walked), a narrowed listing, the
// check and the write give build_folder's bytes for the files kept.
TEST(build_folder, in_steps_gives_its_bytes) {
  test::temp_dir dir;
  fill_tree(dir);
  kvpak::build_options options;
  options.format = kvpak::format::pak1;
  const kvpak::build_report whole = kvpak::build_folder(dir / "src", dir / "whole.dat", options);

  kvpak::folder_listing listing = kvpak::list_folder(dir / "src", options, true);
  EXPECT_EQ(listing.folders, (std::vector<std::u16string>{u"", u"alpha\\", u"alpha\\Beta\\", u"alpha\\Beta\\deep\\"}));
  EXPECT_TRUE(listing.unlisted.empty());
  kvpak::build_report checked = kvpak::check_listing(listing, dir / "steps.dat", options);
  EXPECT_EQ(checked.entries, whole.entries);
  EXPECT_EQ(checked.sizes, whole.sizes);
  std::filesystem::path temporary;
  options.on_listed = [&](const kvpak::build_report& r) { return temporary = r.temporary, true; };
  const kvpak::build_report r = kvpak::write_listing(listing, checked, dir / "steps.dat", options);
  EXPECT_EQ(test::read_file(dir / "steps.dat"), test::read_file(dir / "whole.dat"));
  EXPECT_EQ(r.package_size, fs::file_size(dir / "steps.dat"));
  EXPECT_EQ(temporary.parent_path(), dir.path()) << "the temporary file is named before anything is written";
  EXPECT_FALSE(fs::exists(temporary));

  // Without the names a program drops: the package of the rest.
  kvpak::folder_listing narrowed = kvpak::list_folder(dir / "src", options);
  std::erase_if(narrowed.names, [](const std::u16string& name) { return name != u"readme.txt"; });
  checked = kvpak::check_listing(narrowed, {}, options);
  kvpak::write_listing(narrowed, checked, dir / "one.dat", options);
  const auto pak = kvpak::package::open(dir / "one.dat");
  ASSERT_EQ(pak.entries().size(), 1u);
  EXPECT_EQ(pak.entries()[0].name, "readme.txt");
}

// A file that goes away after the check: the build fails naming it, unless on_unread lets its
// entry be written without bytes; the first entry never is, since readers refuse such a package
// (the build cannot place it).
TEST(build_folder, file_gone_after_the_check) {
  test::temp_dir dir;
  dir.write("src/a.txt", "first");
  dir.write("src/b.txt", "second");
  dir.write("src/c.txt", "third");
  dir.write("out.dat", "the package from before");
  struct gone_case {
    const char* what;
    const char* removed;
    bool allow;
    std::vector<std::size_t> unread;  // when the build succeeds
    kvpak::build_error::step failed;  // when it does not
  };
  using step = kvpak::build_error::step;
  const gone_case cases[] = {
      {"no hook", "src/b.txt", false, {}, step::entry_unread},
      {"allowed", "src/b.txt", true, {1}, {}},
      {"the first entry", "src/a.txt", true, {}, step::entry_changed},
  };
  for (const gone_case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("src/a.txt", "first");
    dir.write("src/b.txt", "second");
    dir.write("out.dat", "the package from before");
    kvpak::build_options options;
    options.jobs = 1;
    std::vector<std::size_t> asked;
    if (c.allow) options.on_unread = [&](std::size_t entry) { return asked.push_back(entry), true; };
    kvpak::folder_listing listing = kvpak::list_folder(dir / "src", options);
    const kvpak::build_report checked = kvpak::check_listing(listing, {}, options);
    fs::remove(dir / c.removed);
    if (c.unread.empty()) {
      try {
        kvpak::write_listing(listing, checked, dir / "out.dat", options);
        ADD_FAILURE() << "built";
      } catch (const kvpak::build_error& e) {
        EXPECT_EQ(e.code(), kvpak::errc::io_error);
        EXPECT_EQ(e.failed(), c.failed);
        EXPECT_EQ(e.file(), std::u16string(c.removed + 4, c.removed + 9));
      }
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(test::read_file(dir / "out.dat"), "the package from before");
      continue;
    }
    const kvpak::build_report r = kvpak::write_listing(listing, checked, dir / "out.dat", options);
    EXPECT_EQ(r.unread, c.unread);
    EXPECT_EQ(asked, c.unread);
    const auto pak = kvpak::package::open(dir / "out.dat");
    ASSERT_EQ(pak.entries().size(), 3u);
    EXPECT_EQ(pak.entries()[1].stored_size, 0u);
    const auto bytes = pak.read("c.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "third");
  }
}

// Each failing step is told apart, with the system's words where the system failed.
TEST(build_folder, says_which_step_failed) {
  test::temp_dir dir;
  fill_tree(dir);
  try {
    kvpak::build_folder(dir / "src", dir / "src/readme.txt/p.dat");
    ADD_FAILURE() << "built below a file";
  } catch (const kvpak::build_error& e) {
    EXPECT_EQ(e.code(), kvpak::errc::io_error);
    EXPECT_EQ(e.failed(), kvpak::build_error::step::create);
    EXPECT_FALSE(e.reason().empty());
  }
  EXPECT_EQ(kvpak::system_error_words(2), "no such file or folder");
  EXPECT_GE(kvpak::highest_level(), 9u);
}

#ifndef _WIN32
// A folder that cannot be listed is reported, ahead of the files, with the system's reason.
TEST(build_folder, reports_a_folder_it_cannot_list) {
  test::temp_dir dir;
  dir.write("src/a.txt", "a");
  dir.write("src/locked/inside.txt", "cannot be listed");
  fs::permissions(dir / "src/locked", fs::perms::none);
  if (std::error_code ec; fs::exists(dir / "src/locked/inside.txt", ec)) {
    fs::permissions(dir / "src/locked", fs::perms::owner_all);
    GTEST_SKIP() << "the folder stays readable (running as root)";
  }
  const kvpak::build_report r = kvpak::build_folder(dir / "src", dir / "p.dat");
  fs::permissions(dir / "src/locked", fs::perms::owner_all);
  EXPECT_EQ(r.entries, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(r.left_out.size(), 1u);
  EXPECT_EQ(r.left_out[0].reason, kvpak::leave_out_reason::cannot_list);
  EXPECT_EQ(r.left_out[0].exact_name, u"locked");
  EXPECT_EQ(r.left_out[0].detail, "access denied");
}
#endif
