// The HTTP client on curl's multi interface: one multi handle per client, driven on a strand of the run time by
// curl's socket and timer callbacks; each request is an easy handle whose result goes back through a one-shot.
#include "pemu/http/client.hpp"
#include "pemu/http/curl_timer.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/timeout.hpp"
#include "base/base64.hpp"
#include "base/url.hpp"
#include "pemu_dns/resolver.hpp"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace pemu::http {

// There is no default case, so a compiler can warn when an enumerator is added without a text. The
// return after the switch serves values outside the enumerators.
std::string_view describe(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl: return "invalid request URL";
    case HttpErrorKind::InvalidProxy: return "invalid proxy URL";
    case HttpErrorKind::InvalidTrust: return "trust setting not usable by the HTTP client";
    case HttpErrorKind::Resolve: return "name resolution failed";
    case HttpErrorKind::Connect: return "could not connect";
    case HttpErrorKind::Tls: return "TLS handshake failed";
    case HttpErrorKind::Send: return "request failed";
    case HttpErrorKind::Body: return "reading the response body failed";
    case HttpErrorKind::BodyTooLarge: return "response body too large";
    case HttpErrorKind::TimedOut: return "request timed out";
    case HttpErrorKind::Internal: return "HTTP client failure";
  }
  return "HTTP client failure";
}

// Unlisted codes give an empty view, not an error. The texts are literals, so the returned view
// never dangles.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// The size check comes first because std::equal is given no end for b and would read past a
// shorter one. The casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The two ends differ on purpose: line endings are stripped only at the back, where curl's header
// lines carry them. " text/html\r\n" becomes "text/html".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string pem_of(const pemu_base::DerCertificate& der) {
  const std::string b64 = base::to_base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM wraps its base64 at 64 characters. A text of 100 characters gives lines of 64 and 36, as
  // substr stops at the end by itself.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The CA blob for curl: nullopt keeps curl's own (the system store).
std::expected<std::optional<std::string>, HttpError> ca_blob_of(const pemu_base::CaTlsConfig& trust) {
  using Kind = pemu_base::CaTlsConfig::Kind;
  // A verifier is code and cannot be written as a list of certificates, which is all that curl is
  // given here.
  if (trust.kind == Kind::CustomVerifier) return std::unexpected(HttpError(HttpError::InvalidTrust));
  if (trust.kind == Kind::SystemRoots && trust.roots.empty()) return std::optional<std::string>();
  std::string blob;
  // A blob replaces curl's own store instead of adding to it, so extra roots on top of the
  // system's need the system bundle copied in first.
  if (trust.kind == Kind::SystemRoots) {
    std::ifstream f(kSystemBundle);
    std::stringstream ss;
    ss << f.rdbuf();
    blob = ss.str();
    // Without the line break, the first BEGIN marker added below would be glued to the bundle's
    // last line.
    if (!blob.empty() && blob.back() != '\n') blob += '\n';
  } else if (trust.roots.empty()) {
    // A set of own roots that is empty is refused here, so it neither becomes an empty blob nor
    // falls back to the system store.
    return std::unexpected(HttpError(HttpError::InvalidTrust, base::AnyError("no root certificates")));
  }
  for (const auto& r : trust.roots) blob += pem_of(r);
  return std::optional<std::string>(std::move(blob));
}

// Host and port of a URL that curl will be asked to reach.
struct Target {
  std::string scheme;
  base::url::Host host;
  std::uint16_t port = 0;
};

// Accepts only absolute http and https URLs with a non-empty host. Used for request URLs and for
// the configured proxy alike; each caller wraps the error in its own kind.
std::expected<Target, base::AnyError> target_of(std::string_view text) {
  auto u = base::url::Url::parse(text);
  if (!u) return std::unexpected(base::AnyError(u.error()));
  if (u->scheme() != "http" && u->scheme() != "https") return std::unexpected(base::AnyError("not an http(s) URL"));
  if (!u->host() || u->host()->kind == base::url::HostKind::Empty) return std::unexpected(base::AnyError("no host"));
  Target t;
  t.scheme = u->scheme();
  t.host = *u->host();
  t.port = u->port().value_or(*base::url::Url::default_port(u->scheme()));
  return t;
}

