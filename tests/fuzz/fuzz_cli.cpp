// Fuzzes kvpak's verify and extract on whatever bytes a package file may hold, in-process and
// with the commands' own parsing of the command line.
//
// Neither may crash, hang or throw past the tool's own handling, and extract may write nothing
// outside the folder it is given: after every input the work folder holds exactly the package
// and the target folder.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "cli/commands.h"
#include "cli/report.h"

namespace fs = std::filesystem;

namespace {

// The tool's own road through a command line, as its entry point runs it: a wrong command line
// is the harness's fault, everything else is the tool's outcome.
int run(std::vector<std::string> args) {
  CLI::App app("kvpak", "kvpak");
  app.require_subcommand(1);
  int status = cli::exit_ok;
  cli::add_verify_command(app, status);
  cli::add_extract_command(app, status);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "harness: command line refused: %s\n", e.what());
    std::abort();
  } catch (const std::bad_alloc&) {
    return cli::exit_failed;
  } catch (const std::exception&) {
    return cli::exit_failed;
  }
  return status;
}

const fs::path& work() {
  static const fs::path path = fs::temp_directory_path() / ("kvpak-fuzz-cli-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = work() / "in.pak", target = work() / "out";
  fs::remove_all(work());
  fs::create_directories(work());
  {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    CHECK(f);
    CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    CHECK(std::fclose(f) == 0);
  }
  const int verified = run({"kvpak", "verify", input.string()});
  CHECK(verified == cli::exit_ok || verified == cli::exit_failed);
  const int extracted = run({"kvpak", "extract", input.string(), "-C", target.string()});
  CHECK(extracted == cli::exit_ok || extracted == cli::exit_failed);

  // Nothing was written beside the target folder, and the package is as it was.
  for (const auto& e : fs::directory_iterator(work())) CHECK(e.path() == input || e.path() == target);
  CHECK(fs::file_size(input) == size);
  return 0;
}
