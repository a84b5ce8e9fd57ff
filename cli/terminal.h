// stderr shared between messages and a status line that redraws itself in place.
//
// The progress bar lives on the last line of a terminal and is redrawn from its own thread;
// a warning printed meanwhile must not land in the middle of it. Both go through here, under
// one lock: a message first wipes the status line, and the next redraw puts it back below.
#pragma once

#include <string>
#include <string_view>

namespace cli::terminal {

// Replaces the status line with `line`, cut to the terminal's width.
void show_status(std::string_view line);
// Wipes the status line, if one is shown.
void clear_status();
// Writes `text` to stderr as whole lines, below any status line.
void message(std::string_view text);

}  // namespace cli::terminal