// Guards curl's process-wide set-up, which must come before other curl calls; Client::make runs it
// however many clients are built.
std::once_flag g_curl_init;

}  // namespace

// Names compare without case, and the first of several equal names wins. The view points into this
// Response, so it must not outlive the response or a change to its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

namespace {

using Result = std::expected<Response, HttpError>;

struct Core;

// One request in the multi handle. Lives in Core::transfers; touched only on the strand.
struct Transfer {
  // Key in Core::transfers. The easy handle carries the same number as its private pointer, which
  // is how check_done gets back from a finished handle to its Transfer.
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  // Owned here for the whole transfer, because curl is given a pointer to the body and does not
  // copy it.
  Request req;
  Response resp;
  base::async::Clock* clock = nullptr;
  // Set at the blank line that ends a head, cleared when another head starts. It decides between a
  // Send and a Body error, and whether there is a response to hand back at all.
  bool head_done = false;
  bool stopped = false;    // the write callback ended the transfer on purpose
  bool too_large = false;  // ... because the body went over a Fail limit
  // curl writes into this buffer while the easy handle lives, so it must stay at a fixed address.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Destroying a Transfer without sending also wakes the waiting request, which then reports
  // "request dropped".
  base::async::OneshotSender<Result> tx;

  // The easy handle goes first because it still refers to the two lists and to the request body.
  // It must already be out of the multi handle when this runs.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(resolve);
    // Header values may carry credentials (an API key): every copy is overwritten before it is released.
    for (curl_slist* l = headers; l; l = l->next) explicit_bzero(l->data, std::strlen(l->data));
    curl_slist_free_all(headers);
    for (auto& h : req.headers) explicit_bzero(h.value.data(), h.value.size());
    if (!req.body.empty()) explicit_bzero(req.body.data(), req.body.size());
  }

  // curl calls this once per complete header line, which is not null-terminated. Returning
  // anything but the full size would make curl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head (an interim one, or the final one): start over.
      t->resp.headers.clear();
      t->head_done = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        std::size_t i = 0;
        // Reads at most three digits. "HTTP/1.1 404 Not Found\r\n" gives status 404 and, from
        // index 3 on, the reason "Not Found". A status line without a reason leaves it empty.
        while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
          code = code * 10 + (rest[i++] - '0');
        t->resp.status = code;
        t->resp.reason = trim(rest.substr(i));
      }
    } else if (line == "\r\n" || line == "\n") {
      // An interim head, such as a 100, gets here too; the next status line clears the flag, so
      // the final head's time and fields are the ones that remain.
      t->head_done = true;
      t->resp.head_at = t->clock->now();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->resp.headers.push_back(Header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    return size * n;
  }

  // Returning fewer bytes than were given makes curl end the transfer with CURLE_WRITE_ERROR. The
  // flags set before each such return tell finish() that the stop was intended and which outcome
  // it means.
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    const BodyLimit& lim = t->req.body_limit;
    // With a Stop limit of 0 the caller wants the head alone: the first body bytes end the
    // transfer and are neither counted nor kept.
    if (lim.over == BodyLimit::Over::Stop && lim.max == 0) {
      t->stopped = true;
      return 0;
    }
    t->resp.body_seen += len;
    // Exactly the limit still passes. With a Fail limit of 10 and chunks of 6 and 5 bytes, the
    // count reaches 11 and the second chunk is never stored.
    if (lim.over == BodyLimit::Over::Fail && t->resp.body_seen > lim.max) {
      t->too_large = t->stopped = true;
      return 0;
    }
    t->resp.body.insert(t->resp.body.end(), data, data + len);
    // The chunk that reaches a Stop limit is kept whole, so the body can be longer than the limit:
    // a limit of 10 and two chunks of 6 bytes give 12.
    if (lim.over == BodyLimit::Over::Stop && t->resp.body_seen >= lim.max) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
};

