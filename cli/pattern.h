// The library's name patterns (<kvpak/pattern.h>), under the names the commands use.
#pragma once

#include <kvpak/pattern.h>

namespace cli {

using kvpak::name_pattern;
using kvpak::name_selection;

}  // namespace cli
