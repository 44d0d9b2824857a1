// Questions and probes at the same time on a multi-threaded run time: each has its own client, and every answer
// reaches the question that asked it; settings are loaded and saved meanwhile from other tasks.
#include "dovecask_ui/ai/transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include "base/async/join_set.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "fake_ai.hpp"

namespace dovecask::ui::ai {
namespace {

using namespace std::chrono_literals;

// Asks on a path of its own, whose scripted status (200 to 203: a 204 carries no body) and body tell the
// answers apart.
asio::awaitable<bool> concurrent_question(std::string base, int i) {
  auto ex = co_await asio::this_coro::executor;
  auto c = client(ex, true, 30s);
  if (!c) co_return false;
  const std::string path = "/q" + std::to_string(i);
  auto sending = send_json(prepare(*c, Provider::Local, base + path, "m" + std::to_string(i), std::nullopt),
                           nlohmann::json{{"i", i}});
  auto r = co_await std::move(sending);
  co_return r && r->status == 200 + i % 4 && r->document == nlohmann::json{{"path", path}};
}

asio::awaitable<bool> concurrent_probe(std::string base) {
  auto probing = local_models(base);
  auto models = co_await std::move(probing);
  co_return models == std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
}

asio::awaitable<bool> concurrent_settings(std::shared_ptr<testing::FakeHost> host, int i) {
  StoredSettings st;
  st.local_model = "model-" + std::to_string(i);
  st.openai_key.emplace("sk-" + std::to_string(i));
  if (!save_settings(*host, st)) co_return false;
  auto loaded = load_settings(*host);
  co_return loaded && loaded->local_model.starts_with("model-") && loaded->openai_key.has_value();
}

TEST(AiTransportConcurrentTest, QuestionsProbesAndSettingsAtOnce) {
  auto fake = fake_ai::Server::start({});
  ASSERT_TRUE(fake) << fake.error();
  constexpr int kQuestions = 24;
  for (int i = 0; i < kQuestions; ++i) {
    const std::string path = "/q" + std::to_string(i);
    (*fake)->set_reply(path, fake_ai::Reply{200 + i % 4, R"({"path":")" + path + R"("})"});
  }
  (*fake)->set_reply("/v1/models", fake_ai::Reply{200, fake_ai::models_body({"a", "b"})});
  auto host = std::make_shared<testing::FakeHost>();
  auto rt = base::async::testing::make_runtime(4);
  const std::string base = (*fake)->base_url();
  auto all = [&]() -> asio::awaitable<int> {
    base::async::JoinSet<bool> set(rt->handle());
    for (int i = 0; i < kQuestions; ++i) {
      set.spawn(concurrent_question(base, i));
      set.spawn(concurrent_probe(base));
      set.spawn(concurrent_settings(host, i));
    }
    int good = 0;
    for (;;) {
      auto next = set.join_next();
      auto done = co_await std::move(next);
      if (!done) break;
      if (done->result && *done->result) ++good;
    }
    co_return good;
  };
  const int ok = rt->block_on(all());
  EXPECT_EQ(ok, 3 * kQuestions);
  EXPECT_EQ(host->saves(), kQuestions);
}

}  // namespace
}  // namespace dovecask::ui::ai
