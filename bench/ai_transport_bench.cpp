// bench-deps: dovecask_ui fake_ai PkgConfig::CURL
// The assistant's transport against the fake AI server on loopback, in the same run as its peers: one question
// through `client` and `send_json` (a fresh client per question, as the ask command does; a 1 KiB answer) against
// the same bytes posted by a bare blocking curl_easy_perform with a fresh easy handle (median of each; goal: at
// most 1.2 times), over plain HTTP and over TLS; and a whole detection with nothing listening (two refused
// probes, in a network namespace of its own when the bench runs as root) against one refused blocking connect.
//
// The TLS figure trusts the fake's test CA: release builds have no test seams, so that client is made with the
// same settings as `client` for a cloud target (only its trust differs) and then sent through `send_json`.
#include "base/async/runtime.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "fake_ai.hpp"
#include "report.hpp"
#include "run.hpp"

#include <asio/this_coro.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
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

constexpr int kQuestions = 300;
constexpr int kDetections = 300;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ai_transport_bench: %s\n", what);
    std::abort();
  }
}

const nlohmann::json& question_body() {
  static const nlohmann::json body = {
      {"model", "bench-model"},
      {"stream", false},
      {"messages", {{{"role", "system"}, {"content", std::string(400, 's')}}, {{"role", "user"}, {"content", "q"}}}}};
  return body;
}

std::string one_kib_answer() {
  std::string text = fake_ai::chat_body("");
  return fake_ai::chat_body(std::string(1024 - text.size(), 'a'));
}

// One question through the assistant's transport, the client made by `make`.
template <class Make>
asio::awaitable<double> ours_once(Make make, std::string url) {
  const auto t0 = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto c = make(ex);
  check(c.has_value(), "client");
  auto sending = ai::send_json(ai::prepare(*c, ai::Provider::Openai, url, "bench-model",
                                           base::SecretString("sk-bench")), question_body());
  auto r = co_await std::move(sending);
  check(r && r->status == 200 && r->document.is_object(), "our request");
  co_return us_since(t0);
}

size_t sink(char*, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(size * n, 'x');
  return size * n;
}

double peer_once(const std::string& url, const std::vector<std::uint8_t>* ca) {
  const auto t0 = Clock::now();
  const std::string body = question_body().dump();
  CURL* h = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (ca) {
    curl_blob blob{const_cast<std::uint8_t*>(ca->data()), ca->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  check(rc == CURLE_OK && status == 200 && answer.size() > 1000, "peer request");
  return us_since(t0);
}

std::string pem_of_der(const std::vector<std::uint8_t>& der) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    const std::uint32_t n = (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) |
                            (i + 2 < der.size() ? der[i + 2] : 0);
    b64 += kB64[(n >> 18) & 63];
    b64 += kB64[(n >> 12) & 63];
    b64 += i + 1 < der.size() ? kB64[(n >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kB64[n & 63] : '=';
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

void questions(base::async::Runtime& rt, bool tls) {
  fake_ai::Options o;
  if (tls) {
    auto id = fixture_relay::create_identity({"localhost", "127.0.0.1"});
    check(id.has_value(), "identity");
    o.tls = std::move(*id);
  }
  auto fake = fake_ai::Server::start(std::move(o));
  check(fake.has_value(), "fake server");
  (*fake)->set_reply("/v1/chat/completions", fake_ai::Reply{200, one_kib_answer()});
  const std::string url = (*fake)->base_url(tls ? "localhost" : "127.0.0.1") + "/v1/chat/completions";
  const std::vector<std::uint8_t> ca = (*fake)->ca_der();
  const std::string ca_pem = tls ? pem_of_der(ca) : std::string();
  const std::vector<std::uint8_t> ca_pem_bytes(ca_pem.begin(), ca_pem.end());

  auto make = [tls, ca](asio::any_io_executor ex) -> std::expected<ai::AiClient, dovecask::ui::UiError> {
    if (!tls) return ai::client(ex, true, std::chrono::seconds(300));
    pemu::http::ClientConfig cfg;
    cfg.trust = pemu_base::CaTlsConfig::only_roots({ca});
    cfg.request_timeout = std::chrono::seconds(120);
    cfg.connect_timeout = ai::kCloudConnectTimeout;
    cfg.system_resolver = true;
    cfg.environment_proxy = true;
    cfg.https_only = true;
    cfg.tls12_minimum = true;
    auto c = pemu::http::Client::make(ex, std::move(cfg));
    if (!c) return std::unexpected(dovecask::ui::UiError("client"));
    return ai::AiClient{std::move(*c), false};
  };
  std::vector<double> ours, peer;
  for (int i = 0; i < 10; ++i) {  // warm-up
    (void)rt.block_on(ours_once(make, url));
    (void)peer_once(url, tls ? &ca_pem_bytes : nullptr);
  }
  for (int i = 0; i < kQuestions; ++i) {
    ours.push_back(rt.block_on(ours_once(make, url)));
    peer.push_back(peer_once(url, tls ? &ca_pem_bytes : nullptr));
  }
  const double o_med = median(ours), p_med = median(peer);
  std::printf("question over %s: ours %.0f us, bare curl_easy_perform %.0f us (%.2fx)\n", tls ? "TLS" : "HTTP", o_med,
              p_med, o_med / p_med);
  bench::record(tls ? "ai question, TLS, 1 KiB answer (median)" : "ai question, HTTP, 1 KiB answer (median)", "us",
                o_med, "curl_easy_perform", p_med, bench::Better::Lower);
}

double refused_connect(std::uint16_t port) {
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
  check(rc != 0, "a refused connect");
  return us_since(t0);
}

asio::awaitable<double> detect_once() {
  const auto t0 = Clock::now();
  auto detecting = ai::detect("");
  auto found = co_await std::move(detecting);
  check(found.empty(), "nothing listening");
  co_return us_since(t0);
}

void detection() {
  bool isolated = false;
  double ours_med = 0, peer_med = 0;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      isolated = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
      if (fd >= 0) ::close(fd);
    }
    auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
    check(rt.has_value(), "run time");
    std::vector<double> ours, peer;
    for (int i = 0; i < kDetections; ++i) {
      ours.push_back((*rt)->block_on(detect_once()));
      peer.push_back(refused_connect(11434));
    }
    ours_med = median(ours);
    peer_med = median(peer);
  });
  t.join();
  std::printf("detection, nothing listening%s: ours %.0f us, one refused connect %.1f us (%.1fx)\n",
              isolated ? " (own network namespace)" : "", ours_med, peer_med, ours_med / peer_med);
  bench::record("ai detection, nothing listening (median)", "us", ours_med, "one refused connect", peer_med,
                bench::Better::Lower);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One worker: a question runs on one thread, as the blocking peer does (the fake server has threads of its own).
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 1});
  check(rt.has_value(), "run time");
  questions(**rt, false);
  questions(**rt, true);
  detection();
  return 0;
}
