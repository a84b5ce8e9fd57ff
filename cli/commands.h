// The subcommands. Each adds itself to the application; when it runs, its exit status
// (report.h) is stored in `status`.
#pragma once

namespace CLI {
class App;
}

namespace cli {

void add_pack_command(CLI::App& app, int& status);
void add_list_command(CLI::App& app, int& status);
void add_info_command(CLI::App& app, int& status);
void add_cat_command(CLI::App& app, int& status);
void add_extract_command(CLI::App& app, int& status);
void add_verify_command(CLI::App& app, int& status);
void add_diff_command(CLI::App& app, int& status);
void add_mount_command(CLI::App& app, int& status);

}  // namespace cli
