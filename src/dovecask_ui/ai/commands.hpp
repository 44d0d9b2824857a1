// The assistant's front-end commands, added to the shell's command table.
#pragma once

#include <memory>

#include "dovecask_ui/ai/host.hpp"
#include "dovecask_ui/commands/table.hpp"

namespace dovecask::ui::ai {

// ai_detect_local: no arguments; the servers that answer on this computer as a JSON array of {"name","url",
// "models"}; fails with load_settings' sentence.
void add_commands(commands::Table& table, std::shared_ptr<Host> host);

}  // namespace dovecask::ui::ai
