// End-to-end tests of the command-line conventions kvpak shares with tools like zip and tar:
// messages and usage errors, '-' for standard input and output, -q and -v, JSON, extract
// --skip-existing, display widths in info and the progress line's fit to the terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test::arg;
using test::captured;

namespace {

// The build has to define KVPAK_CLI_PATH. The tests start this program as a separate process and
// judge it by its exit status, its two output streams and the files it leaves.
const fs::path kvpak_program = KVPAK_CLI_PATH;

// Passes the arguments on without a shell, so names with spaces or '*' need no quoting. A test
// that feeds standard input gives a file as `input`; with the default, the program is expected to
// find its standard input empty, which the last check of the standard input test relies on.
captured kvpak(const std::vector<std::string>& args, const fs::path& input = {}) {
  return test::run_captured(kvpak_program, args, input);
}

// The lines of `text`, without their line ends ("\r\n" on a Windows console stream too).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // A final line end closes its line and does not start another: "a\n" gives {"a"}, while "a\n\nb"
  // gives {"a", "", "b"}. Empty text gives no lines at all, so callers must check before they read
  // lines[0].
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // back() must not be called on an empty string, hence the first check. One '\r' at most is
    // dropped, and only at the end of a line.
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Terminal columns of UTF-8 text, counted independently of the tool: CJK ideographs and kana
// take two, combining accents none, everything else one.
std::size_t columns_of(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The first byte alone tells the length of the sequence, so the text must be valid UTF-8: a
    // stray continuation byte would count as the start of a two-byte character.
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the first byte; the loop below adds six bits for each byte that
    // follows. For E6 97 A5 that is 0x6, then 0x197, then 0x65E5, an ideograph of two columns.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound on i + k keeps a sequence cut off at the end of the string from reading past it.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    // The ranges cover just the characters these tests use, not the whole of Unicode. Other wide
    // or zero-width characters in a new test need their ranges added here.
    n += (cp >= 0x0300 && cp <= 0x036F) ? 0 : (cp >= 0x3040 && cp <= 0x9FFF) ? 2 : 1;
    i += len;
  }
  return n;
}