// Codes that name a phase or a cause get their own kind, wherever the transfer was; a time-out in
// the middle of a body is TimedOut, not Body. The rest are split by whether the head had arrived.
HttpError error_of(CURLcode code, const Transfer& t) {
  std::string text = curl_easy_strerror(code);
  if (t.errbuf[0] != '\0') text += " (" + std::string(t.errbuf) + ")";
  base::AnyError cause(std::move(text));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError(HttpError::Resolve, cause);
    case CURLE_COULDNT_CONNECT: return HttpError(HttpError::Connect, cause);
    case CURLE_OPERATION_TIMEDOUT: return HttpError(HttpError::TimedOut, cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return HttpError(HttpError::Tls, cause);
    default: break;
  }
  if (t.head_done) return HttpError(HttpError::Body, cause);
  return HttpError(HttpError::Send, cause);
}

// A socket curl asked us to watch.
struct Watch {
  asio::posix::stream_descriptor d;
  // Tells this watch from an earlier one on the same descriptor number, since the system reuses
  // numbers. Wait handlers carry the value they were started with, and ready() compares it.
  std::uint64_t gen;
  // The CURL_POLL_ value curl asked for last; arm() derives the wanted directions from it.
  int what = 0;
  // A wait for this direction is outstanding. It keeps arm() from starting a second one when curl
  // repeats or widens its request.
  bool reading = false;
  bool writing = false;
  Watch(asio::strand<asio::any_io_executor>& s, curl_socket_t fd, std::uint64_t g) : d(s, fd), gen(g) {}
  ~Watch() {
    // The descriptor is curl's: only stop watching it.
    d.release();
  }
};

