// Text between the command line, the terminal and package names.
//
// Arguments and paths travel inside kvpak as byte strings: on POSIX the bytes the shell gave,
// on Windows WTF-8 (UTF-8 that may also carry lone surrogates, so that any Windows name
// survives the round trip). Package names are UTF-16; they reach the terminal through
// display(), which escapes whatever could confuse a reader or a terminal.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// The UTF-16 path for an argument, and back.
std::u16string u16_from_arg(std::string_view arg);
std::string arg_from_u16(std::u16string_view text);

// A name or path for people: UTF-8, with control characters, lone surrogates and (on POSIX)
// bytes that are not UTF-8 written as {U+001B} or {0xFF}, so that no name can move the cursor,
// change colours or hide part of itself. On POSIX folders are separated by '/', which people
// type there, also in entry names (stored with '\'), and the unit U+DC5C, which stands for
// a '\' byte within a POSIX name, is shown as that '\'.
std::string display(std::u16string_view name);
std::string display_arg(std::string_view arg);

// Valid UTF-8 for JSON: the text itself when it is valid Unicode; else each lone surrogate
// written as display() writes it ({0xFF}, {U+D800}). `exact` tells whether nothing was escaped.
std::string utf8_escaped(std::u16string_view text, bool* exact = nullptr);

}  // namespace cli
