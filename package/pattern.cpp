#include "kvpak/pattern.h"

#include "package/entry_names.h"

namespace kvpak {
namespace {

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

char32_t fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// The other case of an ASCII letter; anything else as it is.
char32_t other_case(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  if (c >= U'a' && c <= U'z') return c - (U'a' - U'A');
  return c;
}

// Characters, with surrogate pairs joined so that '?' and classes take a whole character; a
// lone surrogate (a name that is not valid Unicode) stands for itself. Separators become '/'.
std::u32string characters(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out += is_separator(u) ? U'/' : static_cast<char32_t>(u);
    }
  }
  return out;
}

}  // namespace

std::optional<name_pattern> name_pattern::parse(std::u16string_view text, std::string& error) {
  std::u32string p = characters(text);
  std::size_t start = 0;
  while (start < p.size() && p[start] == U'/') ++start;
  p.erase(0, start);
  const bool anchored_by_separator = start > 0;
  name_pattern out;
  while (!p.empty() && p.back() == U'/') {
    out.folders_only_ = true;
    p.pop_back();
  }
  if (p.empty()) {
    error = "an empty pattern matches no name";
    return std::nullopt;
  }

  for (std::size_t i = 0; i < p.size();) {
    token t;
    const char32_t c = p[i];
    if (c == U'*') {
      out.wildcards_ = true;
      std::size_t run = 0;
      while (i < p.size() && p[i] == U'*') ++run, ++i;
      if (run == 1) {
        t.what = token::kind::star;
      } else if ((i - run == 0 || p[i - run - 1] == U'/') && i < p.size() && p[i] == U'/') {
        t.what = token::kind::folders;  // "**/" as a whole folder level: the '/' goes with it
        ++i;
      } else {
        t.what = token::kind::any_run;
      }
    } else if (c == U'?') {
      out.wildcards_ = true;
      t.what = token::kind::one;
      ++i;
    } else if (c == U'[') {
      out.wildcards_ = true;
      t.what = token::kind::set;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) t.negated = true, ++j;
      const std::size_t first = j;
      for (; j < p.size() && (p[j] != U']' || j == first); ++j) {
        char32_t lo = p[j], hi = p[j];
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') hi = p[j += 2];
        if (hi < lo) {
          error = "the range in '[...]' runs backwards";
          return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (j >= p.size()) {
        error = "'[' has no closing ']' (write '[[]' for a '[' itself)";
        return std::nullopt;
      }
      i = j + 1;
    } else {
      t.c = fold(c);
      ++i;
    }
    out.tokens_.push_back(std::move(t));
  }
  // As in .gitignore, rsync and tar, a pattern with wildcards but no '/' within it is about the
  // last component wherever it lies: "*.psd" takes "art/b.psd". A name without wildcards keeps
  // naming that entry or folder at the top, and a '/' anywhere but at the end anchors.
  const bool anchored = anchored_by_separator || p.find(U'/') != std::u32string::npos;
  if (out.wildcards_ && !anchored) {
    token any_folders;
    any_folders.what = token::kind::folders;
    out.tokens_.insert(out.tokens_.begin(), std::move(any_folders));
  }
  return out;
}

// Whether token `t` may consume the character `c` (staying on itself for the runs).
bool name_pattern::step(const token& t, char32_t c) const {
  switch (t.what) {
    case token::kind::literal: return fold(c) == t.c;
    case token::kind::one:
    case token::kind::star: return c != U'/';
    case token::kind::any_run:
    case token::kind::folders: return true;
    case token::kind::set: {
      if (c == U'/') return false;
      bool in = false;
      for (const auto& [lo, hi] : t.ranges)
        in = in || (c >= lo && c <= hi) || (other_case(c) >= lo && other_case(c) <= hi);
      return in != t.negated;
    }
  }
  return false;
}

// The pattern as an automaton whose states are the token positions: all the states it can be
// in are carried along the name at once, so no pattern can make matching take more than
// (tokens x characters) steps. A "**/" run of folders has two states: at a folder boundary,
// where it may end (or match no folder at all), and within a folder name, which it must leave
// by a '/' first.
bool name_pattern::matches(std::u16string_view text) const {
  const std::u32string name = characters(text);
  const std::size_t n = tokens_.size();
  std::vector<char> now(n + 1, 0), next(n + 1, 0);
  std::vector<char> within(n, 0), within_next(n, 0);  // inside a folder name of a "**/" run
  // Runs may match nothing: being before one (at a boundary) is also being after it.
  auto close = [&](std::vector<char>& states) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto what = tokens_[k].what;
      if (states[k] && (what == token::kind::star || what == token::kind::any_run || what == token::kind::folders))
        states[k + 1] = 1;
    }
  };
  now[0] = 1;
  close(now);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char32_t c = name[i];
    // A match of the pattern that ends where a folder name ends takes everything below it.
    if (c == U'/' && now[n]) return true;
    std::fill(next.begin(), next.end(), 0);
    std::fill(within_next.begin(), within_next.end(), 0);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (tokens_[k].what == token::kind::folders) {
        if (!now[k] && !within[k]) continue;
        (c == U'/' ? next : within_next)[k] = 1;
        any = true;
        continue;
      }
      if (!now[k] || !step(tokens_[k], c)) continue;
      switch (tokens_[k].what) {
        case token::kind::star:
        case token::kind::any_run: next[k] = 1; break;
        default: next[k + 1] = 1;
      }
      any = true;
    }
    if (!any) return false;
    close(next);
    now.swap(next);
    within.swap(within_next);
  }
  return now[n] && !folders_only_;
}

bool name_selection::takes(std::u16string_view name) const {
  bool taken = rules_.empty() || !rules_.front().include;
  for (const rule& r : rules_)
    if (r.pattern.matches(name)) taken = r.include;
  return taken;
}

std::optional<name_pattern> name_pattern::parse(std::string_view text, std::string& error) {
  return parse(detail::asked_name(text), error);
}

bool name_pattern::matches(std::string_view name) const { return matches(detail::asked_name(name)); }

}  // namespace kvpak
