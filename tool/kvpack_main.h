#pragma once

// The whole work of `kvpack SOURCE [OUTPUT]` for one command line, as `wmain` receives it:
// argv[1] is the source folder, argv[2] (optional) the output file, later arguments are
// ignored. Returns the exit status: 0 when the package was written, -1 otherwise. Prints
// nothing. Kept apart from the program's entry point so that tests can run it in-process,
// under the platform's fault seam.
int kvpack_main(int argc, const char16_t* const* argv);