// The multi handle and everything curl drives; touched only on the strand.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  // Watches go before curl closes the descriptors, and easy handles leave the multi handle before
  // either is cleaned up. After close() both maps are empty and only the multi handle is left to
  // free.
  ~Core() {
    sockets.clear();
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  // Declared before the timer, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Holds the decisions only: each call returns what to do next, and timer_do carries it out.
  detail::CurlTimer curl_timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::unique_ptr<Watch>> sockets;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::uint64_t next_gen = 1;
  // Set once by close(). Handlers already queued on the strand check it before they would drive
  // curl again.
  bool closed = false;
  // Atomic because Client::in_flight() reads it from outside the strand. Relaxed order is enough
  // for a count that guards no other data.
  std::atomic<std::size_t> in_flight{0};

  // curl calls this from inside its own functions, to start, change or end the watch on a socket.
  // A new descriptor gets a fresh generation; a known one only has its directions changed.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* c = static_cast<Core*>(userp);
    if (what == CURL_POLL_REMOVE) {
      c->sockets.erase(fd);
      return 0;
    }
    auto it = c->sockets.find(fd);
    if (it == c->sockets.end()) it = c->sockets.emplace(fd, std::make_unique<Watch>(c->strand, fd, c->next_gen++)).first;
    it->second->what = what;
    c->arm(fd);
    return 0;
  }

  // curl's timer: see CurlTimer. Never calls into curl itself (curl forbids it from this callback).
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* c = static_cast<Core*>(userp);
    c->timer_do(c->curl_timer.requested(timeout_ms, std::chrono::steady_clock::now()));
    return 0;
  }

  void timer_do(detail::CurlTimer::Do what) {
    using Do = detail::CurlTimer::Do;
    switch (what) {
      case Do::Nothing: return;
      case Do::Post:
        // Posted and timed handlers hold weak pointers, so a pending one does not keep the Core
        // alive.
        asio::post(strand, [w = weak_from_this()] {
          if (auto self = w.lock()) self->timer_do(self->curl_timer.post_ran());
        });
        return;
      case Do::Arm:
        // Setting a new expiry cancels the wait before it, whose handler then sees an error and
        // leaves.
        timer.expires_at(curl_timer.armed());
        timer.async_wait(asio::bind_executor(strand, [w = weak_from_this()](std::error_code ec) {
          auto self = w.lock();
          if (!self || ec) return;  // replaced by a later setting, or stopped
          self->timer_do(self->curl_timer.fired(std::chrono::steady_clock::now()));
        }));
        return;
      case Do::Run: {
        if (closed) return;
        int running = 0;
        // CURL_SOCKET_TIMEOUT tells curl that its time has come rather than that a socket is
        // ready. Transfers may start, move on or end in this call, so finished ones are collected
        // right after it.
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        check_done();
        return;
      }
    }
  }

  // One asio wait reports once, so this runs again after every event for as long as curl keeps the
  // socket. Directions that already have a wait are left alone.
  void arm(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    Watch& w = *it->second;
    const bool want_in = w.what == CURL_POLL_IN || w.what == CURL_POLL_INOUT;
    const bool want_out = w.what == CURL_POLL_OUT || w.what == CURL_POLL_INOUT;
    if (want_in && !w.reading) {
      w.reading = true;
      w.d.async_wait(asio::posix::descriptor_base::wait_read,
                     asio::bind_executor(strand, [wk = weak_from_this(), fd, gen = w.gen](std::error_code ec) {
                       if (auto self = wk.lock()) self->ready(fd, gen, CURL_CSELECT_IN, ec);
                     }));
    }
    if (want_out && !w.writing) {
      w.writing = true;
      w.d.async_wait(asio::posix::descriptor_base::wait_write,
                     asio::bind_executor(strand, [wk = weak_from_this(), fd, gen = w.gen](std::error_code ec) {
                       if (auto self = wk.lock()) self->ready(fd, gen, CURL_CSELECT_OUT, ec);
                     }));
    }
  }

  // Cancelled waits get here too, after their Watch is gone; the lookup and the generation check
  // drop them before curl hears of a socket it no longer watches.
  void ready(curl_socket_t fd, std::uint64_t gen, int which, std::error_code ec) {
    auto it = sockets.find(fd);
    if (it == sockets.end() || it->second->gen != gen) return;  // removed, or the number now names another socket
    if (which == CURL_CSELECT_IN)
      it->second->reading = false;
    else
      it->second->writing = false;
    if (closed) return;
    int running = 0;
    // A failed wait is passed on as an error on the socket, so curl itself ends the transfer with
    // a suitable code.
    curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : which, &running);
    check_done();
    // Looked up afresh: curl may have removed this socket during the call, which erases the entry
    // and invalidates the old iterator, or may have opened another under the same number.
    it = sockets.find(fd);
    if (it != sockets.end() && it->second->gen == gen) arm(fd);
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto id = reinterpret_cast<std::uintptr_t>(priv);
      // Copied out now because the message is no longer valid once the handle is removed from the
      // multi handle.
      const CURLcode code = m->data.result;
      auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      // Ownership moves out of the map first, so the Transfer lives through finish() and is
      // destroyed at the end of this round, when its handle has left the multi handle.
      std::unique_ptr<Transfer> t = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      in_flight.fetch_sub(1, std::memory_order_relaxed);
      finish(*t, code);
    }
  }

  static void finish(Transfer& t, CURLcode code) {
    // Tested first because a body that is too large also sets `stopped`, which would count as a
    // success below.
    if (t.too_large) {
      (void)t.tx.send(std::unexpected(HttpError(HttpError::BodyTooLarge)));
      return;
    }
    // Three ways to succeed: curl finished normally, the write callback stopped it on purpose, or
    // a Stop limit was set and the head is complete. In the last case even a connection lost in
    // the middle of the body yields the part received.
    if (code == CURLE_OK || (t.stopped && code == CURLE_WRITE_ERROR) ||
        (t.head_done && t.req.body_limit.over == BodyLimit::Over::Stop)) {
      if (!t.head_done) {
        (void)t.tx.send(std::unexpected(HttpError(HttpError::Send, base::AnyError("no response head"))));
        return;
      }
      (void)t.tx.send(std::move(t.resp));
      return;
    }
    (void)t.tx.send(std::unexpected(error_of(code, t)));
  }

  void start(std::unique_ptr<Transfer> t) {
    // Returning destroys the Transfer and its sender with it, so the waiting request fails instead
    // of hanging.
    if (closed) return;
    const auto id = t->id;
    Transfer* raw = t.get();
    // Entered before curl learns of the handle, since check_done finds finished transfers through
    // this map.
    transfers.emplace(id, std::move(t));
    in_flight.fetch_add(1, std::memory_order_relaxed);
    // curl asks for its timeout action "now" when a transfer is added; run here, outside its callbacks, the
    // transfer starts (resolves, connects) without waiting for a posted call.
    curl_timer.hold();
    const CURLMcode added = curl_multi_add_handle(multi, raw->easy);
    const auto then = curl_timer.release();
    // A refused handle never reports completion, so the entry is undone here; dropping the sender
    // tells the waiting side.
    if (added != CURLM_OK) {
      transfers.erase(id);
      in_flight.fetch_sub(1, std::memory_order_relaxed);
    }
    timer_do(then);
  }

  // A request may finish between the post of this call and its run; the id is then unknown and
  // nothing happens. Ids are not reused, so a later request cannot be hit.
  void abandon(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    curl_multi_remove_handle(multi, it->second->easy);
    transfers.erase(it);
    in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

  // Ends all requests by dropping their senders. The multi handle itself stays until the
  // destructor, as handlers still queued may hold the Core.
  void close() {
    closed = true;
    timer.cancel();
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    sockets.clear();
  }
};

}  // namespace

