// DefaultResolver: c-ares 1.18 driven by asio. c-ares tells us through its socket-state callback which
// descriptors to watch; each watch is an asio descriptor wait, and the earliest c-ares timeout is an asio timer.
// No thread of its own: everything runs on the executor of the lookup that first used the channel.
// Locking: every c-ares call and every descriptor or timer operation happens under Channel::mu; c-ares calls
// the socket-state and query callbacks from inside those calls, so they run with mu held and only hand results on.
#include "pemu_dns/ares_resolver.hpp"

#include "base/async/oneshot.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <map>
#include <mutex>

namespace pemu_dns::detail {
namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The c-ares statuses and the DnsError kinds they become. ARES_ENODATA (an answer without records of the type)
// is a success with no records and is handled before this table.
struct StatusKind {
  int status;
  DnsErrorKind kind;
};
constexpr StatusKind kStatusKinds[] = {
    {ARES_ETIMEOUT, DnsErrorKind::Timeout},
    {ARES_ECONNREFUSED, DnsErrorKind::NoResponse},
    {ARES_ENOTFOUND, DnsErrorKind::NxDomain},
    {ARES_EBADRESP, DnsErrorKind::InvalidResponse},
};

DnsError error_of(int status) {
  for (const auto& m : kStatusKinds)
    if (m.status == status) return DnsError(m.kind);
  // Error response codes, bad names, no servers, cancelled and destroyed queries, transport failures.
  return DnsError::resolve(ares_strerror(status));
}

std::string server_text(const NameserverConfig& s) {
  const char* proto = s.protocol == NameserverProtocol::Udp   ? "udp"
                      : s.protocol == NameserverProtocol::Tcp ? "tcp"
                      : s.protocol == NameserverProtocol::Tls ? "tls"
                                                              : "https";
  return s.addr.to_string() + "/" + proto;
}

using IpResult = std::expected<IpAddrs, DnsError>;
using TxtResult = std::expected<std::vector<TxtRecordData>, DnsError>;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // The servers in the order they are asked; `tcp`: every query over TCP.
  Channel(const std::vector<NameserverConfig>* servers, bool use_system, bool tcp) {
    library_init();
    ares_options o{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    o.sock_state_cb = &Channel::on_sock_state;
    o.sock_state_cb_data = this;
    // Two tries of two seconds: one retransmission inside the usual three-second deadline; staggered lookups
    // add their own attempts on top.
    o.timeout = 2000;
    o.tries = 2;
    o.lookups = const_cast<char*>("b");  // the hosts file is read by us, for A and AAAA only
    // Sockets stay open between queries: every new one would be a new descriptor registration.
    mask |= ARES_OPT_FLAGS;
    o.flags = ARES_FLAG_STAYOPEN | (tcp ? ARES_FLAG_USEVC : 0);
    if (!use_system) {
      mask |= ARES_OPT_DOMAINS;  // no search domains from resolv.conf
      o.domains = nullptr;
      o.ndomains = 0;
    }
    if (int st = ares_init_options(&ch_, &o, mask); st != ARES_SUCCESS) {
      ch_ = nullptr;
      init_error_ = std::string("resolver initialisation failed: ") + ares_strerror(st);
      return;
    }
    std::vector<ares_addr_port_node> nodes;
    if (use_system) {
      ares_addr_port_node* sys = nullptr;
      if (ares_get_servers_ports(ch_, &sys) == ARES_SUCCESS) {
        for (auto* n = sys; n; n = n->next) {
          ares_addr_port_node c = *n;
          c.next = nullptr;
          nodes.push_back(c);
          char text[INET6_ADDRSTRLEN] = {};
          inet_ntop(n->family, &n->addr, text, sizeof text);
          const std::string host = n->family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
          servers_text_.push_back(host + ":" + std::to_string(n->udp_port ? n->udp_port : 53) + "/system");
        }
        ares_free_data(sys);
      }
    }
    for (const auto& s : *servers) {
      ares_addr_port_node n{};
      if (s.addr.v6) {
        n.family = AF_INET6;
        std::memcpy(&n.addr.addr6, s.addr.ip.data(), 16);
      } else {
        n.family = AF_INET;
        std::memcpy(&n.addr.addr4, s.addr.ip.data(), 4);
      }
      n.udp_port = s.addr.port;
      n.tcp_port = s.addr.port;
      nodes.push_back(n);
      servers_text_.push_back(server_text(s));
    }
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    // c-ares asks 127.0.0.1 when it has no server at all; a resolver without servers asks nobody instead.
    has_servers_ = !nodes.empty();
    ares_set_servers_ports(ch_, nodes.empty() ? nullptr : nodes.data());
  }

  ~Channel() {
    std::lock_guard l(mu_);
    if (ch_) ares_destroy(ch_);  // fails pending queries and closes their sockets through on_sock_state
    for (auto& [fd, w] : fds_)
      if (w.d) w.d->release();
    fds_.clear();
  }

  const std::vector<std::string>& servers_text() const { return servers_text_; }
  const std::optional<std::string>& init_error() const { return init_error_; }
  bool has_servers() const { return has_servers_; }

  // Starts a query; `done` is called once, with mu held, with the status and the answer.
  template <class Done>
  void query(const asio::any_io_executor& ex, const std::string& name, int type, Done done) {
    struct Pending {
      Done done;
    };
    std::lock_guard l(mu_);
    if (!ex_) {
      ex_ = ex;
      timer_ = std::make_unique<asio::steady_timer>(*ex_);
    }
    auto* p = new Pending{std::move(done)};
    ares_query(
        ch_, name.c_str(), ns_c_in, type,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
          p->done(status, abuf, alen);
        },
        p);
    update_timer();
  }