// A stored name (or words holding one) as kvpak shows it to people: with '/' between folders
// on POSIX, where people type '/'; as stored on Windows.
std::string shown(std::string text) {
#ifndef _WIN32
  // Packages store names with '\\' between folders, so expected text written in the stored form is
  // converted here before it is compared with output for people. JSON keeps the stored form and
  // must not go through this.
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

// A small tree: a few files, one of them in a folder with a non-ASCII name.
void make_tree(const test::temp_dir& dir, const fs::path& root) {
  // The 3000 lines come to 28,890 bytes: 18,000 for "line " and the line ends, 10,890 for the
  // digits. That makes notes.md by far the largest entry, which the JSON test counts on.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + "\n";
  dir.write(root / "a.txt", "alpha\n");
  dir.write(root / "docs" / "notes.md", lines);
  dir.write(root / fs::path(u8"caf\u00e9") / "menu.txt", "soup\n");
}

// ASSERT_EQ works only in a function that returns void, and a failure leaves this helper alone:
// the calling test runs on. The source is always the "src" folder of `dir`, so make_tree or other
// writes must have filled it first.
void pack(const test::temp_dir& dir, const fs::path& package, const char* format = "pak2") {
  ASSERT_EQ(kvpak({"pack", arg(dir / "src"), "-o", arg(package), "--format", format, "-q"}).status, 0);
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(KvpakConventions, UsageErrorsNameTheProgramTheCommandAndWhatWasMeant) {
  // None of the packages named here exist. The expected messages therefore also show that the
  // command line is judged before a package is opened; otherwise a missing file would be reported
  // instead.
  struct {
    std::vector<std::string> args;
    std::string message;  // the first line of stderr, whole
  } cases[] = {
      {{}, "kvpak: no command given; the commands are pack, list, info, cat, extract, verify, diff, mount"},
      {{"lst", "x.dat"}, "kvpak: unknown command 'lst'; did you mean 'list'?"},
      {{"extarct", "x.dat"}, "kvpak: unknown command 'extarct'; did you mean 'extract'?"},
      {{"verfy"}, "kvpak: unknown command 'verfy'; did you mean 'verify'?"},
      {{"dif", "a.dat", "b.dat"}, "kvpak: unknown command 'dif'; did you mean 'diff'?"},
      {{"inf", "x.dat"}, "kvpak: unknown command 'inf'; did you mean 'info'?"},
      {{"frobnicate"}, "kvpak: unknown command 'frobnicate'; the commands are pack, list, info, cat, extract, verify, diff, mount"},
      {{"list"}, "kvpak: list: PACKAGE is required"},
      {{"pack", "src", "-j", "abc"}, "kvpak: pack: --jobs: 'abc' is not a number; give 1 to 256 threads"},
      {{"extract", "a.dat", "--jobs", "0"}, "kvpak: extract: --jobs: 0 threads are out of range; give 1 to 256"},
      {{"verify", "a.dat", "-j", "257"}, "kvpak: verify: --jobs: 257 threads are out of range; give 1 to 256"},
      {{"extract", "a.dat", "--force", "--skip-existing"}, "kvpak: extract: --force excludes --skip-existing"},
      {{"info", "a.dat", "-q", "-v"}, "kvpak: info: --quiet excludes --verbose"},
      // Mistyped options get the nearest one the command has.
      {{"--versoin"}, "kvpak: unknown option '--versoin'; did you mean '--version'?"},
      {{"list", "x.dat", "--lnog"}, "kvpak: list: unknown option '--lnog'; did you mean '--long'?"},
      {{"extract", "x.dat", "--skip-exist=1"}, "kvpak: extract: unknown option '--skip-exist'; did you mean '--skip-existing'?"},
      {{"verify", "x.dat", "--frobnicate"}, "kvpak: verify: unknown option '--frobnicate'"},
      {{"cat", "x.dat", "a", "-x"}, "kvpak: cat: unknown option '-x'"},
      // The shared options before the command: checked as the command's own.
      {{"-v"}, "kvpak: no command given; the commands are pack, list, info, cat, extract, verify, diff, mount"},
      {{"-v", "lst", "x.dat"}, "kvpak: unknown command 'lst'; did you mean 'list'?"},
      {{"--json", "cat", "x.dat", "a"}, "kvpak: cat: --json does not apply to 'cat'"},
      {{"-q", "info", "a.dat", "-v"}, "kvpak: info: --quiet excludes --verbose"},
      {{"-q", "-v", "info", "a.dat"}, "kvpak: info: --quiet excludes --verbose"},
      {{"help", "lst"}, "kvpak: unknown command 'lst'; did you mean 'list'?"},
  };
  // Used only to work out which help text a message should point to, so a new command has to be
  // added here as well as to the two messages that list them all.
  const std::vector<std::string> commands = {"pack", "list", "info", "cat", "extract", "verify", "diff", "mount"};
  for (const auto& c : cases) {
    const captured r = kvpak(c.args);
    const auto lines = lines_of(r.err);
    // Status 2 is for a command line that cannot be understood; a command that was understood but
    // failed on its package gives 1, as in the tests below.
    EXPECT_EQ(r.status, 2) << c.message;
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_FALSE(lines.empty()) << c.message;
    EXPECT_EQ(lines[0], c.message);
    // The help named is the command's, when the message is about one.
    std::string command;
    // Takes the first argument that is a command and also heads the message. {"list"} with "kvpak:
    // list: PACKAGE is required" leads to "Run 'kvpak list --help'"; {"help", "lst"} matches no
    // command, so the hint must be "Run 'kvpak --help'".
    for (const auto& a : c.args)
      if (command.empty() && std::find(commands.begin(), commands.end(), a) != commands.end() &&
          lines[0].rfind("kvpak: " + a + ": ", 0) == 0)
        command = a + " ";
    EXPECT_NE(r.err.find("Run 'kvpak " + command + "--help'"), std::string::npos) << r.err;
    // Standard output stays empty on a usage error, so whatever reads it from a pipe never
    // receives an error text as data.
    EXPECT_EQ(r.out, "");
  }
}

TEST(KvpakConventions, TheSystemsReasonFollowsOurWords) {
  test::temp_dir dir;
#ifdef _WIN32
  // The two platforms differ in the wording and in the first letter, so each needs its own exact
  // text.
  const std::string reason = "no such file or folder";
#else
  const std::string reason = "No such file or directory";
#endif
  const std::string missing = arg(dir / "x.dat");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", missing}, {"info", missing}, {"cat", missing, "a"}, {"extract", missing, "-C", arg(dir / "out")},
           {"verify", missing}}) {
    const captured r = kvpak(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // Comparing the full list of lines means that one line is all that may be said: a second
    // message or a usage hint would fail here.
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"kvpak: " + missing + ": cannot be opened for reading: " + reason})
        << args[0];
  }
}

