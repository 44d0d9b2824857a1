// Servers on this computer: the local address rule, one probe against the fake server, and detection at the two
// usual addresses in a network namespace of the test's own.
#include "dovecask_ui/ai/local.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/own_netns.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/target.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "dovecask_ui/sentences.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "fake_ai.hpp"

namespace dovecask::ui::ai {
namespace {

using namespace std::chrono_literals;

TEST(LocalAddressTest, AcceptedAddressesAndTheirBase) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"  http://127.0.0.1:11434/v1/  ", "http://127.0.0.1:11434"},
      {"HTTP://LocalHost:1234/x?y#z", "http://localhost:1234"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"https://127.0.0.1:443/", "https://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.5.6.7:9000", "http://127.5.6.7:9000"},
      // The URL standard's other spellings of IPv4 and IPv6 hosts.
      {"http://127.1:11434", "http://127.0.0.1:11434"},
      {"http://0x7f.1:11434", "http://127.0.0.1:11434"},
      {"http://2130706433:11434", "http://127.0.0.1:11434"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:1234", "http://[::1]:1234"},
      {"http://LOCALHOST", "http://localhost"},
      {"\xe2\x80\x83http://127.0.0.1:1234\xc2\xa0\n", "http://127.0.0.1:1234"},  // Unicode white space
      {"https://localhost:8443/v1/models", "https://localhost:8443"},
  };
  for (const auto& [in, out] : accepted) {
    const auto r = local_base_url(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(LocalAddressTest, RefusedAddresses) {
  const std::vector<std::string> refused = {
      "127.0.0.1:11434",
      "localhost:11434",
      "ftp://127.0.0.1",
      "http://192.168.1.10:11434",
      "http://0.0.0.0:11434",
      "http://[::ffff:127.0.0.1]:11434",
      "http://[::]:11434",
      "http://[::2]:11434",
      "http://localhost.:11434",
      "http://user@127.0.0.1:11434",
      "http://user:pw@localhost:11434",
      "http://:pw@127.0.0.1:11434",
      "",
      "   ",
      "http://128.0.0.1",
      "http://localhost.example:1234",
      "ws://127.0.0.1:1234",
      "http://[::1",
  };
  for (const auto& in : refused) {
    const auto r = local_base_url(in);
    // Must end the test on an accepted address, because error() may not be called on an expected
    // that holds a value.
    ASSERT_FALSE(r) << in << " -> " << *r;
    EXPECT_EQ(r.error().sentence(), sentences::kNotLocalAddress);
  }
}

// Blocks until the probe is over, so a row whose server hangs costs the whole of kProbeTimeout.
std::optional<std::vector<std::string>> probe(const std::string& base) {
  auto rt = base::async::testing::make_runtime(2);
  return rt->block_on(local_models(base));
}

TEST(LocalProbeTest, WhatCountsAsAModelList) {
  auto fake = fake_ai::Server::start({});
  ASSERT_TRUE(fake) << fake.error();
  auto& f = **fake;
  using V = std::vector<std::string>;
  struct Row {
    std::string name;
    fake_ai::Reply reply;
    // An empty optional means the answer was no model list; an engaged but empty vector means a
    // server that answered and has no models. The comparison below tells the two apart.
    std::optional<V> models;
  };
  // Only the shape of the answer matters: a wrong entry inside "data" is skipped and repeated ids
  // stay, but a wrong status, top level or "data" type discards the whole answer. The row over the
  // cap is one byte too long, which fails the request instead of cutting the body short.
  const std::vector<Row> rows = {
      {"two models", {200, fake_ai::models_body({"llama3", "qwen"})}, V{"llama3", "qwen"}},
      {"empty list", {200, R"({"data":[]})"}, V{}},
      {"ids skipped and kept in order",
       {200, R"({"data":[{"id":"b"},{"name":"x"},{"id":7},"s",{"id":"a"},{"id":"b"}]})"}, V{"b", "a", "b"}},
      {"404", {404, fake_ai::models_body({"x"})}, std::nullopt},
      {"html", {200, "<html>hi</html>", "text/html"}, std::nullopt},
      {"data an object", {200, R"({"data":{"id":"x"}})"}, std::nullopt},
      {"no data", {200, R"({"models":[]})"}, std::nullopt},
      {"top level array", {200, R"([{"id":"x"}])"}, std::nullopt},
      {"over 1 MiB", {200, "", "application/json", {}, 0ms, false, kModelsCap + 1}, std::nullopt},
      {"hangs", {.hang = true}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One server serves the whole table, so the reply has to be replaced before each probe.
    f.set_reply("/v1/models", row.reply);
    EXPECT_EQ(probe(f.base_url()), row.models);
  }
  // The last recorded request belongs to the hanging row: it reached the server although no answer
  // came. A probe carries no authorization header.
  const auto seen = f.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/models");
  EXPECT_FALSE(seen.header("authorization"));
  // Port 99999 is above the largest port, 65535. Both bad addresses must end as an empty result,
  // not as an exception.
  EXPECT_EQ(probe("http://127.0.0.1:99999"), std::nullopt);  // not a valid URL
  EXPECT_EQ(probe("not a url"), std::nullopt);
}

using base::testing::in_own_netns;

// Starts a fake at a fixed port, which detection needs because its two usual addresses are
// constants. An ASSERT macro cannot be used in a function that returns a value, so a failed start
// is recorded with ADD_FAILURE and null is returned; callers check for it.
std::unique_ptr<fake_ai::Server> fake_on(std::uint16_t port, const std::vector<std::string>& models,
                                         std::string listen_ip = "127.0.0.1") {
  auto s = fake_ai::Server::start({listen_ip, port, std::nullopt});
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  (*s)->set_reply("/v1/models", fake_ai::Reply{200, fake_ai::models_body(models)});
  return std::move(*s);
}

// Call it inside the in_own_netns lambda. On Linux a new thread inherits the network namespace of
// the thread that creates it, so the runtime has to be made there for its threads to see the
// fakes.
std::vector<LocalServer> run_detect(const std::string& saved) {
  auto rt = base::async::testing::make_runtime(2);
  return rt->block_on(detect(saved));
}

// A macro because GTEST_SKIP returns from the enclosing function; inside a helper it would leave
// only the helper and the test would go on to its expectations.
#define SKIP_WITHOUT_NETNS(ran) \
  if (!(ran)) GTEST_SKIP() << "needs root to make a network namespace of its own (unshare); skipped"

TEST(LocalDetectTest, NothingRunningGivesNothing) {
  // Both start with one dummy entry, so the emptiness checks below pass only if detection really
  // ran and replaced them.
  std::vector<LocalServer> none{LocalServer{}}, saved{LocalServer{}};
  const bool ran = in_own_netns([&] {
    none = run_detect("");
    saved = run_detect("http://127.0.0.1:8080");
  });
  SKIP_WITHOUT_NETNS(ran);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(saved.empty());
}

TEST(LocalDetectTest, BothServersOllamaFirstAndTheSavedAddress) {
  std::vector<LocalServer> both, saved_lm, saved_localhost, saved_other;
  const bool ran = in_own_netns([&] {
    // LM Studio's fake is started first, yet Ollama is expected first: the order comes from
    // detect's candidate list, not from who came up earlier.
    auto lm = fake_on(1234, {"lm-a", "lm-b"});
    auto ollama = fake_on(11434, {"llama3"});
    auto other = fake_on(8080, {});
    // fake_on has already recorded the failure, so leaving early cannot turn into a pass.
    if (!lm || !ollama || !other) return;
    both = run_detect("");
    saved_lm = run_detect("http://127.0.0.1:1234");
    // The same server under another spelling. As text it differs from the usual address, so it is
    // probed twice and appears both as the saved server and as Ollama.
    saved_localhost = run_detect("http://localhost:11434");
    saved_other = run_detect("http://127.0.0.1:8080");
  });
  SKIP_WITHOUT_NETNS(ran);
  const LocalServer ollama{"Ollama", "http://127.0.0.1:11434", {"llama3"}};
  const LocalServer lm{"LM Studio", "http://127.0.0.1:1234", {"lm-a", "lm-b"}};
  EXPECT_EQ(both, (std::vector<LocalServer>{ollama, lm}));
  EXPECT_EQ(saved_lm, (std::vector<LocalServer>{ollama, lm}));  // not added a second time
  EXPECT_EQ(saved_localhost,
            (std::vector<LocalServer>{{"Your AI app", "http://localhost:11434", {"llama3"}}, ollama, lm}));
  // The saved server reports no models and is still listed, with an empty list.
  EXPECT_EQ(saved_other, (std::vector<LocalServer>{{"Your AI app", "http://127.0.0.1:8080", {}}, ollama, lm}));
  EXPECT_EQ(nlohmann::ordered_json(to_json(lm)).dump(),
            R"({"name":"LM Studio","url":"http://127.0.0.1:1234","models":["lm-a","lm-b"]})");
}

TEST(LocalDetectTest, BadAnswersAndAHangingServerLeftOut) {
  // The dummy entry in bad keeps the emptiness check from passing when detection never ran.
  std::vector<LocalServer> bad{LocalServer{}}, found;
  std::size_t lm_probes = 0;
  const bool ran = in_own_netns([&] {
    auto ollama = fake_on(11434, {});
    auto lm = fake_on(1234, {"lm"});
    auto saved = fake_on(8080, {});
    if (!ollama || !lm || !saved) return;
    // Each of the three candidates gets a different kind of unusable answer, so one run covers all
    // three.
    saved->set_reply("/v1/models", fake_ai::Reply{404, fake_ai::models_body({"x"})});
    ollama->set_reply("/v1/models", fake_ai::Reply{200, R"({"data":{"id":"x"}})"});
    lm->set_reply("/v1/models", fake_ai::Reply{200, "<html></html>", "text/html"});
    bad = run_detect("http://127.0.0.1:8080");
    // In the second run the saved address still answers 404, Ollama never answers and LM Studio is
    // repaired, so only the last candidate can be found.
    ollama->set_reply("/v1/models", fake_ai::Reply{.hang = true});
    lm->set_reply("/v1/models", fake_ai::Reply{200, fake_ai::models_body({"lm"})});
    found = run_detect("http://127.0.0.1:8080");
    // Read inside the lambda, because the fake server is a local of it and is gone afterwards.
    lm_probes = lm->requests().size();
  });
  SKIP_WITHOUT_NETNS(ran);
  EXPECT_TRUE(bad.empty());  // a 404, a "data" object and an HTML page
  // The hanging Ollama is given up after its bound and LM Studio is still probed after it.
  EXPECT_EQ(found, (std::vector<LocalServer>{{"LM Studio", "http://127.0.0.1:1234", {"lm"}}}));
  // One request for each run_detect call; the HTML page of the first run was a probe too.
  EXPECT_EQ(lm_probes, 2u);
}

TEST(LocalDetectTest, ResolveThroughDetection) {
  // The outer optional tells whether the lambda got as far as that call, the inner expected
  // whether resolve succeeded. Each ASSERT below checks both before the target is read.
  std::optional<std::expected<Target, UiError>> plain, saved_lm, saved_localhost;
  const bool ran = in_own_netns([&] {
    auto ollama = fake_on(11434, {"llama3", "phi"});
    auto lm = fake_on(1234, {"lm"});
    if (!ollama || !lm) return;
    auto rt = base::async::testing::make_runtime(2);
    StoredSettings st;
    // With untouched settings the first model of the first server found is expected: llama3, not
    // phi, and not LM Studio's lm.
    plain = rt->block_on(resolve(st));
    st.local_url = "http://127.0.0.1:1234";
    // Ollama comes earlier in probe order and answers as well, but the server at the saved address
    // is the one expected.
    saved_lm = rt->block_on(resolve(st));
    st.local_url = "http://localhost:11434";
    saved_localhost = rt->block_on(resolve(st));
  });
  SKIP_WITHOUT_NETNS(ran);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ((*plain)->answerer, "Ollama \xc2\xb7 llama3");
  ASSERT_TRUE(saved_lm && *saved_lm);
  EXPECT_EQ((*saved_lm)->answerer, "LM Studio \xc2\xb7 lm");
  ASSERT_TRUE(saved_localhost && *saved_localhost);
  EXPECT_EQ((*saved_localhost)->answerer, "Your AI app \xc2\xb7 llama3");
  EXPECT_EQ((*saved_localhost)->url, "http://localhost:11434/v1/chat/completions");
}

TEST(LocalDetectTest, TheDetectCommand) {
  auto host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  add_commands(table, host);
  std::optional<commands::Reply> none, found, locked, damaged;
  const bool ran = in_own_netns([&] {
    auto rt = base::async::testing::make_runtime(2);
    // Runs before a fake is started and before a record is stored: the absence of settings counts
    // as defaults, and finding no server is a successful empty array.
    none = rt->block_on(table.call("ai_detect_local", "{}"));
    auto lm = fake_on(1234, {"lm"});
    if (!lm) return;
    // The record has no key members, which parse_settings accepts as no key. Its address equals
    // the usual one, so the server is listed once, under the name LM Studio.
    host->put(std::string(kSettingsSecret),
              R"({"version":1,"provider":"local","local_url":"http://127.0.0.1:1234","local_model":"",)"
              R"("openai_model":"a","anthropic_model":"b"})");
    found = rt->block_on(table.call("ai_detect_local", "{}"));
    // An unfinished object cannot be read, so the command must report damaged settings even though
    // a server is still running.
    host->put(std::string(kSettingsSecret), "{");
    damaged = rt->block_on(table.call("ai_detect_local", "{}"));
    // The damaged record stays in place, yet the locked sentence is expected: opening the node
    // fails before the record is looked at.
    host->set_open(false);
    locked = rt->block_on(table.call("ai_detect_local", "{}"));
  });
  SKIP_WITHOUT_NETNS(ran);
  ASSERT_TRUE(none && found && locked && damaged);
  EXPECT_TRUE(none->ok);
  EXPECT_EQ(none->json, "[]");
  EXPECT_TRUE(found->ok);
  EXPECT_EQ(found->json, R"([{"name":"LM Studio","url":"http://127.0.0.1:1234","models":["lm"]}])");
  EXPECT_FALSE(damaged->ok);
  EXPECT_EQ(damaged->json, "\"Your AI Assistant settings are damaged. Save them again.\"");
  EXPECT_FALSE(locked->ok);
  EXPECT_EQ(locked->json, "\"Your vault is locked. Unlock it first.\"");
}

}  // namespace
}  // namespace dovecask::ui::ai
