// The status and the ask road.
#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include "base/unicode.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/bodies.hpp"
#include "dovecask_ui/ai/target.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

namespace s = sentences;

// Answers the assistant's two requests, its status and a question. For status, settings that lead
// to no usable target are a result with a sentence in it, and only failing to load the settings is
// an error. A question is bounded first, then the settings are read, the target resolved, one
// request sent and its reply parsed; the first step that fails ends it. The history is copied
// before sending and added to only once an answer is parsed, so a failed question leaves it as it
// was.
nlohmann::ordered_json to_json(const AiStatus& st) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["mode"] = mode_of(st.provider);
  o["ready"] = st.ready;
  o["answerer"] = st.answerer;
  // A missing problem becomes null, so the key is there either way.
  o["problem"] = st.problem ? nlohmann::ordered_json(*st.problem) : nlohmann::ordered_json();
  return o;
}

nlohmann::ordered_json to_json(const AiAnswer& a) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["answer"] = a.answer;
  o["answerer"] = a.answerer;
  o["mode"] = mode_of(a.provider);
  nlohmann::ordered_json sent = nlohmann::ordered_json::array();
  for (const auto& e : a.sent) sent.push_back(excerpt_to_json(e));
  o["sent"] = std::move(sent);
  return o;
}

asio::awaitable<std::expected<AiStatus, UiError>> status(std::shared_ptr<Host> host) {
  auto settings = load_settings(*host);
  if (!settings) co_return std::unexpected(std::move(settings.error().error));
  AiStatus out;
  // Taken before the settings are moved into resolve below.
  out.provider = settings->provider;
  auto resolving = resolve(std::move(*settings));
  const auto target = co_await std::move(resolving);
  if (target) {
    out.ready = true;
    out.answerer = target->answerer;
  } else {
    out.problem = target.error().sentence();
  }
  co_return out;
}

namespace {

// Everything of one question after its settings were read; the settings, the target (with its copy of the key)
// and the request are wiped when it ends.
asio::awaitable<std::expected<AiAnswer, UiError>> ask_with(StoredSettings settings, Conversation& history,
                                                            std::string question, std::vector<Excerpt> sent) {
  auto resolving = resolve(std::move(settings));
  auto target = co_await std::move(resolving);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // Other questions or a forget can change the history while this one waits for its reply. The
  // copy fixes the turns to send, and its generation tells remember which conversation they came
  // from.
  const Conversation::Copy before = history.copy();
  const std::string message = question_message(question, sent);
  const bool local = target->provider == Provider::Local;
  auto ex = co_await asio::this_coro::executor;
  auto http = client(ex, local, local ? kLocalAskTimeout : kCloudAskTimeout);
  if (!http) co_return std::unexpected(std::move(http.error()));
  const nlohmann::json body = target->provider == Provider::Anthropic
                                  ? anthropic_body(target->model, before.turns, message)
                                  : openai_body(target->model, before.turns, message);
  auto sending = send_json(prepare(*http, target->provider, target->url, target->model, target->key), body);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(transport_failure(reply.error(), local));
  // The status is judged before the document is parsed, so a 500 with the body {} names the
  // provider's trouble and not a missing answer.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(UiError(http_error(reply->status, target->provider)));

  std::string answer;
  if (target->provider == Provider::Anthropic) {
    auto parsed = parse_anthropic(reply->document);
    // This parser's error already holds the sentence, which keeps a refusal apart from an empty
    // reply. In the other branch any parse failure becomes the same sentence.
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    answer = std::move(*parsed);
  } else {
    auto parsed = parse_openai(reply->document);
    if (!parsed) co_return std::unexpected(UiError(s::kNoAnswer));
    answer = std::move(*parsed);
  }
  // Runs before the answer is moved out below. The bare question is stored without its excerpts,
  // and the pair is dropped if the conversation was forgotten meanwhile.
  history.remember(question, answer, kHistoryKept, before.generation);
  co_return AiAnswer{std::move(answer), std::move(target->answerer), target->provider, std::move(sent)};
}

}  // namespace

asio::awaitable<std::expected<AiAnswer, UiError>> ask(std::shared_ptr<Host> host,
                                                       std::shared_ptr<Conversation> history, std::string question,
                                                       std::vector<Excerpt> excerpts) {
  // Trimming comes first, so surrounding blanks do not use up the character limit.
  question = std::string(base::unicode::cut_chars(base::unicode::trim(question), kMaxQuestionChars));
  if (question.empty()) co_return std::unexpected(UiError(s::kTypeQuestion));
  std::vector<Excerpt> sent = limit_excerpts(std::move(excerpts));
  // Blank excerpts are dropped by the limit, so a list of nothing but blanks ends here too, before
  // the settings are read.
  if (sent.empty()) co_return std::unexpected(UiError(s::kNothingMatches));
  auto settings = load_settings(*host);
  if (!settings) co_return std::unexpected(std::move(settings.error().error));
  // ask_with holds only a reference to the conversation; the shared pointer in this coroutine's
  // frame keeps it alive until the wait is over.
  auto asking = ask_with(std::move(*settings), *history, std::move(question), std::move(sent));
  co_return co_await std::move(asking);
}

}  // namespace dovecask::ui::ai
