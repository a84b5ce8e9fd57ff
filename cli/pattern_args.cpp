/*
 * Turns command line arguments into name patterns and applies them, either as an ordered selection
 * of excludes and includes or as one flag per package entry. For a selection, the options are
 * added before parsing, collected afterwards in the order given, and then made into patterns one
 * by one. Bad input is reported where it is found and passed back through an exit status, which is
 * left alone on success.
 */
#include "cli/pattern_args.h"

#include <CLI/CLI.hpp>
#include <kvpak/inspect.h>

#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

// In the order of choice_arg::kind, because choices_in_order() casts a position here to that enum;
// the help texts follow the same order.
constexpr const char* option_names[] = {"--exclude", "--include", "--exclude-from"};

// The lines of a pattern file that hold patterns: without line ends and trailing blanks,
// leaving out blank lines and comments.
std::vector<std::string> pattern_lines(const std::vector<unsigned char>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  auto finish = [&] {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Leading blanks are kept, so '#' begins a comment in the first column alone.
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    line.clear();
  };
  for (unsigned char c : bytes) {
    if (c == '\n')
      finish();
    else
      line += static_cast<char>(c);
  }
  // The last line may lack a line end; after a final '\n' this adds nothing.
  finish();
  return lines;
}

}  // namespace

std::optional<name_pattern> pattern_from_arg(std::string_view arg) {
  std::string why;
  auto pattern = name_pattern::parse(u16_from_arg(arg), why);
  if (!pattern) error("pattern '" + display_arg(arg) + "'", why);
  return pattern;
}

void add_choice_options(CLI::App& cmd) {
  const char* help[] = {
      "Leave out the files (and folders) that PATTERN matches; repeatable",
      "Take the files that PATTERN matches even when an earlier --exclude left them out; repeatable",
      "Leave out the patterns in FILE, one a line ('#' begins a comment)",
  };
  for (int i = 0; i < 3; ++i) {
    // Each use takes one value and all are kept, so that choices_in_order() can pair uses with
    // values.
    cmd.add_option(option_names[i])
        ->description(help[i])
        ->type_name(i == 2 ? "FILE" : "PATTERN")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
}

std::vector<choice_arg> choices_in_order(const CLI::App& cmd) {
  std::vector<choice_arg> order;
  std::size_t taken[3] = {};
  for (const CLI::Option* option : cmd.parse_order()) {
    for (int i = 0; i < 3; ++i) {
      if (option->get_name() != option_names[i]) continue;
      const auto& values = option->results();
      // parse_order() names an option once per use while results() holds all its values, so
      // taken[i] counts those handed out: --exclude a --include b --exclude c yields a, b, c.
      if (taken[i] < values.size()) order.push_back({static_cast<choice_arg::kind>(i), values[taken[i]++]});
    }
  }
  return order;
}

std::optional<name_selection> selection_from(const std::vector<choice_arg>& args, int& status) {
  name_selection selection;
  for (const choice_arg& arg : args) {
    std::vector<std::string> patterns{arg.value};
    if (arg.what == choice_arg::kind::exclude_from) {
      const auto bytes = os::read_whole_file(u16_from_arg(arg.value));
      if (!bytes) {
        error(display_arg(arg.value), "cannot be read: " + os::last_error_text());
        status = exit_failed;
        return std::nullopt;
      }
      patterns = pattern_lines(*bytes);
    }
    for (const std::string& text : patterns) {
      auto pattern = pattern_from_arg(text);
      if (!pattern) {
        status = exit_usage;
        return std::nullopt;
      }
      // Patterns from a file count as excludes, at the place where --exclude-from stood.
      selection.add(arg.what == choice_arg::kind::include, std::move(*pattern));
    }
  }
  return selection;
}

std::vector<bool> entries_matching(const kvpak::entry_list& entries, const std::vector<std::string>& patterns,
                                   const std::string& package, int& status) {
  std::vector<bool> matched(entries.size(), patterns.empty());
  for (const std::string& arg : patterns) {
    const auto pattern = pattern_from_arg(arg);
    if (!pattern) {
      // Goes on so that later patterns are checked too; a pattern without a match does not replace
      // this status below.
      status = exit_usage;
      continue;
    }
    // A name holding '[' or '*' is still itself: "a[1].txt" takes the entry of that name too.
    const std::u16string literal = u16_from_arg(arg);
    // Counted per pattern: one that hits only entries already matched is not reported.
    bool any = false;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (pattern->matches(entries.exact_name(i)) || kvpak::names_match(literal, entries.exact_name(i)))
        matched[i] = any = true;
    if (!any) {
      error(package, "has no entry " + std::string(pattern->has_wildcards() ? "matching '" : "named '") +
                         display_arg(arg) + "'");
      if (status == exit_ok) status = exit_failed;
    }
  }
  return matched;
}

}  // namespace cli
