// kvpak: the companion tool for people. Packs folders with feedback and in every format, and
// looks into packages: list, info, cat, extract, verify, diff. The packer that scripts rely on,
// kvpack, stays silent and unchanged; everything interactive lives here.
#include <CLI/CLI.hpp>
#include <kvpak/version.h>

#include <csignal>
#include <cstdio>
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
      "  kvpak diff old.dat new.dat        entries added, removed and changed");

  int status = cli::exit_ok;
  cli::add_pack_command(app, status);
  cli::add_list_command(app, status);
  cli::add_info_command(app, status);
  cli::add_cat_command(app, status);
  cli::add_extract_command(app, status);
  cli::add_verify_command(app, status);
  cli::add_diff_command(app, status);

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
    app.exit(e);
    return cli::exit_usage;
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