// A folder named where a package is due gets the same words from every command.
TEST(KvpakConventions, AFolderGivenAsAPackageIsSaidOneWay) {
  test::temp_dir dir;
  make_tree(dir, "src");
  pack(dir, dir / "p.dat");
  const std::string folder = arg(dir / "src");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", folder}, {"info", folder}, {"cat", folder, "a.txt"}, {"extract", folder, "-C", arg(dir / "out")},
           {"verify", folder}, {"diff", folder, arg(dir / "p.dat")}}) {
    const captured r = kvpak(args);
    // Only failure is asked for, not a particular status, since what the commands share here is
    // the wording.
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"kvpak: " + folder + ": is a folder, not a package"}) << args[0];
  }
  // extract must reject its package before it creates the target folder, or a failed run would
  // leave an empty "out" behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// kvpak help [COMMAND] says what --help says.
TEST(KvpakConventions, HelpCommandIsTheHelpOption) {
  const captured all = kvpak({"help"});
  EXPECT_EQ(all.status, 0);
  // The texts are compared whole, so the two ways to ask for help cannot drift apart.
  EXPECT_EQ(all.out, kvpak({"--help"}).out);
  EXPECT_NE(all.out.find("help COMMAND"), std::string::npos) << all.out;
  for (const char* command : {"pack", "list", "info", "cat", "extract", "verify", "diff", "mount"}) {
    const captured r = kvpak({"help", command});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, kvpak({command, "--help"}).out) << command;
    // Equality alone would also hold if both runs printed nothing or the same wrong text; this
    // ties the output to the command asked about.
    EXPECT_NE(r.out.find(std::string("kvpak ") + command), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// '-': standard input and output

TEST(KvpakConventions, EveryReadingCommandTakesThePackageFromStandardInput) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const fs::path package = dir / "p.dat";
  pack(dir, package);
  const std::string named = arg(package);
  // Runs the command once with the package's path and once with "-" and the package as standard
  // input, then returns both outputs for the caller to compare. The path must be args[1], because
  // that is the element replaced.
  auto same_but_name = [&](std::vector<std::string> args) {
    const captured by_name = kvpak(args);
    args[1] = "-";
    const captured by_stdin = kvpak(args, package);
    EXPECT_EQ(by_stdin.status, 0) << args[0] << ": " << by_stdin.err;
    EXPECT_EQ(by_stdin.err, "") << args[0];
    return std::pair{by_name.out, by_stdin.out};
  };
  // These outputs do not contain the package's name, so they must match exactly. The arguments of
  // cat also show that '/' finds a name stored with '\\', and that "A.TXT" finds a.txt.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", named, "--long"}, {"cat", named, "docs/notes.md", "A.TXT"}}) {
    const auto [by_name, by_stdin] = same_but_name(args);
    EXPECT_EQ(by_stdin, by_name) << args[0];
  }
  {
    const auto [by_name, by_stdin] = same_but_name({"list", named, "--json"});
    auto expected = nlohmann::json::parse(by_name);
    // The name is the one field that may differ, so it is replaced in the expected document and
    // everything else is compared as it stands.
    expected["package"] = "-";
    EXPECT_EQ(nlohmann::json::parse(by_stdin), expected);
  }
  {
    const auto [by_name, by_stdin] = same_but_name({"info", named});
    // Only the first line of info names the package. The expected text is a new first line plus
    // everything from the first line end of the other output.
    EXPECT_EQ(by_stdin, "package   standard input" + by_name.substr(by_name.find('\n')));
  }
  {
    const auto [by_name, by_stdin] = same_but_name({"verify", named});
    // The output of verify begins with the package's path, so exactly that many characters are cut
    // off and replaced by the words for standard input.
    EXPECT_EQ(by_stdin, "standard input" + by_name.substr(named.size()));
  }

  // extract from standard input gives the same files.
  const captured r = kvpak({"extract", "-", "-C", arg(dir / "out"), "-q"}, package);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(dir / "out" / "docs" / "notes.md"), test::read_file(dir / "src" / "docs" / "notes.md"));

  // Empty standard input is no package, said plainly.
  const captured empty = kvpak({"list", "-"});
  EXPECT_EQ(empty.status, 1);
  // rfind with position 0 tests for a prefix. The message has to call the source "standard input"
  // rather than "-".
  EXPECT_EQ(empty.err.rfind("kvpak: standard input: ", 0), 0u) << empty.err;
}

