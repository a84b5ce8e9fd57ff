// The options every command shares (-q, -v, --json where it applies), accepted before the
// command as after it: `kvpak -v list x.dat` is `kvpak list x.dat -v`.
#pragma once

namespace CLI {
class App;
}

namespace cli {

// Adds those options to `app`, which then hands each one given before the command to the
// command's own option of that name, once the command line is parsed and before the command
// runs: the command's help, exclusions and effects stay its own. One that the command does not
// have ("kvpak --json cat ...") is a usage error.
void take_shared_options_before_command(CLI::App& app);

}  // namespace cli