  // The hosts file's addresses of `name` in `family`, if it lists the name.
  std::optional<IpAddrs> hosts_file(const std::string& name, int family) {
    std::lock_guard l(mu_);
    hostent* h = nullptr;
    if (ares_gethostbyname_file(ch_, name.c_str(), family, &h) != ARES_SUCCESS || !h) return std::nullopt;
    IpAddrs out;
    for (char** a = h->h_addr_list; a && *a; ++a) {
      if (family == AF_INET) {
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), *a, 4);
        out.push_back(pemu_base::IpAddr::v4_of(b));
      } else {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), *a, 16);
        out.push_back(pemu_base::IpAddr::v6_of(b));
      }
    }
    ares_free_hostent(h);
    return out;
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> d;
    std::uint64_t gen = 0;
    bool want_read = false, want_write = false, reading = false, writing = false;
  };

  // requires: mu_ held (c-ares calls it from inside a call made under mu_).
  static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Channel*>(data);
    if (!readable && !writable) {
      auto it = self->fds_.find(fd);
      if (it != self->fds_.end()) {
        if (it->second.d) it->second.d->release();  // c-ares closes the descriptor itself
        self->fds_.erase(it);
      }
      return;
    }
    if (!self->ex_) return;
    Watch& w = self->fds_[fd];
    w.want_read = readable;
    w.want_write = writable;
    if (!w.d) {
      w.d = std::make_unique<asio::posix::stream_descriptor>(*self->ex_, fd);
      w.gen = ++self->next_gen_;
    }
    self->arm(fd, w);
  }

  // requires: mu_ held.
  void arm(ares_socket_t fd, Watch& w) {
    std::weak_ptr<Channel> weak = weak_from_this();
    const std::uint64_t gen = w.gen;
    if (w.want_read && !w.reading) {
      w.reading = true;
      w.d->async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak, fd, gen](std::error_code ec) { ready(weak, fd, gen, true, ec); });
    }
    if (w.want_write && !w.writing) {
      w.writing = true;
      w.d->async_wait(asio::posix::stream_descriptor::wait_write,
                      [weak, fd, gen](std::error_code ec) { ready(weak, fd, gen, false, ec); });
    }
  }

  static void ready(const std::weak_ptr<Channel>& weak, ares_socket_t fd, std::uint64_t gen, bool read,
                    std::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard l(self->mu_);
    auto it = self->fds_.find(fd);
    if (it == self->fds_.end() || it->second.gen != gen) return;  // a descriptor since released
    (read ? it->second.reading : it->second.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    ares_process_fd(self->ch_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    it = self->fds_.find(fd);
    if (it != self->fds_.end() && it->second.gen == gen) self->arm(fd, it->second);
    self->update_timer();
  }

  // requires: mu_ held. The timer waits for the earliest c-ares deadline asked for so far: a later one leaves it
  // as it is (it fires early, finds nothing due and waits again), and so does having nothing to wait for, so that
  // a burst of queries answered within their timeouts arms it once instead of once per query and per reply.
  void update_timer() {
    timeval tv{};
    if (!ares_timeout(ch_, nullptr, &tv)) return;
    const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                    std::chrono::microseconds(tv.tv_usec);
    if (timer_waiting_ && timer_at_ <= at) return;
    timer_at_ = at;
    timer_waiting_ = true;
    timer_->expires_at(at);  // a wait still pending ends with operation_aborted
    std::weak_ptr<Channel> weak = weak_from_this();
    timer_->async_wait([weak](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard l(self->mu_);
      self->timer_waiting_ = false;
      ares_process_fd(self->ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->update_timer();
    });
  }

  std::mutex mu_;
  ares_channel ch_ = nullptr;
  std::optional<asio::any_io_executor> ex_;   // guarded by mu_
  std::unique_ptr<asio::steady_timer> timer_;  // guarded by mu_
  bool timer_waiting_ = false;                 // guarded by mu_; a wait of timer_ is pending
  std::chrono::steady_clock::time_point timer_at_;  // guarded by mu_; when it ends
  std::map<ares_socket_t, Watch> fds_;        // guarded by mu_
  std::uint64_t next_gen_ = 0;                // guarded by mu_
  std::vector<std::string> servers_text_;
  std::optional<std::string> init_error_;
  bool has_servers_ = false;
};

IpResult parse_addrs(int type, int status, const unsigned char* abuf, int alen) {
  if (status == ARES_ENODATA) return IpAddrs{};
  if (status != ARES_SUCCESS) return std::unexpected(error_of(status));
  IpAddrs out;
  if (type == ns_t_a) {
    ares_addrttl ttls[64];
    int n = 64;
    const int st = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
    if (st == ARES_ENODATA) return out;
    if (st != ARES_SUCCESS) return std::unexpected(error_of(st));
    for (int i = 0; i < n; ++i) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &ttls[i].ipaddr, 4);
      out.push_back(pemu_base::IpAddr::v4_of(b));
    }
  } else {
    ares_addr6ttl ttls[64];
    int n = 64;
    const int st = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
    if (st == ARES_ENODATA) return out;
    if (st != ARES_SUCCESS) return std::unexpected(error_of(st));
    for (int i = 0; i < n; ++i) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &ttls[i].ip6addr, 16);
      out.push_back(pemu_base::IpAddr::v6_of(b));
    }
  }
  return out;
}

