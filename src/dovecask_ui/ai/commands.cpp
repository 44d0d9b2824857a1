#include "dovecask_ui/ai/commands.hpp"

#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/settings.hpp"

namespace dovecask::ui::ai {

namespace {

asio::awaitable<commands::Outcome> detect_local(std::shared_ptr<Host> host) {
  auto settings = load_settings(*host);
  if (!settings) co_return std::unexpected(settings.error().error);
  auto detecting = detect(settings->local_url);
  const auto servers = co_await std::move(detecting);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : servers) out.push_back(to_json(s));
  co_return out;
}

}  // namespace

void add_commands(commands::Table& table, std::shared_ptr<Host> host) {
  table.add("ai_detect_local", [host](const commands::Args&) -> std::expected<commands::Body, commands::ArgError> {
    return commands::Body([host]() { return detect_local(host); });
  });
}

}  // namespace dovecask::ui::ai
