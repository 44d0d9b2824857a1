// The assistant's front-end commands, added to the shell's command table.
#pragma once

#include <memory>

#include "dovecask_ui/ai/conversation.hpp"
#include "dovecask_ui/ai/host.hpp"
#include "dovecask_ui/commands/table.hpp"

namespace dovecask::ui::ai {

// The six commands; each answers JSON or one sentence:
//   ai_status: no arguments; {"mode","ready","answerer","problem"}.
//   ai_settings: no arguments; the settings view.
//   ai_save_settings: "settings" (the settings form); the view of what was saved.
//   ai_detect_local: no arguments; the servers that answer on this computer as a JSON array of {"name","url",
//     "models"}.
//   ai_ask: "question" (string), "excerpts" (array of {"name","text"}); {"answer","answerer","mode","sent"}.
//   ai_forget: no arguments; null.
// `history` is the conversation the shell state keeps (and forgets when the vault locks); by default the commands
// keep one of their own.
void add_commands(commands::Table& table, std::shared_ptr<Host> host,
                  std::shared_ptr<Conversation> history = std::make_shared<Conversation>());

}  // namespace dovecask::ui::ai
