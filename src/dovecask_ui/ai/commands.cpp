/*
 * Registers the six assistant commands, each in two stages. The handler in the table decodes the
 * arguments at once and returns an ArgError when they do not fit, so no coroutine starts for a
 * malformed call. Otherwise it returns a Body, which starts the matching coroutine when it is
 * called. The coroutines pass on a failure as the error of their Outcome and a result as JSON. The
 * handlers share one Host and one Conversation, so ai_forget empties the same history that ai_ask
 * reads and extends.
 */
#include "dovecask_ui/ai/commands.hpp"

#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/settings.hpp"

namespace dovecask::ui::ai {

namespace {

using commands::ArgError;
using commands::Args;
using commands::Body;
using commands::Outcome;

// Only the stored local URL is used, whichever provider is saved. Settings that cannot be read end
// the command before detection starts. With no server found the answer is an empty array, not
// null.
asio::awaitable<Outcome> detect_local(std::shared_ptr<Host> host) {
  auto settings = load_settings(*host);
  if (!settings) co_return std::unexpected(settings.error().error);
  auto detecting = detect(settings->local_url);
  const auto servers = co_await std::move(detecting);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : servers) out.push_back(to_json(s));
  co_return out;
}

asio::awaitable<Outcome> status_command(std::shared_ptr<Host> host) {
  auto checking = status(std::move(host));
  auto st = co_await std::move(checking);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return to_json(*st);
}

asio::awaitable<Outcome> settings_command(std::shared_ptr<Host> host) {
  auto view = show_settings(*host);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return to_json(*view);
}

// The form is moved out of the shared object, so its keys are not copied on the way; `input` holds
// a moved-from form afterwards.
asio::awaitable<Outcome> save_command(std::shared_ptr<Host> host, std::shared_ptr<SettingsInput> input) {
  auto view = save_settings_input(*host, std::move(*input));
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return to_json(*view);
}

asio::awaitable<Outcome> ask_command(std::shared_ptr<Host> host, std::shared_ptr<Conversation> history,
                                     std::string question, std::vector<Excerpt> excerpts) {
  auto asking = ask(std::move(host), std::move(history), std::move(question), std::move(excerpts));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return to_json(*answer);
}

asio::awaitable<Outcome> forget_command(std::shared_ptr<Conversation> history) {
  history->forget();
  co_return nlohmann::ordered_json();
}

// One entry that excerpt_from_json refuses fails the whole list, so a question never goes on with
// part of its excerpts. An empty array is accepted. The number of excerpts is not limited here.
std::expected<std::vector<Excerpt>, ArgError> excerpts_of(const Args& args) {
  auto list = args.array("excerpts");
  if (!list) return std::unexpected(list.error());
  std::vector<Excerpt> out;
  out.reserve(list->get().size());
  for (const auto& item : list->get()) {
    auto e = excerpt_from_json(item);
    if (!e) return std::unexpected(args.error("excerpts", "expected objects with the strings `name` and `text`"));
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

// The lambdas are not coroutines themselves: they pass their captures by value to a function whose
// coroutine frame then owns them, so a run stays valid after its Body is gone.
void add_commands(commands::Table& table, std::shared_ptr<Host> host, std::shared_ptr<Conversation> history) {
  table.add("ai_detect_local", [host](const Args&) -> std::expected<Body, ArgError> {
    return Body([host]() { return detect_local(host); });
  });
  table.add("ai_status", [host](const Args&) -> std::expected<Body, ArgError> {
    return Body([host]() { return status_command(host); });
  });
  table.add("ai_settings", [host](const Args&) -> std::expected<Body, ArgError> {
    return Body([host]() { return settings_command(host); });
  });
  table.add("ai_save_settings", [host](const Args& args) -> std::expected<Body, ArgError> {
    auto input = settings_input(args);
    if (!input) return std::unexpected(std::move(input.error()));
    // Shared: a Body may be copied, the form (with its keys) is not.
    auto form = std::make_shared<SettingsInput>(std::move(*input));
    return Body([host, form]() { return save_command(host, form); });
  });
  table.add("ai_ask", [host, history](const Args& args) -> std::expected<Body, ArgError> {
    auto question = args.string("question");
    if (!question) return std::unexpected(std::move(question.error()));
    auto excerpts = excerpts_of(args);
    if (!excerpts) return std::unexpected(std::move(excerpts.error()));
    // The captures are const inside this lambda, so `q` and `e` are copied into the run and the
    // Body keeps its own.
    return Body([host, history, q = std::move(*question), e = std::move(*excerpts)]() {
      return ask_command(host, history, q, e);
    });
  });
  table.add("ai_forget", [history](const Args&) -> std::expected<Body, ArgError> {
    return Body([history]() { return forget_command(history); });
  });
}

}  // namespace dovecask::ui::ai
