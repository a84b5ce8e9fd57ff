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

#include "cli/before_command.h"
#include "cli/commands.h"
#include "cli/nearest_word.h"
#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace {

// A wrong command line: "kvpak: <command>: <what>" and where to read more; exit status 2.
int usage_error(const std::string& command, const std::string& what) {
  const std::string help = command.empty() ? "kvpak --help" : "kvpak " + command + " --help";
  cli::error(command, what + "\nRun '" + help + "' for the options and examples.");
  return cli::exit_usage;
}

// What is wrong with `word` where a command is due, when it is none.
std::optional<std::string> unknown_command(const std::string& word, const std::vector<std::string>& commands,
                                           const std::string& listed) {
  if (!word.empty() && std::find(commands.begin(), commands.end(), word) != commands.end()) return std::nullopt;
  const std::string shown = "unknown command '" + cli::display_arg(word) + "'";
  if (auto meant = cli::nearest_word(word, commands)) return shown + "; did you mean '" + *meant + "'?";
  return shown + "; the commands are " + listed;
}

// An option `command` does not have, with the nearest one it has when it is near.
std::string unknown_option(const std::string& given, const CLI::App& command) {
  const std::string option = given.substr(0, given.find('='));
  std::string said = "unknown option '" + cli::display_arg(option) + "'";
  if (option.rfind("--", 0) != 0) return said;
  std::vector<std::string> names;
  for (const CLI::Option* o : command.get_options())
    for (const std::string& name : o->get_lnames()) names.push_back("--" + name);
  if (auto meant = cli::nearest_word(option, names)) said += "; did you mean '" + *meant + "'?";
  return said;
}

// kvpak help [COMMAND]: the same text as kvpak --help, or kvpak COMMAND --help.
void add_help_command(CLI::App& app, const std::vector<std::string>& commands, const std::string& listed, int& status) {
  auto command = std::make_shared<std::string>();
  CLI::App* help = app.add_subcommand("help", "Show the commands, or a command's options and examples");
  help->add_option("COMMAND", *command, "The command to explain");
  help->callback([&app, commands, listed, &status, command] {
    if (command->empty()) {
      std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
      return;
    }
    if (const auto error = unknown_command(*command, commands, listed)) {
      status = usage_error("", *error);
      return;
    }
    std::fputs(app.get_subcommand(*command)->help(app.get_name()).c_str(), stdout);
  });
}

int run(std::vector<std::string> args) {
  CLI::App app("kvpak: packs folders into packages, and lists, shows, extracts and checks packages", "kvpak");
  app.set_version_flag("--version", std::string("kvpak ") + KVPAK_VERSION_STRING);
  // Options begin with '-' everywhere; on Windows too an argument beginning with '/' is a path
  // or an anchored pattern ("/*.txt"), not an option. Set before the commands, which inherit it.
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 when the work was done, 1 when it failed or found problems, 2 for a wrong\n"
      "command line. Run 'kvpak help COMMAND' (or 'kvpak COMMAND --help') for a command's options\n"
      "and examples. -q, -v and --json may come before the command as well as after it.\n\n"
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

  cli::take_shared_options_before_command(app);

  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    commands.push_back(command->get_name());
  std::string listed;
  for (const auto& c : commands) listed += (listed.empty() ? "" : ", ") + c;
  const std::string no_command = "no command given; the commands are " + listed;
  add_help_command(app, commands, listed, status);
  commands.push_back("help");

  // The command is the first word that is not an option (the shared options take no value).
  std::size_t at = 1;
  while (at < args.size() && args[at].size() > 1 && args[at][0] == '-') ++at;
  if (args.size() < 2) return usage_error("", no_command);
  if (at < args.size()) {
    if (const auto error = unknown_command(args[at], commands, listed)) return usage_error("", *error);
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
    const CLI::App& where = parsed.empty() ? app : *parsed.back();
    const std::string command = parsed.empty() ? "" : where.get_name();
    for (const std::string& extra : where.remaining()) {
      if (extra.size() > 1 && extra[0] == '-') return usage_error(command, unknown_option(extra, where));
    }
    if (parsed.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) return usage_error("", no_command);
    return usage_error(command, e.what());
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