// What copies of a Client share; when the last goes, the multi handle is wound down on its strand.
struct Client::Engine {
  std::shared_ptr<Core> core;
  ClientConfig config;
  // Built once in Client::make and then only read by the requests; nullopt leaves curl's
  // certificate settings untouched.
  std::optional<std::string> ca_blob;
  std::optional<Target> proxy;
  // Atomic because requests take their ids before they are on the strand.
  std::atomic<std::uint64_t> next_id{1};
  // The request time-out is curl's own: everything of a request happens inside curl (no name lookup of ours
  // before it) and the time-out runs on the steady clock, which is curl's.
  bool curl_bounds_request = false;

  ~Engine() {
    // The last Client may go on any thread, while the Core may be touched only on its strand. The
    // handler's copy of the pointer keeps the Core alive until close() has run.
    if (core) asio::post(core->strand, [c = core] { c->close(); });
  }
};

namespace {

// Removes an abandoned request from the multi handle (the waiting coroutine was dropped or timed out).
struct AbandonGuard {
  std::weak_ptr<Core> core;
  std::uint64_t id;
  bool armed = true;
  ~AbandonGuard() {
    // Disarmed once the one-shot has answered, because the transfer has left the map by then.
    if (!armed) return;
    if (auto c = core.lock()) asio::post(c->strand, [c, id = id] { c->abandon(id); });
  }
};

// Adds "host:port:addr,..." for a name (IPv4 first) to the resolve list; literals need no entry.
asio::awaitable<std::expected<void, HttpError>> resolve_into(const ClientConfig& cfg, const Target& t,
                                                             curl_slist** list) {
  if (t.host.kind != base::url::HostKind::Domain) co_return std::expected<void, HttpError>{};
  if (!cfg.dns)
    co_return std::unexpected(HttpError(HttpError::Resolve, base::AnyError("no resolver for " + t.host.text)));
  auto lookup = resolve_host(*cfg.dns, t.host.text);
  auto r = co_await std::move(lookup);
  if (!r) co_return std::unexpected(r.error());
  std::string entry = t.host.text + ":" + std::to_string(t.port) + ":";
  bool first = true;
  for (const auto& a : *r) {
    if (!first) entry += ",";
    first = false;
    pemu_base::IpAddr ip{a.v6, a.ip};
    const std::string text = ip.to_string();
    entry += a.v6 ? "[" + text + "]" : text;
  }
  *list = curl_slist_append(*list, entry.c_str());
  co_return std::expected<void, HttpError>{};
}

// Checks the URL, resolves names, fills in an easy handle, passes it to the strand and waits for
// the one-shot. Until the hand-over the Transfer belongs to this coroutine, so every early return
// frees the handle and the lists with it.
asio::awaitable<Result> send_once(std::shared_ptr<Client::Engine> e, Request req) {
  auto target = target_of(req.url);
  if (!target) co_return std::unexpected(HttpError(HttpError::InvalidUrl, target.error()));
  if (e->config.https_only && target->scheme != "https")
    co_return std::unexpected(HttpError(HttpError::InvalidUrl, base::AnyError("only https URLs are allowed")));

  auto t = std::make_unique<Transfer>();
  t->id = e->next_id.fetch_add(1);
  t->clock = e->config.clock;
  if (!e->config.system_resolver) {
    auto resolving = resolve_into(e->config, *target, &t->resolve);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(resolved.error());
  }
  // curl connects to the proxy, so the proxy's name needs an entry in the same list. A proxy taken
  // from the environment is not known here and gets none.
  if (e->proxy && !e->config.system_resolver) {
    auto proxy_resolving = resolve_into(e->config, *e->proxy, &t->resolve);
    auto proxy_resolved = co_await std::move(proxy_resolving);
    if (!proxy_resolved) co_return std::unexpected(proxy_resolved.error());
  }

  t->easy = curl_easy_init();
  if (!t->easy) co_return std::unexpected(HttpError(HttpError::Internal));
  CURL* h = t->easy;
  // Moved in before the options are set, so the body pointer given to curl refers to the
  // Transfer's own copy.
  t->req = std::move(req);
  curl_easy_setopt(h, CURLOPT_URL, t->req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::uintptr_t>(t->id)));
  // Keeps curl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, e->config.https_only ? "https" : "http,https");
  // A redirect goes back to the caller as an ordinary response, with its Location header.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  if (t->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, t->resolve);
  // Otherwise the proxy's answer to CONNECT would reach on_header as if it were a response head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (e->config.connect_timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e->config.connect_timeout).count();
    // curl reads 0 as "use the default", so a limit under a millisecond is raised to 1: 400
    // microseconds are cut to 0 and become 1.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (e->curl_bounds_request) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e->config.request_timeout).count();
    // Here 0 would mean no limit at all, hence the same minimum of 1.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (e->config.tls12_minimum) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (e->config.environment_proxy) {
    // No CURLOPT_PROXY: curl reads the proxy variables itself.
  } else if (e->config.proxy_url) {
    curl_easy_setopt(h, CURLOPT_PROXY, e->config.proxy_url->c_str());
    // Plain http requests are tunnelled through CONNECT as well, not only https ones.
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    // An empty proxy: none, whatever the environment says.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  if (e->ca_blob) {
    // With the copy flag curl takes its own copy, so the local struct need not outlive these
    // calls.
    curl_blob blob{e->ca_blob->data(), e->ca_blob->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // Clears the certificate directory too, so that roots outside the blob are not accepted from
    // there.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (t->req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word; it is the post fields below that make curl send a body, even
    // an empty one.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t->req.method.c_str());
    // The explicit size lets the body contain zero bytes, which would otherwise end it early.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(t->req.body.data()));
    // Only what the caller gives: no form type, no 100-continue round trip.
    t->headers = curl_slist_append(t->headers, "Content-Type:");
    t->headers = curl_slist_append(t->headers, "Expect:");
  }
  for (const auto& hd : t->req.headers) {
    // A line break in a name or value would begin another header line, and a colon in a name would
    // shift where the value starts, so the request fails before anything is sent.
    if (hd.name.find_first_of(":\r\n") != std::string::npos || hd.value.find_first_of("\r\n") != std::string::npos)
      co_return std::unexpected(HttpError(HttpError::Send, base::AnyError("invalid header")));
    std::string line = hd.name + ": " + hd.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
    // The list holds its own copy by now, which the Transfer's destructor overwrites in turn.
    explicit_bzero(line.data(), line.size());
  }
  if (t->headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);

  auto [tx, rx] = base::async::oneshot<Result>();
  t->tx = std::move(tx);
  // Created before the hand-over: if this coroutine is destroyed while it waits, the guard posts
  // an abandon, which the strand runs after the start.
  AbandonGuard guard{e->core, t->id};
  // The transfer keeps pointers to itself (buffers, callback data): it moves only as a pointer.
  auto carried = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
  // Dispatched: on a worker of the run time, with the multi handle's strand idle (the usual case), the transfer
  // starts here and now instead of waiting for a turn of the event loop, or another worker.
  asio::dispatch(e->core->strand, [c = e->core, carried] { c->start(std::move(*carried)); });
  auto receiving = rx.recv();
  auto r = co_await std::move(receiving);
  guard.armed = false;
  // The sender was destroyed without a result: the client was closing, or curl refused the handle.
  if (!r) co_return std::unexpected(HttpError(HttpError::Internal, base::AnyError("request dropped")));
  co_return std::move(*r);
}

