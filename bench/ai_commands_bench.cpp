// bench-deps: dovecask_ui dovecask_ui_testing fake_ai PkgConfig::CURL
// The assistant's commands against fake servers on this computer that answer at once, in the same run as their
// peers, in a network namespace of the bench's own (root; otherwise on the host's loopback, when the two usual
// ports are free), with the faked vault holding the settings:
//   - ai_ask through the command table (settings, detection of the two usual servers, message, one POST, the
//     answer, the conversation) against posting the same finished body with a bare blocking curl_easy_perform
//     (goal: at most 1.3 times), and against the bare peer doing the same network work (two GET /v1/models and
//     the POST);
//   - ai_status for the local provider with both servers up against two bare GET /v1/models (goal: at most
//     1.2 times).
#include "base/async/runtime.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "fake_ai.hpp"
#include "report.hpp"
#include "run.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace ai = dovecask::ui::ai;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::us_since;

constexpr int kRounds = 300;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ai_commands_bench: %s\n", what);
    std::abort();
  }
}

size_t sink(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One bare blocking request with a fresh easy handle: GET when `body` is empty, else a JSON POST.
void bare(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string answer;
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (!body.empty()) {
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  check(rc == CURLE_OK && status == 200 && !answer.empty(), "bare request");
}

std::unique_ptr<fake_ai::Server> fake_on(std::uint16_t port, const std::vector<std::string>& models) {
  auto s = fake_ai::Server::start({"127.0.0.1", port, std::nullopt});
  check(s.has_value(), "fake server on a usual port");
  (*s)->set_reply("/v1/models", fake_ai::Reply{200, fake_ai::models_body(models)});
  (*s)->set_reply("/v1/chat/completions", fake_ai::Reply{200, fake_ai::chat_body(std::string(1000, 'a'))});
  return std::move(*s);
}

std::string ask_args() {
  nlohmann::json excerpts = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) {
    std::string text;
    for (int w = 0; w < 150; ++w) text += (w % 12 == 11 ? "word\n" : "word ");
    excerpts.push_back({{"name", "Document " + std::to_string(i) + ".pdf"}, {"text", text}});
  }
  return nlohmann::json{{"question", "What was the total of the last invoice?"}, {"excerpts", excerpts}}.dump();
}

void run(bool isolated) {
  auto ollama = fake_on(11434, {"llama3", "phi"});
  auto lm = fake_on(1234, {"lm"});
  auto host = std::make_shared<dovecask::ui::testing::FakeHost>();
  host->put(std::string(ai::kSettingsSecret),
            R"({"version":1,"provider":"local","local_url":"","local_model":"","openai_model":"gpt-4o-mini",)"
            R"("anthropic_model":"claude-sonnet-5-5","openai_key":null,"anthropic_key":null})");
  dovecask::ui::commands::Table table;
  ai::add_commands(table, host);
  // One worker: a command runs on one thread, as the blocking peer does (the fakes have threads of their own).
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 1});
  check(rt.has_value(), "run time");
  const std::string args = ask_args();
  const std::string models_ollama = std::string(ai::kOllamaUrl) + "/v1/models";
  const std::string models_lm = std::string(ai::kLmStudioUrl) + "/v1/models";
  const std::string chat = std::string(ai::kOllamaUrl) + "/v1/chat/completions";

  auto ask = [&] {
    const auto t0 = Clock::now();
    auto reply = (*rt)->block_on(table.call("ai_ask", args));
    check(reply.ok, "ai_ask");
    return us_since(t0);
  };
  auto status = [&] {
    const auto t0 = Clock::now();
    auto reply = (*rt)->block_on(table.call("ai_status", "{}"));
    check(reply.ok && reply.json.find("\"ready\":true") != std::string::npos, "ai_status");
    return us_since(t0);
  };
  // The finished body as the server received it (with the history of the warm-up questions).
  (void)ask();
  (*rt)->block_on(table.call("ai_forget", "{}"));
  std::string body;
  for (const auto& r : ollama->requests())
    if (r.target == "/v1/chat/completions") body = r.body;
  check(!body.empty(), "a finished body");
  for (int i = 0; i < 10; ++i) {  // warm-up
    (void)status();
    bare(models_ollama, "");
    bare(chat, body);
  }

  std::vector<double> ours_ask, bare_post, bare_all, ours_status, bare_two;
  for (int i = 0; i < kRounds; ++i) {
    (*rt)->block_on(table.call("ai_forget", "{}"));  // every question with the same (empty) history
    ours_ask.push_back(ask());
    auto t0 = Clock::now();
    bare(chat, body);
    bare_post.push_back(us_since(t0));
    t0 = Clock::now();
    bare(models_ollama, "");
    bare(models_lm, "");
    bare(chat, body);
    bare_all.push_back(us_since(t0));
    ours_status.push_back(status());
    t0 = Clock::now();
    bare(models_ollama, "");
    bare(models_lm, "");
    bare_two.push_back(us_since(t0));
  }
  const double a = median(ours_ask), p = median(bare_post), pa = median(bare_all);
  const double s = median(ours_status), ps = median(bare_two);
  const char* where = isolated ? " (own network namespace)" : "";
  std::printf("ai_ask, local, 4 excerpts of 150 words%s: ours %.0f us, one bare POST %.0f us (%.2fx), "
              "bare 2 GET + POST %.0f us (%.2fx)\n",
              where, a, p, a / p, pa, a / pa);
  std::printf("ai_status, local, both servers up%s: ours %.0f us, two bare GET /v1/models %.0f us (%.2fx)\n", where,
              s, ps, s / ps);
  bench::record("ai_ask, local, 4 excerpts (median)", "us", a, "one bare curl POST", p, bench::Better::Lower);
  bench::record("ai_ask, local, 4 excerpts (median)", "us", a, "bare 2 GET + POST", pa, bench::Better::Lower);
  bench::record("ai_status, local, both servers up (median)", "us", s, "two bare GET /v1/models", ps,
                bench::Better::Lower);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool isolated = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      isolated = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
      if (fd >= 0) ::close(fd);
    }
    run(isolated);
  });
  t.join();
  return 0;
}
