// The assistant's questions against the fake providers on loopback and the faked vault: a plain fake for a server
// on this computer and a TLS fake standing in for both cloud providers, aimed at through the test seams.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/ai/target.hpp"
#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "fake_ai.hpp"
#include "fixture_relay.hpp"

namespace dovecask::ui::ai::ai_testing {

using nlohmann::json;
using namespace std::chrono_literals;

#ifdef DC_TEST_SEAMS
#define REQUIRE_SEAMS() (void)0
#else
#define REQUIRE_SEAMS() GTEST_SKIP() << "needs a build with -DDC_TEST_SEAMS=ON (make test)"
#endif

inline const std::string kOpenaiKey = "sk-MARKER-openai-4d1e";
inline const std::string kAnthropicKey = "sk-MARKER-anthropic-9c2b";
inline const std::string kDot = " \xc2\xb7 ";

inline std::string anthropic_reply(const std::string& text) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"stop_reason", "end_turn"}}
      .dump();
}

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The vault, the conversation and the commands; a plain fake for a server on this computer (found at its saved
// address) and a TLS fake standing in for both cloud providers.
struct Fixture {
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<Conversation> history = std::make_shared<Conversation>();
  commands::Table table;
  std::unique_ptr<fake_ai::Server> local, cloud;

  Fixture() {
    add_commands(table, host, history);
    auto l = fake_ai::Server::start({});
    EXPECT_TRUE(l) << l.error();
    local = std::move(*l);
    local->set_reply("/v1/models", {200, fake_ai::models_body({"m-local"})});
    local->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("local answer")});
    fake_ai::Options o;
    auto id = fixture_relay::create_identity({"localhost", "127.0.0.1"});
    EXPECT_TRUE(id) << id.error();
    o.tls = std::move(*id);
    auto c = fake_ai::Server::start(std::move(o));
    EXPECT_TRUE(c) << c.error();
    cloud = std::move(*c);
    cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("openai answer")});
    cloud->set_reply(std::string(kMessagesPath), {200, anthropic_reply("claude answer")});
#ifdef DC_TEST_SEAMS
    test_seams::set_extra_root(cloud->ca_der());
    test_seams::set_cloud_bases(cloud->base_url("localhost"), cloud->base_url("localhost"));
#endif
  }
  ~Fixture() {
#ifdef DC_TEST_SEAMS
    test_seams::reset();
#endif
  }

  void use(const std::string& provider, const std::string& anthropic_model = "claude-x") {
    host->put(std::string(kSettingsSecret),
              json{{"version", 1}, {"provider", provider}, {"local_url", local->base_url()}, {"local_model", ""},
                   {"openai_model", "gpt-x"}, {"anthropic_model", anthropic_model}, {"openai_key", kOpenaiKey},
                   {"anthropic_key", kAnthropicKey}}
                  .dump());
  }

  commands::Reply call(const std::string& name, const json& args) {
    auto rt = base::async::testing::make_runtime(2);
    return rt->block_on(table.call(name, args.dump()));
  }
  commands::Reply ask(const std::string& question, const json& excerpts = default_excerpts()) {
    return call("ai_ask", {{"question", question}, {"excerpts", excerpts}});
  }
  static json default_excerpts() { return json::array({json{{"name", "Receipt.pdf"}, {"text", "Total 42"}}}); }

  std::size_t requests() const { return local->requests().size() + cloud->requests().size(); }
  // The chat requests (not the model probes) made so far.
  std::vector<fake_ai::SeenRequest> chats() const {
    std::vector<fake_ai::SeenRequest> out;
    for (const auto* f : {local.get(), cloud.get()})
      for (auto& r : f->requests())
        if (r.target != "/v1/models") out.push_back(r);
    return out;
  }
};

inline std::vector<Turn> pairs(std::initializer_list<int> numbers) {
  std::vector<Turn> out;
  for (const int n : numbers) {
    out.push_back({"user", "q" + std::to_string(n)});
    out.push_back({"assistant", "a" + std::to_string(n)});
  }
  return out;
}

// The "messages" of a chat request's body as turns.
inline std::vector<Turn> messages_of(const fake_ai::SeenRequest& r) {
  std::vector<Turn> out;
  const json body = json::parse(r.body);
  for (const auto& m : body.at("messages"))
    out.push_back({m.at("role").get<std::string>(), m.at("content").get<std::string>()});
  return out;
}

inline std::string message_for(const std::string& question) {
  return "Excerpts from my files:\n\n<excerpt file=\"Receipt.pdf\">\nTotal 42\n</excerpt>\n\nQuestion: " + question;
}

// Runs one question on a thread and run time of its own.
struct InFlight {
  commands::Reply reply;
  std::thread thread;
  InFlight(Fixture& f, std::string question)
      : thread([this, &f, q = std::move(question)] { reply = f.ask(q); }) {}
  void join() { thread.join(); }
};

inline void wait_for_chats(const Fixture& f, std::size_t n) {
  while (f.chats().size() < n) std::this_thread::sleep_for(1ms);
}

}  // namespace dovecask::ui::ai::ai_testing
