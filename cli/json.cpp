/*
 * Builds and prints the JSON that commands share: document() starts an object, put_name() adds
 * names and print() writes the result.
 */
#include "cli/json.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli/text.h"

namespace cli::json {

value document() {
  value doc = value::object();
  doc["schema"] = schema;
  return doc;
}

void put_name(value& object, const std::string& key, std::u16string_view name) {
  bool exact = true;
  object[key] = utf8_escaped(name, &exact);
  // utf8_escaped() clears `exact` when the escaped text alone cannot give the name back.
  if (!exact) object[key + "_utf16"] = std::vector<std::uint32_t>(name.begin(), name.end());
}

void print(const value& document) {
  const std::string text = document.dump(2);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace cli::json