#ifndef _WIN32
// Runs a shell command line (POSIX only: pipes between kvpak and other programs).
captured shell(const std::string& command) { return test::run_captured("/bin/sh", {"-c", command}); }

// Inside single quotes the shell takes spaces, '$' and the like literally. The path itself must
// not contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }
#endif

TEST(KvpakConventions, APipedPackageIsSpooledAndTheSpoolRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "drives a shell pipeline; on Windows standard input is always spooled, which the test above covers";
#else
  test::temp_dir dir;
  make_tree(dir, "src");
  pack(dir, dir / "p.dat");
  dir.mkdir("tmp");
  // The assignment stands right before kvpak in the pipeline, so it applies to that process only
  // and sends its temporary files to a folder the test can inspect.
  const std::string env = "TMPDIR=" + quoted(dir / "tmp") + " ";
  const std::string program = quoted(kvpak_program);
  // Going through cat makes standard input a real pipe, which cannot be rewound or read out of
  // order. The pipeline's status is that of its last command, kvpak.
  const captured listed = shell("cat " + quoted(dir / "p.dat") + " | " + env + program + " list -");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kvpak({"list", arg(dir / "p.dat")}).out);
  const captured extracted =
      shell("cat " + quoted(dir / "p.dat") + " | " + env + program + " extract - -q -j 4 -C " + quoted(dir / "out"));
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha\n");
  // Checked after both runs, so a spool left by either list or extract would show.
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the spooled copy was left behind";
#endif
}

