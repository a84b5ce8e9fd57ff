#pragma once

// Creates the folders on the way to the file `path` names; the path itself is not changed.
// True when they all exist afterwards (or the path has no folder part), false as soon as one
// cannot be created; deeper ones are then not attempted.
bool make_parent_dirs(const char16_t* path);