asio::awaitable<Result> send_bounded(std::shared_ptr<Client::Engine> e, Request req) {
  // Without a limit, or with one that curl enforces itself, a second timer would add nothing.
  if (!e->config.request_timeout || e->curl_bounds_request) {
    auto sending = send_once(e, std::move(req));
    co_return co_await std::move(sending);
  }
  const auto limit = *e->config.request_timeout;
  // The limit covers the name lookups as well as the transfer, and runs on the configured clock,
  // which need not be the steady one.
  auto bounded = base::async::timeout(*e->config.clock, limit, send_once(e, std::move(req)));
  auto r = co_await std::move(bounded);
  if (!r) co_return std::unexpected(HttpError(HttpError::TimedOut));
  co_return std::move(*r);
}

}  // namespace

// The addresses come back with their port unset; resolve_into takes the port from the URL instead.
// An empty answer counts as a failure, so a successful result holds at least one address.
asio::awaitable<std::expected<std::vector<pemu_base::SocketAddr>, HttpError>> resolve_host(pemu_dns::DnsResolver resolver,
                                                                                        std::string host) {
  auto lookup = resolver.lookup_ipv4_ipv6_staggered(host, pemu_dns::kLookupTimeout, pemu_dns::kStaggerDelaysMs);
  auto r = co_await std::move(lookup);
  if (!r) co_return std::unexpected(HttpError(HttpError::Resolve, base::AnyError(r.error().message())));
  std::vector<pemu_base::SocketAddr> out;
  for (const auto& ip : r->all()) {
    pemu_base::SocketAddr a;
    a.v6 = ip.v6;
    a.ip = ip.ip;
    out.push_back(a);
  }
  if (out.empty()) co_return std::unexpected(HttpError(HttpError::Resolve, base::AnyError("no addresses for " + host)));
  co_return out;
}