TEST(KvpakConventions, PackWritesThePackageToStandardOutput) {
  test::temp_dir dir;
  make_tree(dir, "src");
  for (const char* format : {"pak0", "pak2"}) {
    SCOPED_TRACE(format);
    pack(dir, dir / "file.dat", format);
    // Run without -q on purpose: the summary must appear, and on standard error, because standard
    // output carries the bytes of the package.
    const captured r = kvpak({"pack", arg(dir / "src"), "-o", "-", "--format", format});
    EXPECT_EQ(r.status, 0) << r.err;
    // Requires packing to be repeatable: the same folder in the same format has to give the same
    // bytes, wherever they are written.
    EXPECT_EQ(r.out, test::read_file(dir / "file.dat"));
    EXPECT_NE(r.err.find("into standard output"), std::string::npos) << "the summary goes to stderr: " << r.err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // The second round writes file.dat again, so two rounds still leave one package beside the
  // source folder.
  EXPECT_EQ(left.size(), 2u) << "src and file.dat only: nothing temporary";
#ifndef _WIN32
  // Through a pipe, which cannot seek.
  const captured piped = shell(quoted(kvpak_program) + " pack " + quoted(dir / "src") + " -o - -q | cat > " +
                               quoted(dir / "piped.dat"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  // file.dat now holds the pak2 package of the last round, and the piped run names no format, so
  // this also depends on pak2 being the default. The pipeline's status is that of cat, which
  // leaves it to this comparison to show that the whole package came through.
  EXPECT_EQ(test::read_file(dir / "piped.dat"), test::read_file(dir / "file.dat"));
#endif
}

// ---------------------------------------------------------------------------------------------
// -q and -v

TEST(KvpakConventions, EveryCommandTakesQuietAndVerbose) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const std::string package = arg(dir / "p.dat");
  pack(dir, dir / "p.dat");
  // One command with the words that tell its levels apart. An empty quiet_drops marks a command
  // whose plain output has nothing for -q to remove.
  struct verbosity_case {
    std::vector<std::string> args;
    std::string verbose_only;  // said with -v, not without
    std::string quiet_drops;   // said without -q, not with it
  };
  // Each case runs five times with the same arguments: plain, then -q and -v after the command,
  // then both before it. That is why extract has -f, as its files exist from the second run on.
  std::vector<verbosity_case> cases = {
      {{"pack", arg(dir / "src"), "-o", arg(dir / "again.dat")}, "notes.md\n", "packed 3 files"},
      {{"list", package}, "offset", "3 entries"},
      {{"info", package}, "(others)", "largest entries"},
      {{"cat", package, "a.txt"}, "a.txt: 6 bytes", ""},
      {{"extract", package, "-C", arg(dir / "out"), "-f"}, shown("docs\\notes.md\n"), "extracted 3 files"},
      {{"verify", package}, "entry 'a.txt': sound", "no problems found"},
      {{"diff", package, package}, "  a.txt\n", "hold the same 3 entries"},
  };
  // mount, where FUSE can be used: in the background it is silent unless -v.
#ifndef _WIN32
  const fs::path mountpoint = dir / "mnt";
  // mount is tried only where it can work: the device and the unmount helper must exist, and a
  // trial run on a folder that does not exist must fail for some reason other than mounting being
  // "not available".
  if (fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3") &&
      kvpak({"mount", package, "/nonexistent"}).err.find("not available") == std::string::npos) {
    fs::create_directory(mountpoint);
    cases.push_back({{"mount", package, arg(mountpoint)}, "p.dat: a package\n", ""});
  }
#endif
  for (const auto& c : cases) {
    const std::string& command = c.args[0];
    // Joins both streams, since these checks are about whether something is said and not where.
    // The flag goes last; a null flag gives the plain run.
    auto with = [&](const char* flag) {
      auto args = c.args;
      if (flag) args.push_back(flag);
      const captured r = kvpak(args);
      EXPECT_EQ(r.status, 0) << command << " " << (flag ? flag : "") << ": " << r.err;
#ifndef _WIN32
      // A successful mount stays active after the command returns. It has to be undone before the
      // next run uses the same folder, and before the temporary folder is removed.
      if (command == "mount" && r.status == 0) {
        EXPECT_EQ(test::run_process("/usr/bin/fusermount3", {"-u", mountpoint.native()}), 0);
      }
#endif
      return r.out + r.err;
    };
    const std::string normal = with(nullptr), quiet = with("-q"), verbose = with("-v");
    // Before the command, as in `kvpak -v list x.dat`, they do what they do after it.
    auto before = [&](const char* flag) {
      auto args = c.args;
      // Position 0 puts the flag ahead of the command's name, where the program has to accept it
      // before it knows the command.
      args.insert(args.begin(), flag);
      const captured r = kvpak(args);
      EXPECT_EQ(r.status, 0) << flag << " " << command << ": " << r.err;
#ifndef _WIN32
      if (command == "mount" && r.status == 0) {
        EXPECT_EQ(test::run_process("/usr/bin/fusermount3", {"-u", mountpoint.native()}), 0);
      }
#endif
      return r.out + r.err;
    };
    const std::string quiet_before = before("-q"), verbose_before = before("-v");
    // info is left out because this small tree has no groups to fold, so "(others)" does not
    // appear even with -v.
    if (command != "info") {
      EXPECT_NE(verbose_before.find(c.verbose_only), std::string::npos) << "-v " << command << ": " << verbose_before;
    }
    // A search for an empty string succeeds at position 0 of any text, so a case without such
    // words would fail the check if it were not passed over.
    if (!c.quiet_drops.empty()) {
      EXPECT_EQ(quiet_before.find(c.quiet_drops), std::string::npos) << "-q " << command << ": " << quiet_before;
    }
    if (command == "info") {
      // info's -v shows every group instead of folding the smaller ones into "(others)"; this
      // tree has too few to fold, so -v must at least say everything the plain form does.
      EXPECT_EQ(verbose, normal);
    } else {
      EXPECT_NE(verbose.find(c.verbose_only), std::string::npos) << command << " -v: " << verbose;
      // The words must be absent from the plain output too; otherwise finding them with -v would
      // not show that -v added them.
      EXPECT_EQ(normal.find(c.verbose_only), std::string::npos) << command << ": " << normal;
    }
    if (!c.quiet_drops.empty()) {
      EXPECT_NE(normal.find(c.quiet_drops), std::string::npos) << command << ": " << normal;
      EXPECT_EQ(quiet.find(c.quiet_drops), std::string::npos) << command << " -q: " << quiet;
    }
    // Holds for commands without quiet_drops as well: -q may leave the output as it was but never
    // lengthen it.
    EXPECT_LE(quiet.size(), normal.size()) << command;
  }
  // list -q: the names alone, one a line.
  EXPECT_EQ(kvpak({"list", package, "-q"}).out, shown("a.txt\ncaf\xC3\xA9\\menu.txt\ndocs\\notes.md\n"));
  EXPECT_EQ(kvpak({"--json", "list", package}).out, kvpak({"list", package, "--json"}).out);
}

// ---------------------------------------------------------------------------------------------
// JSON

TEST(KvpakConventions, EveryJsonDocumentHasTheSchemaAndExactNames) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const std::string package = arg(dir / "p.dat");
  pack(dir, dir / "p.dat");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", package, "--json"}, {"list", package, "--json", "--long"}, {"info", package, "--json"},
           {"verify", package, "--json"}}) {
    const captured r = kvpak(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    // Checked on the raw text because a parsed nlohmann::json object no longer keeps the order of
    // its keys. The ASSERT also ends the test before output of another shape reaches the parser.
    ASSERT_EQ(r.out.rfind("{\n  \"schema\": 1,\n", 0), 0u) << args[0] << ": schema first: " << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["package"], package);
    // The non-ASCII name, exactly, with no units beside it (verify names entries with problems only).
    if (args[0] != "verify") {
      EXPECT_NE(r.out.find("\"caf\xC3\xA9\\\\menu.txt\""), std::string::npos) << args[0] << ": " << r.out;
    }
    // The exact units are given only for names that JSON text cannot carry faithfully, and this
    // tree has none.
    EXPECT_EQ(r.out.find("_utf16"), std::string::npos);
  }
  const auto info = nlohmann::json::parse(kvpak({"info", package, "--json"}).out);
  EXPECT_EQ(info["format"], "pak2");
  EXPECT_EQ(info["entries"], 3);
  EXPECT_EQ(info["largest"][0]["name"], "docs\\notes.md");
  // The two small files hold 6 bytes ("alpha\n") and 5 bytes ("soup\n"), so with 28,890 for
  // notes.md the total should be 28,901.
  EXPECT_EQ(info["restored_size"], 6 + 5 + info["largest"][0]["restored_size"].get<int>());

  // A damaged stream: verify's findings, by entry.
  std::string bytes = test::read_file(dir / "p.dat");
  // XOR with a value other than zero always changes the byte, whatever it was. The offset counts
  // from the end, so it relies on the last entry's stream lying there.
  bytes[bytes.size() - 20] ^= 0x55;  // inside the last entry's stream
  dir.write("bad.dat", bytes);
  const captured bad = kvpak({"verify", arg(dir / "bad.dat"), "--json"});
  EXPECT_EQ(bad.status, 1);
  const auto findings = nlohmann::json::parse(bad.out);
  EXPECT_EQ(findings["sound"], false);
  ASSERT_EQ(findings["problems"].size(), 1u) << bad.out;
  // Entries are numbered from 0, so 2 is the third and last one, the one damaged above.
  EXPECT_EQ(findings["problems"][0]["entry"], 2);
  EXPECT_EQ(findings["problems"][0]["name"], "docs\\notes.md");
}

