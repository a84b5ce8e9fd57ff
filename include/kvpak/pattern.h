/// @file
/// Patterns over entry names: what build_options::patterns chooses from a folder, and what a
/// tool chooses among a package's entries.
///
/// A pattern is matched against the whole entry name, with '/' between folders ('\' in either
/// the pattern or the name counts as '/', since readers take one for the other), and ASCII
/// letters match either case, as entry names compare:
///
///   *       any run of characters within one folder level (no '/')
///   ?       one character other than '/'
///   **      any run of characters, '/' included; "**/" matches no folder or any run of
///           folders, so "**/*.png" matches "a.png" and "img/ui/a.png"
///   [abc] [a-z] [!a-z]   one character (not '/') from the class, or not from it; a ']' right
///           after '[' or '[!' belongs to the class; "[*]" matches a '*' itself
///
/// A pattern with wildcards and no '/' but at its end matches the last component at any depth,
/// as in .gitignore, rsync and tar: "*.psd" takes "b.psd" and "art/b.PSD". A pattern with a '/'
/// at its start or within it is anchored at the top ("/*.psd" takes "b.psd" only), and so is a
/// name without wildcards ("docs" is the entry or folder "docs" at the top).
///
/// A pattern also matches every name below a folder it matches: "docs" takes "docs/a.txt", and
/// a pattern ending in '/' ("build/") matches folders only.
#ifndef KVPAK_PATTERN_H
#define KVPAK_PATTERN_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvpak {

/// One pattern over entry names, as described above.
class name_pattern {
 public:
  /// The pattern written in `text`; nothing, with `error` saying why, when it is malformed.
  static std::optional<name_pattern> parse(std::u16string_view text, std::string& error);
  /// The same for UTF-8 text.
  static std::optional<name_pattern> parse(std::string_view text, std::string& error);

  /// Whether `name` (as stored, or UTF-16 with '/') or one of the folders it lies in matches.
  bool matches(std::u16string_view name) const;
  /// The same for a UTF-8 name.
  bool matches(std::string_view name) const;
  /// Whether the pattern uses any of * ? [ ] (otherwise it names one entry or folder).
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

/// An ordered list of include and exclude patterns. The last pattern that matches a name
/// decides; a name that none matches is taken, unless the first pattern is an include (then
/// an include of "**/*.png" alone means "only those").
class name_selection {
 public:
  /// Appends a rule: names `pattern` matches are taken (`include`) or left out.
  void add(bool include, name_pattern pattern) { rules_.push_back({include, std::move(pattern)}); }
  /// Whether there is no rule (then every name is taken).
  bool empty() const { return rules_.empty(); }
  /// Whether `name` is chosen.
  bool takes(std::u16string_view name) const;

 private:
  struct rule {
    bool include;
    name_pattern pattern;
  };
  std::vector<rule> rules_;
};

}  // namespace kvpak

#endif  // KVPAK_PATTERN_H
