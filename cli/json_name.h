// Entry names in kvpak's JSON output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/text.h"

namespace cli {

// Sets "name" in `object` to the name as valid UTF-8 and, when that was not enough to hold it
// exactly, "name_utf16" to its UTF-16 units.
inline void put_name(nlohmann::json& object, const std::u16string& name) {
  bool exact = true;
  object["name"] = utf8_lossy(name, &exact);
  if (!exact) object["name_utf16"] = std::vector<std::uint32_t>(name.begin(), name.end());
}

}  // namespace cli
