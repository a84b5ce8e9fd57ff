#pragma once

#include <cstdio>

// The whole work of `kvpack SOURCE [OUTPUT]` for one command line, as `wmain` receives it:
// argv[1] is the source folder, argv[2] (optional) the output file, later arguments are
// ignored; argv[1] "--help" or "-h" prints the usage and "--version" the version on stdout,
// and nothing is packed. Returns the exit status: 0 when the package was written (or the text
// printed), -1 otherwise. Silent, but for the files left out, which it names on `warnings`
// when given one (the program gives its stderr when that is a terminal). Kept apart from the
// program's entry point so that tests can run it in-process, under the platform's fault seam.
int kvpack_main(int argc, const char16_t* const* argv, std::FILE* warnings = nullptr);
