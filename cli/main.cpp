// kvpak: the companion tool for people. Packs folders with feedback and in every format, and
// looks into packages: list, info, cat, extract, verify, diff, mount. The packer that scripts
// rely on, kvpack, stays silent and unchanged; everything interactive lives here.
#include <CLI/CLI.hpp>
#include <kvpak/version.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command a mistyped `word` most likely meant: the only one it begins, else the nearest
// within two edits. Nothing when no command is near.
std::optional<std::string> nearest_command(const std::string& word, const std::vector<std::string>& commands) {
  std::vector<std::string> extending;
  for (const auto& c : commands)
    if (!word.empty() && c.compare(0, word.size(), word) == 0) extending.push_back(c);
  if (extending.size() == 1) return extending.front();
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const auto& c : commands) {
    const std::size_t d = edit_distance(word, c);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

// A wrong command line: "kvpak: <command>: <what>" and where to read more; exit status 2.
int usage_error(const std::string& command, const std::string& what) {
  const std::string help = command.empty() ? "kvpak --help" : "kvpak " + command + " --help";
  cli::error(command, what + "\nRun '" + help + "' for the options and examples.");
  return cli::exit_usage;
}

int run(std::vector<std::string> args) {
  CLI::App app("kvpak: packs folders into packages, and lists, shows, extracts and checks packages", "kvpak");
  app.set_version_flag("--version", std::string("kvpak ") + KVPAK_VERSION_STRING);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 when the work was done, 1 when it failed or found problems, 2 for a wrong\n"
      "command line. Run 'kvpak COMMAND --help' for a command's options and examples.\n\n"
      "Examples:\n"
      "  kvpak pack photos               pack the folder photos into photos.dat\n"
      "  kvpak list photos.dat --long    show its entries with offsets and sizes\n"
      "  kvpak extract photos.dat -C restored\n"
      "  kvpak verify photos.dat\n"
      "  kvpak diff old.dat new.dat        entries added, removed and changed\n"
      "  kvpak mount base.dat patch.dat /mnt/game   show both as one read-only folder");

  int status = cli::exit_ok;
  cli::add_pack_command(app, status);
  cli::add_list_command(app, status);
  cli::add_info_command(app, status);
  cli::add_cat_command(app, status);
  cli::add_extract_command(app, status);
  cli::add_verify_command(app, status);
  cli::add_diff_command(app, status);
  cli::add_mount_command(app, status);

  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    commands.push_back(command->get_name());
  std::string listed;
  for (const auto& c : commands) listed += (listed.empty() ? "" : ", ") + c;
  if (args.size() < 2) return usage_error("", "no command given; the commands are " + listed);
  if (args[1].empty() || (args[1][0] != '-' && std::find(commands.begin(), commands.end(), args[1]) == commands.end())) {
    const std::string shown = "unknown command '" + cli::display_arg(args[1]) + "'";
    if (auto meant = nearest_command(args[1], commands)) return usage_error("", shown + "; did you mean '" + *meant + "'?");
    return usage_error("", shown + "; the commands are " + listed);
  }

  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const auto parsed = app.get_subcommands();
    return usage_error(parsed.empty() ? "" : parsed.back()->get_name(), e.what());
  } catch (const std::bad_alloc&) {
    cli::error("kvpak", "out of memory");
    return cli::exit_failed;
  } catch (const std::exception& e) {
    cli::error("kvpak", e.what());
    return cli::exit_failed;
  }
  if (std::fflush(stdout) != 0) {
    cli::error("standard output", "cannot be written");
    return cli::exit_failed;
  }
  return status;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16; they travel on as WTF-8 (cli/text.h).
int wmain(int argc, wchar_t** argv) {
  cli::os::prepare_console();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.push_back(cli::arg_from_u16(reinterpret_cast<const char16_t*>(argv[i])));
  return run(std::move(args));
}
#else
// POSIX arguments are bytes and stay bytes until a path is made of them.
int main(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f) then fails and is reported like a full disk,
  // instead of the signal killing the program mid-way.
  std::signal(SIGXFSZ, SIG_IGN);
  return run(std::vector<std::string>(argv, argv + argc));
}
#endif
