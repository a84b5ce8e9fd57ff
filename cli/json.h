// JSON for scripts, the same conventions in every command that writes it.
//
// Every document is an object whose first member is "schema": 1, the version of these
// conventions: it goes up only when a member changes its meaning or goes away (new members
// may appear without it). Sizes are numbers of bytes. A name that is valid Unicode is its
// exact string; one that is not (a lone surrogate on Windows, bytes that are not UTF-8 on
// POSIX) is written with those units escaped as {U+D800} or {0xFF}, and the member "<key>_utf16"
// beside it holds the name's exact UTF-16 code units, so that its presence tells the two apart.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cli::json {

using value = nlohmann::ordered_json;

inline constexpr int schema = 1;

// A new document: {"schema": 1}.
value document();

// Sets object[key] to `name` by the rules above (and object[key + "_utf16"] when needed).
void put_name(value& object, const std::string& key, std::u16string_view name);

// Writes `document` to stdout, indented by two, with a newline.
void print(const value& document);

}  // namespace cli::json
