// Messages for people and the exit statuses every command shares.
//
// Every message names what it is about (a file, a folder, an entry) and says what went wrong
// in plain words: "kvpak: photos.dat: cannot be opened for reading".
#pragma once

#include <string_view>

namespace cli {

// 0: the work was done; 1: it failed or found problems; 2: the command line was wrong.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// "kvpak: <subject>: <cause>" on stderr; "kvpak: <cause>" when there is no subject.
void error(std::string_view subject, std::string_view cause);
// "kvpak: warning: <subject>: <cause>" on stderr.
void warning(std::string_view subject, std::string_view cause);

// Whether both are terminals (and may take a progress bar or a bar chart).
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace cli