TEST(KvpakConventions, ANameThatIsNotUnicodeIsEscapedBesideItsExactUnits) {
#ifdef _WIN32
  GTEST_SKIP() << "makes a file whose name holds a byte that is not UTF-8, which only POSIX names can";
#else
  test::temp_dir dir;
  dir.write("src/ok.txt", "ok");
  // The name holds the byte FF followed by the plain characters "{0xFF}", the same text that the
  // tool writes as the escape for that byte. The '{' also ends the hex escape in the C++ literal.
  dir.write(fs::path("src") / std::string("bad\xFF{0xFF}.txt"), "bad");
  const std::string package = arg(dir / "p.dat");
  pack(dir, dir / "p.dat");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", package, "--json"}, {"info", package, "--json"}}) {
    const auto doc = nlohmann::json::parse(kvpak(args).out);
    const auto& entries = args[0] == "list" ? doc["entries"] : doc["largest"];
    // There are just two entries, so the one not called ok.txt is the one wanted, and the position
    // in the list does not matter.
    const auto entry = *std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e["name"] != "ok.txt"; });
    // The escape and a literal "{0xFF}" look alike in the string; the units tell them apart.
    EXPECT_EQ(entry["name"], "bad{0xFF}{0xFF}.txt") << args[0];
    std::vector<std::uint32_t> units;
    // All other characters are ASCII, where the unit equals the byte. The cast to unsigned char
    // keeps FF from turning into a huge number where char is signed.
    for (char c : std::string("bad\xFF{0xFF}.txt")) units.push_back(static_cast<unsigned char>(c));
    // Index 3 follows "bad". The value is 0xDC00 plus the byte: 0xDC00 + 0xFF = 0xDCFF.
    units[3] = 0xDCFF;  // the byte that is not UTF-8, as its lone surrogate
    EXPECT_EQ(entry["name_utf16"].get<std::vector<std::uint32_t>>(), units) << args[0];
  }
