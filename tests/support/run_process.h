// Runs a program as a child process and waits for it: for the end-to-end tests of the tools,
// with its output captured or on a pseudo-terminal where a test looks at what it says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct process_options {
  std::filesystem::path working_dir;     // empty: the test's own
  std::optional<std::uint64_t> file_size_limit;  // POSIX only: RLIMIT_FSIZE for the child, in bytes
};

// Runs `program` with `args` (argv[1] onward, passed exactly, empty ones included) and returns
// its exit status as the operating system reports it (on POSIX 0..255, so -1 shows as 255), or
// -1000 when it could not be started or did not end normally.
int run_process(const std::filesystem::path& program, const std::vector<std::filesystem::path::string_type>& args,
                const process_options& options = {});

#ifdef _WIN32
// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg);
#endif

// The exit status that a program's `return -1` shows as.
#ifdef _WIN32
inline constexpr int exit_failure_status = -1;
#else
inline constexpr int exit_failure_status = 255;
#endif

struct captured {
  int status = -1000;  // the exit status, or -1000 when it could not be run or did not end normally
  std::string out, err;
  std::uint64_t peak_memory = 0;  // POSIX: the child's peak resident set, in bytes
};

// A path as a command-line argument: bytes on POSIX, UTF-8 on Windows (run_captured turns it
// back into UTF-16 there).
std::string arg(const std::filesystem::path& p);

// Runs `program` with `args`, its stdin read from the file `input` (empty: no input), stdout and
// stderr captured through files, so that neither can fill a pipe and stall the child. With
// `discard_output`, stdout goes nowhere (for commands that write gigabytes). Safe on several
// threads at once.
captured run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {}, bool discard_output = false);

#ifndef _WIN32
// Runs `program` with a pseudo-terminal of `columns` columns as its stdin, stdout and stderr;
// returns all it wrote there, and its exit status in `status`.
std::string run_on_terminal(const std::filesystem::path& program, const std::vector<std::string>& args, int& status,
                            unsigned short columns = 120);
#endif

}  // namespace test