TxtResult parse_txt(int status, const unsigned char* abuf, int alen) {
  if (status == ARES_ENODATA) return std::vector<TxtRecordData>{};
  if (status != ARES_SUCCESS) return std::unexpected(error_of(status));
  ares_txt_ext* list = nullptr;
  const int st = ares_parse_txt_reply_ext(abuf, alen, &list);
  if (st == ARES_ENODATA) return std::vector<TxtRecordData>{};
  if (st != ARES_SUCCESS) return std::unexpected(error_of(st));
  // One entry per character string; record_start marks the first string of each record.
  std::vector<TxtRecordData> out;
  for (auto* t = list; t; t = t->next) {
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().strings.emplace_back(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(list);
  return out;
}

class AresResolver final : public Resolver, public std::enable_shared_from_this<AresResolver> {
 public:
  explicit AresResolver(DnsResolverBuilder::Settings s) : s_(std::move(s)) {
    std::vector<NameserverConfig> servers = s_.nameservers;
    if (s_.fallback_mode) {
      const bool others = !servers.empty() || s_.use_system_config;
      if (*s_.fallback_mode != FallbackMode::IfSystemEmpty || !others)
        servers.insert(servers.end(), s_.fallback_nameservers.begin(), s_.fallback_nameservers.end());
    }
    bool tcp = false;
    for (const auto& n : servers) {
      if (n.protocol == NameserverProtocol::Tls || n.protocol == NameserverProtocol::Https)
        unsupported_ = "name server protocol not supported";
      if (n.protocol == NameserverProtocol::Tcp) tcp = true;
    }
    ch_ = std::make_shared<Channel>(&servers, s_.use_system_config, tcp);
  }

  std::string debug() const override {
    std::string out = "DefaultResolver { servers: [";
    const auto& t = ch_->servers_text();
    for (std::size_t i = 0; i < t.size(); ++i) out += (i ? ", " : "") + t[i];
    return out + "] }";
  }

  asio::awaitable<IpResult> lookup_ipv4(std::string host) override { return lookup_ip(std::move(host), AF_INET); }
  asio::awaitable<IpResult> lookup_ipv6(std::string host) override { return lookup_ip(std::move(host), AF_INET6); }

  asio::awaitable<TxtResult> lookup_txt(std::string host) override {
    auto self = shared_from_this();
    if (auto e = refused()) co_return std::unexpected(std::move(*e));
    auto [tx, rx] = base::async::oneshot<TxtResult>();
    auto ex = co_await asio::this_coro::executor;
    ch_->query(ex, host, ns_t_txt, [tx = std::move(tx)](int status, unsigned char* abuf, int alen) mutable {
      (void)tx.send(parse_txt(status, abuf, alen));
    });
    auto r = co_await rx.recv();
    if (!r) co_return std::unexpected(DnsError::resolve("lookup abandoned"));
    co_return std::move(*r);
  }

  // c-ares 1.18 keeps no cache: there is nothing to forget.
  void clear_cache() override {}

  std::shared_ptr<Resolver> reset() override { return std::make_shared<AresResolver>(s_); }

 private:
  std::optional<DnsError> refused() const {
    if (unsupported_) return DnsError::resolve(*unsupported_);
    if (ch_->init_error()) return DnsError::resolve(*ch_->init_error());
    if (!ch_->has_servers()) return DnsError::resolve("no name servers configured");
    return std::nullopt;
  }

  asio::awaitable<IpResult> lookup_ip(std::string host, int family) {
    auto self = shared_from_this();
    // IP literals answer themselves: the family's own address, or nothing for the other family.
    std::array<std::uint8_t, 16> lit{};
    if (inet_pton(AF_INET, host.c_str(), lit.data()) == 1) {
      if (family == AF_INET6) co_return IpAddrs{};
      co_return IpAddrs{pemu_base::IpAddr::v4_of({lit[0], lit[1], lit[2], lit[3]})};
    }
    if (inet_pton(AF_INET6, host.c_str(), lit.data()) == 1) {
      if (family == AF_INET) co_return IpAddrs{};
      co_return IpAddrs{pemu_base::IpAddr::v6_of(lit)};
    }
    if (auto e = refused()) co_return std::unexpected(std::move(*e));
    if (s_.use_system_config)
      if (auto h = ch_->hosts_file(host, family)) co_return std::move(*h);
    const int type = family == AF_INET ? ns_t_a : ns_t_aaaa;
    auto [tx, rx] = base::async::oneshot<IpResult>();
    auto ex = co_await asio::this_coro::executor;
    ch_->query(ex, host, type, [tx = std::move(tx), type](int status, unsigned char* abuf, int alen) mutable {
      (void)tx.send(parse_addrs(type, status, abuf, alen));
    });
    auto r = co_await rx.recv();
    if (!r) co_return std::unexpected(DnsError::resolve("lookup abandoned"));
    co_return std::move(*r);
  }

  DnsResolverBuilder::Settings s_;
  std::optional<std::string> unsupported_;
  std::shared_ptr<Channel> ch_;
};

}  // namespace

std::shared_ptr<Resolver> make_ares_resolver(const DnsResolverBuilder::Settings& settings) {
  return std::make_shared<AresResolver>(settings);
}

}  // namespace pemu_dns::detail
