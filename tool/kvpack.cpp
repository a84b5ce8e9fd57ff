// kvpack SOURCE [OUTPUT]: packs every file below SOURCE into one package (format pak2).
//
// Exit status 0 when the package was written, -1 when no source folder was given, the build
// failed or anything went wrong on the way; arguments after the second are ignored. In a
// pipeline it prints nothing; a person at a terminal is told which files were left out. The
// work itself is kvpack_main.
#include "platform/win32.h"
#include "tool/kvpack_main.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/utf16.h"
#endif

namespace {

// Where the files left out are named: stderr when a person watches it, else nowhere.
std::FILE* warnings_stream() {
#ifdef _WIN32
  if (!::_isatty(::_fileno(stderr))) return nullptr;
  ::SetConsoleOutputCP(CP_UTF8);  // the names are written in UTF-8
  return stderr;
#else
  return ::isatty(STDERR_FILENO) == 1 ? stderr : nullptr;
#endif
}

}  // namespace

int wmain(int argc, platform_wchar** argv) {
  // On Windows wchar_t is UTF-16 of the same size as char16_t.
  return kvpack_main(argc, reinterpret_cast<const char16_t* const*>(argv), warnings_stream());
}

#ifndef _WIN32
// Arguments arrive as bytes; they become UTF-16 by the same mapping as every name, so that any
// folder name, valid UTF-8 or not, reaches the file system unchanged.
int main(int argc, char** argv) {
  // A write past the file-size limit (ulimit -f) then fails and ends the run with -1, instead of
  // the signal killing the program with a partial file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::u16string> text;
  text.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) text.push_back(platform::utf16_from_bytes(argv[i]));
  std::vector<char16_t*> args;
  for (auto& t : text) args.push_back(t.data());
  args.push_back(nullptr);
  return wmain(argc, args.data());
}
#endif