#endif
}

// ---------------------------------------------------------------------------------------------
// extract --skip-existing

TEST(KvpakConventions, SkipExistingKeepsWhatIsThereAndExtractsTheRest) {
  test::temp_dir dir;
  make_tree(dir, "src");
  const std::string package = arg(dir / "p.dat");
  pack(dir, dir / "p.dat");
  ASSERT_EQ(kvpak({"extract", package, "-C", arg(dir / "out"), "-q"}).status, 0);
  // The new text differs from the packed "alpha\n", so replacing the file would show. With
  // notes.md removed next, one of the three entries is missing and two are there.
  dir.write("out/a.txt", "changed by hand");
  fs::remove(dir / "out" / "docs" / "notes.md");

  const captured r = kvpak({"extract", package, "-C", arg(dir / "out"), "--skip-existing"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The size in the brackets is copied from the output itself, so only the words and counts around
  // it are fixed: one file written, in the singular, and two kept.
  EXPECT_EQ(r.out, "extracted 1 file (" + std::string(r.out.substr(r.out.find('(') + 1, r.out.find(')') - r.out.find('(') - 1)) +
                       ") into " + arg(dir / "out") + "; 2 kept as they were\n");
  EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "changed by hand");
  EXPECT_EQ(test::read_file(dir / "out" / "docs" / "notes.md"), test::read_file(dir / "src" / "docs" / "notes.md"));

  // Without it, every existing file is an error that names both ways out.
  const captured again = kvpak({"extract", package, "-C", arg(dir / "out")});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already (--force replaces it, --skip-existing keeps it)"), std::string::npos)
      << again.err;
}

// ---------------------------------------------------------------------------------------------
// Widths on a terminal

TEST(KvpakConventions, InfoAlignsColumnsByDisplayWidth) {
  test::temp_dir dir;
  dir.write(fs::path("src") / fs::path(u8"\u65e5\u672c\u8a9e") / "x.bin", std::string(3000, 'x'));  // two columns each
  // The four labels' worth of trouble is in the widths: this folder with its '\\' takes 4 columns,
  // the one above 7 and "plain\\" 6, while their byte lengths are 7, 10 and 6. Padding by bytes
  // would put the bars out of line.
  dir.write(fs::path("src") / fs::path(u8"e\u0301t\u00e9") / "y.bin", std::string(2000, 'y'));  // a combining accent
  dir.write("src/plain/z.bin", std::string(1000, 'z'));
  pack(dir, dir / "p.dat");
  const captured r = kvpak({"info", arg(dir / "p.dat")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  const auto chart = std::find(lines.begin(), lines.end(), "by top folder");
  ASSERT_NE(chart, lines.end()) << r.out;
  std::vector<std::size_t> bar_columns;
  // The rows run from the heading to the next blank line. What stands before the first '#' is the
  // indent, the label and its padding, so its width is the column where the bar starts.
  for (auto it = chart + 1; it != lines.end() && !it->empty(); ++it)
    bar_columns.push_back(columns_of(it->substr(0, it->find('#'))));
  // Needed before the elements are read by index below.
  ASSERT_EQ(bar_columns.size(), 3u) << r.out;
  EXPECT_EQ(bar_columns[0], bar_columns[1]) << r.out;
  EXPECT_EQ(bar_columns[1], bar_columns[2]) << r.out;
  // Three characters of two columns and the '\\' make 7; with an indent of 2 and one space the
  // bars start after 10 columns.
  EXPECT_EQ(bar_columns[0], 2 + 7 + 1u) << "indent, the widest label (three wide characters and '\\'), a space";
}

TEST(KvpakConventions, TheProgressLineFitsTheTerminalWithWholeFields) {
#ifdef _WIN32
  GTEST_SKIP() << "drives a POSIX pseudo-terminal";
#else
  test::temp_dir dir;
  make_tree(dir, "src");
  // Every field the line may hold; a line is some of them, whole, two spaces apart.
  const std::regex field(
      R"(pass [12]/2|compressing to measure|writing|preparing [\d,]+ files|\([\d.]+ [KMGT]?i?B\)|)"
      R"(\[[#-]{20}\]|[\d,]+/[\d,]+ files|[\d,]+ files|[\d.]+ [KMGT]?i?B/[\d.]+ [KMGT]?i?B|[\d.]+ [KMGT]?i?B/s|)"
      R"([\d.:]+( s)?( left)?)");
  // From a width where few fields fit to one with ample room, so that leaving fields out is
  // exercised as well as showing them.
  for (unsigned short columns : {24, 40, 60, 100}) {
    for (const char* format : {"pak0", "pak2"}) {
      SCOPED_TRACE(std::to_string(columns) + " columns, " + format);
      int status = -1;
      const std::string seen = test::run_on_terminal(
          kvpak_program, {"pack", arg(dir / "src"), "-o", arg(dir / "t.dat"), "--format", format}, status, columns);
      EXPECT_EQ(status, 0) << seen;
      std::size_t drawn = 0;
      std::size_t at = 0;
      // Each redraw starts with '\r' and reaches to the next '\r' or line end. In "\rabc\rde\n"
      // the loop sees "abc" and then "de".
      while ((at = seen.find('\r', at)) != std::string::npos) {
        const std::size_t end = seen.find_first_of("\r\n", at + 1);
        std::string line = seen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // Stays on the character that ended the line and does not step over it, because a '\r'
        // there is also the start of the next redraw.
        at = end == std::string::npos ? seen.size() : end;
        while (!line.empty() && line.back() == ' ') line.pop_back();  // wiping a longer line before
        // Neither case counts as drawn, so the check after the loop still demands at least one
        // real progress line.
        if (line.empty() || line.rfind("packed ", 0) == 0) continue;  // wiped, or the summary after it
        ++drawn;
        // Strictly less, so the last column stays free: on 24 columns a line may take 23. A line
        // that filled the width could wrap, and '\r' would then return to the wrong row.
        EXPECT_LT(columns_of(line), columns) << "'" << line << "'";
        std::size_t from = 0;
        for (;;) {
          const std::size_t gap = line.find("  ", from);
          const std::string part = line.substr(from, gap == std::string::npos ? std::string::npos : gap - from);
          // regex_match must cover the whole part, so a field cut short, such as a bar without its
          // ']', fails. A gap of three spaces fails too, as the next part would begin with a
          // space.
          EXPECT_TRUE(std::regex_match(part, field)) << "'" << part << "' in '" << line << "'";
          if (gap == std::string::npos) break;
          from = gap + 2;
        }
      }
      // Without this the test would pass when no progress line was drawn, since the checks above
      // would never run.
      EXPECT_GT(drawn, 0u) << seen;
    }
  }
#endif
}

}  // namespace