std::expected<Client, HttpError> Client::make(asio::any_io_executor executor, ClientConfig config) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto e = std::make_shared<Engine>();
  if (!config.clock) config.clock = &base::async::steady_clock();
  // The environment wins over a configured proxy. Clearing the URL here also leaves Engine::proxy
  // empty, so no name is resolved for it.
  if (config.environment_proxy) config.proxy_url.reset();
  if (config.proxy_url) {
    auto p = target_of(*config.proxy_url);
    if (!p) return std::unexpected(HttpError(HttpError::InvalidProxy, p.error()));
    e->proxy = std::move(*p);
  }
  auto blob = ca_blob_of(config.trust);
  if (!blob) return std::unexpected(blob.error());
  e->ca_blob = std::move(*blob);
  // curl may enforce the limit only if it does the name lookups too and the client runs on the
  // steady clock; otherwise send_bounded does. Worked out before the config is moved away below.
  e->curl_bounds_request =
      config.request_timeout && config.system_resolver && config.clock == &base::async::steady_clock();
  e->config = std::move(config);
  e->core = std::make_shared<Core>(std::move(executor));
  e->core->multi = curl_multi_init();
  if (!e->core->multi) return std::unexpected(HttpError(HttpError::Internal));
  curl_multi_setopt(e->core->multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  // curl keeps this plain pointer for its callbacks. It stays valid because the Core owns the
  // multi handle and cleans it up in its own destructor.
  curl_multi_setopt(e->core->multi, CURLMOPT_SOCKETDATA, e->core.get());
  curl_multi_setopt(e->core->multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(e->core->multi, CURLMOPT_TIMERDATA, e->core.get());
  return Client(std::move(e));
}

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
  // The coroutine gets its own share of the engine, so a request goes on even if this Client is
  // destroyed before it completes.
  return send_bounded(e_, std::move(request));
}

// Counts requests handed to curl and not yet finished or abandoned; one still resolving its host
// name is not included.
std::size_t Client::in_flight() const { return e_->core->in_flight.load(std::memory_order_relaxed); }

}  // namespace pemu::http
