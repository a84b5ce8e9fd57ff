// Options that several commands share, spelt, checked and explained the same way everywhere.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cli {

// How much a command says beyond its results and errors: -q/--quiet and -v/--verbose.
enum class verbosity { quiet, normal, verbose };

// Adds -q/--quiet and -v/--verbose (which exclude each other) to `command`, with what each
// does for it.
void add_verbosity(CLI::App& command, verbosity& level, const std::string& quiet, const std::string& verbose);

// Adds -j/--jobs N, 1 to 256 threads. A value that is not such a number is a usage error that
// says what was given and what is wanted.
void add_jobs_option(CLI::App& command, unsigned& jobs, const std::string& help);

}  // namespace cli
