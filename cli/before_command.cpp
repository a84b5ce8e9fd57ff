#include "cli/before_command.h"

#include <CLI/CLI.hpp>

namespace cli {

void take_shared_options_before_command(CLI::App& app) {
  auto* quiet = app.add_flag("-q,--quiet")->description("Say less: the command's own -q, given before it");
  auto* verbose = app.add_flag("-v,--verbose")->description("Say more: the command's own -v, given before it");
  quiet->excludes(verbose);
  app.add_flag("--json")->description("JSON for scripts (list, info, verify, diff): their own --json, given before them");
  app.parse_complete_callback([&app] {
    for (CLI::App* command : app.get_subcommands()) {
      for (const char* name : {"--quiet", "--verbose", "--json"}) {
        if (app.get_option(name)->count() == 0) continue;
        CLI::Option* own = command->get_option_no_throw(name);
        if (!own) throw CLI::ValidationError(std::string(name) + " does not apply to '" + command->get_name() + "'");
        if (own->count() > 0) continue;
        for (const CLI::Option* excluded : own->get_excludes())
          if (excluded->count() > 0) throw CLI::ExcludesError(own->get_name(), excluded->get_name());
        // As CLI11 sets its own flags from elsewhere (the version flag): a result, then the
        // option's callback, which sets what the command reads.
        own->add_result("true");
        own->run_callback();
      }
    }
  });
}

}  // namespace cli
