/*
 * Registers shared options on a CLI11 command, writing results into variables of the caller, which
 * must outlive parsing.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>


namespace cli {

void add_verbosity(CLI::App& command, verbosity& level, const std::string& quiet, const std::string& verbose) {
  // Without either flag no callback runs, so the caller's initial level stands.
  auto* q = command.add_flag_callback("-q,--quiet", [&level] { level = verbosity::quiet; }, quiet);
  auto* v = command.add_flag_callback("-v,--verbose", [&level] { level = verbosity::verbose; }, verbose);
  q->excludes(v);
}

void add_jobs_option(CLI::App& command, unsigned& jobs, const std::string& help) {
  const CLI::Validator threads(
      [](std::string& text) -> std::string {
        // Nine digits at most keep std::stoul from overflowing: 999999999 fits even a 32-bit
        // unsigned long.
        const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) return "'" + text + "' is not a number; give 1 to 256 threads";
        const unsigned long n = std::stoul(text);
        if (n < 1 || n > 256) return text + " threads are out of range; give 1 to 256";
        // An empty string tells CLI11 that the value is accepted.
        return {};
      },
      "1..256");
  command.add_option("-j,--jobs", jobs, help)
      ->check(threads)
      ->default_str("one per core");
}

}  // namespace cli
