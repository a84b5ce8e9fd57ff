// Patterns over entry names, for choosing what `pack` takes and what `list`, `cat` and
// `extract` work on.
//
// A pattern is matched against the whole entry name, with '/' between folders ('\' in either
// the pattern or the name counts as '/', since readers take one for the other), and ASCII
// letters match either case, as entry names compare:
//
//   *       any run of characters within one folder level (no '/')
//   ?       one character other than '/'
//   **      any run of characters, '/' included; "**/" matches no folder or any run of
//           folders, so "**/*.png" matches "a.png" and "img/ui/a.png"
//   [abc] [a-z] [!a-z]   one character (not '/') from the class, or not from it; a ']' right
//           after '[' or '[!' belongs to the class; "[*]" matches a '*' itself
//
// A pattern with wildcards and no '/' (but one at its end) matches the last component at any
// depth, as if "**/" stood before it: "*.psd" takes "art/b.psd". One with a '/' is anchored at
// the top ("/*.psd" takes "b.psd" alone), and so is a name without wildcards ("docs" is the
// top folder docs, not "src/docs").
//
// A pattern also matches every name below a folder it matches: "docs" takes "docs/a.txt", and
// a pattern ending in '/' ("build/") matches folders only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class name_pattern {
 public:
  // The pattern written in `text`; nothing, with `error` saying why, when it is malformed.
  static std::optional<name_pattern> parse(std::u16string_view text, std::string& error);

  // Whether `name` or one of the folders it lies in matches.
  bool matches(std::u16string_view name) const;
  // Whether the pattern uses any of * ? [ ] (otherwise it names one entry or folder).
  bool has_wildcards() const { return wildcards_; }

 private:
  struct token {
    enum class kind : unsigned char { literal, one, star, any_run, folders, set } what = kind::literal;
    char32_t c = 0;                                     // literal: folded
    bool negated = false;                               // set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // set: inclusive, as written
  };
  bool step(const token& t, char32_t c) const;

  std::vector<token> tokens_;
  bool folders_only_ = false;
  bool wildcards_ = false;
};

// An ordered list of --include and --exclude patterns. The last pattern that matches a name
// decides; a name that none matches is taken, unless the first pattern is an --include (then
// "--include '**/*.png'" alone means "only those").
class name_selection {
 public:
  void add(bool include, name_pattern pattern) { rules_.push_back({include, std::move(pattern)}); }
  bool empty() const { return rules_.empty(); }
  bool takes(std::u16string_view name) const;

 private:
  struct rule {
    bool include;
    name_pattern pattern;
  };
  std::vector<rule> rules_;
};

}  // namespace cli
