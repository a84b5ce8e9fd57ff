// Patterns as the command line gives them: `pack --exclude/--include/--exclude-from`, and the
// names `list`, `cat` and `extract` take (pattern.h has the syntax).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kvpak/entry.h>
#include <kvpak/package.h>

#include "cli/pattern.h"

namespace CLI {
class App;
}

namespace cli {

// The pattern in an argument; reports what is wrong with it and gives nothing when malformed.
std::optional<name_pattern> pattern_from_arg(std::string_view arg);

// One of pack's choosing options, in the order given.
struct choice_arg {
  enum class kind { exclude, include, exclude_from } what;
  std::string value;
};

// Adds --exclude, --include and --exclude-from to `cmd`.
void add_choice_options(CLI::App& cmd);
// Once `cmd` has been parsed: those options in the order they were given.
std::vector<choice_arg> choices_in_order(const CLI::App& cmd);

// The selection the options make, reading the --exclude-from files (one pattern a line; blank
// lines and lines beginning with '#' are passed over). Reports a malformed pattern or an
// unreadable file, then sets `status` and gives nothing.
std::optional<name_selection> selection_from(const std::vector<choice_arg>& args, int& status);

// The entries of `names` (in their order) that one of `patterns` matches. Reports each pattern
// that matches none, naming `package`, and sets `status` to failure then. A pattern without
// wildcards keeps its plain meaning: the entry of that name, or the entries below that folder.
std::vector<bool> entries_matching(const kvpak::entry_list& entries, const std::vector<std::string>& patterns,
                                   const std::string& package, int& status);

}  // namespace cli
