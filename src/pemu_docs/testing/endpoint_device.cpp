// Devices that sync documents over the real endpoint, in the test's process or in a child.
#include "pemu_docs/testing/endpoint_device.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/base64.hpp"
#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/child_process.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "pemu_docs/ticket.hpp"

namespace pemu::docs::testing {

using namespace std::chrono_literals;

// Runs a device that syncs one document over a real endpoint, and lets another process drive it by
// text commands. Incoming connections go from the router to the handler, which runs the exchange
// against the store's thread and calls the test's hooks around it; outgoing exchanges use the same
// store handle and endpoint. A child process rebuilds its device from environment variables, then
// reads a command, carries it out and replies before it reads the next. The hooks are the state
// shared between the test's thread and the run time, so a mutex guards them.
asio::awaitable<std::expected<void, pemu::AcceptError>> DeviceHandler::accept(Connection conn) const {
  net::AcceptCallback cb = [this](NamespaceId, pemu_base::PublicKey) -> asio::awaitable<net::AcceptOutcome> {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after the lock is released, so a slow hook
      // does not block hooks(), and a hook may call hooks() itself without a deadlock.
      std::lock_guard g(mu_);
      hook = on_init_;
    }
    if (hook) hook();
    co_return net::AcceptOutcome::allow();
  };
  auto op = net::handle_connection(sync_, std::move(conn), std::move(cb));
  auto r = co_await std::move(op);
  std::function<void(bool)> done;
  {
    // Read only after the exchange has ended, so an on_end installed while it was running is still
    // called.
    std::lock_guard g(mu_);
    done = on_end_;
  }
  if (done) done(r.has_value());
  if (!r) co_return std::unexpected(pemu::AcceptError(pemu::AcceptError::User, base::AnyError(r.error().debug())));
  co_return std::expected<void, pemu::AcceptError>{};
}

// Replaces both hooks together; passing an empty function switches that one off.
void DeviceHandler::hooks(std::function<void()> on_init, std::function<void(bool)> on_end) const {
  std::lock_guard g(mu_);
  on_init_ = std::move(on_init);
  on_end_ = std::move(on_end);
}

EndpointDevice::EndpointDevice(const std::filesystem::path& dir, const Capability& cap, std::uint8_t seed,
                               DeviceOptions options) {
  HarnessOptions o;
  auto store = store::fs::Store::open(dir / "docs.vorn", at_rest_key(seed));
  EXPECT_TRUE(store.has_value());
  o.store = std::move(*store);
  h.emplace(std::move(o));
  auto imported = h->run(h->handle().import_namespace(cap));
  EXPECT_TRUE(imported.has_value());
  // The later open, the exchanges and the entry queries all use the id that the import returned,
  // so the import has to come first.
  ns = *imported;
  actor::OpenOpts opts;
  opts.sync = true;
  EXPECT_TRUE(h->run(h->handle().open(ns, std::move(opts))));
  quic::net::TransportSettings transport;
  transport.idle_timeout = options.idle_timeout;
  transport.keep_alive_interval = options.keep_alive_interval;
  transport.nat_traversal = options.nat_traversal;
  auto b = Builder::empty().clear_ip_transports().secret_key(endpoint_key(seed)).bind_addr(options.bind);
  EXPECT_TRUE(b.has_value());
  Builder builder = Minimal{}.apply(std::move(*b)).transport_config(transport);
  if (options.relay) {
    // The relay map holds just this one relay, and the test CA is the only root, so the relay's
    // certificate has to be signed by it.
    builder = std::move(builder)
                  .relay_mode(RelayMode::custom(
                      relay::RelayMap({relay::RelayConfig{options.relay->url, std::nullopt, std::nullopt}})))
                  .ca_tls_config(pemu_base::CaTlsConfig::only_roots({options.relay->ca_der}));
  }
  auto e = std::move(builder).bind(h->rt->handle());
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  ep = std::move(*e);
  if (options.relay) ep.relay_network_change(options.relay->url);
  // The handler is kept here as well as in the router, so that a test can install hooks while the
  // device is serving.
  handler = std::make_shared<DeviceHandler>(h->handle());
  router.emplace(Router::builder(ep).accept(quic::alpn_bytes(net::kAlpn), handler).spawn(h->rt->handle()));
}

void EndpointDevice::stop() {
  // An empty router means the device was already stopped. Only the router goes here; the harness
  // with the store's thread stays until the device is destroyed.
  if (!router) return;
  EXPECT_TRUE(h->run(router->shutdown()).has_value());
  EXPECT_EQ(ep.live_tasks(), 0u);
  router.reset();
}

std::vector<SignedEntry> EndpointDevice::entries() { return h->run(all_entries(h->handle(), ns)); }

// Two devices can be compared by this string alone. With two entries it is "2 ", then the hex hash
// over both encodings laid end to end, so a different order gives a different digest too.
std::string EndpointDevice::digest() {
  const auto all = entries();
  std::vector<std::uint8_t> bytes;
  base::codec::Writer w(bytes);
  for (const auto& e : all) e.encode(w);
  return std::to_string(all.size()) + " " + base::to_hex(base::crypto::blake3::hash(bytes));
}

// Puts entries in by the path for a peer's entries, one at a time and under a fixed peer id. They
// are declared complete, though no content is stored here.
void EndpointDevice::insert(const std::vector<SignedEntry>& es) {
  h->run([](actor::SyncHandle s, NamespaceId ns, std::vector<SignedEntry> es) -> asio::awaitable<void> {
    for (auto& e : es) {
      auto inserting = s.insert_remote(ns, e, sync::PeerId{9}, ContentStatus::Complete);
      auto r = co_await std::move(inserting);
      EXPECT_TRUE(r.has_value());
    }
  }(h->handle(), ns, es));
}

std::expected<net::SyncFinished, net::ConnectError> EndpointDevice::sync_with(const pemu_base::EndpointAddr& peer) {
  // The dialer can be a local because run blocks until the exchange has ended.
  EndpointDialer dialer(ep);
  return h->run(net::connect_and_sync(dialer, h->handle(), ns, peer));
}

bool EndpointDevice::home_relay_is(const pemu_base::RelayUrl& url) const {
  // The relay is dialled on the endpoint's run time; a busy machine may take a while.
  for (int i = 0; i < 60'000; ++i) {
    // The whole list is compared, so an address that names a second relay beside this one does not
    // count.
    if (ep.addr().relay_urls() == std::vector<pemu_base::RelayUrl>{url}) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::vector<SignedEntry> document_entries(const NamespaceSecret& ns, std::size_t n) {
  const Author a = author_from_seed(1);
  std::vector<SignedEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Starting at 1,000,000 keeps the number at seven digits for i below 9,000,000, so keys sort
    // in the order they are made: i = 2 gives "a/1000002" and i = 10 gives "a/1000010".
    const std::string k = "a/" + std::to_string(1'000'000 + i);
    out.push_back(make_entry(ns, a, k, 1'000 + i, k));
  }
  return out;
}

std::vector<std::string> child_device_env(const std::string& ticket, const std::filesystem::path& dir,
                                          const std::string& bind, const std::optional<DeviceRelay>& relay) {
  std::vector<std::string> env = {"DC_DOCS_CHILD=1",
                                  "DC_DOCS_TICKET=" + ticket,
                                  "DC_DOCS_DIR=" + dir.string(),
                                  "DC_DOCS_BIND=" + bind,
                                  "DC_DOCS_CMD_FD=" + std::to_string(kChildCommandFd),
                                  "DC_DOCS_REPLY_FD=" + std::to_string(kChildReplyFd)};
  // Without a relay neither variable is added, and a child that finds no relay URL in its
  // environment builds a device without one.
  if (relay) {
    env.push_back("DC_DOCS_RELAY_URL=" + relay->url.to_string());
    env.push_back("DC_DOCS_RELAY_CA=" + base::to_base64(relay->ca_der));
  }
  return env;
}

// Only the presence of the variable counts, not its value.
bool is_child_device() { return std::getenv("DC_DOCS_CHILD") != nullptr; }

bool serve_child_device() {
  const char* cmd_fd = std::getenv("DC_DOCS_CMD_FD");
  const char* reply_fd = std::getenv("DC_DOCS_REPLY_FD");
  const char* ticket_text = std::getenv("DC_DOCS_TICKET");
  const char* dir = std::getenv("DC_DOCS_DIR");
  const char* bind = std::getenv("DC_DOCS_BIND");
  EXPECT_TRUE(cmd_fd && reply_fd && ticket_text && dir && bind);
  // A failed EXPECT is recorded but does not leave the function, so the return is needed before
  // the pointers are used.
  if (!(cmd_fd && reply_fd && ticket_text && dir && bind)) return false;
  const int cmd = std::atoi(cmd_fd);
  const int reply = std::atoi(reply_fd);
  auto ticket = DocTicket::parse(ticket_text);
  EXPECT_TRUE(ticket.has_value());
  if (!ticket) return false;
  // The write command signs entries with this secret, so a ticket that carries none is turned down
  // before the device is built. The pointer leads into ticket, which has to outlive the command
  // loop.
  const NamespaceSecret* secret = ticket->capability.secret();
  EXPECT_NE(secret, nullptr);
  if (!secret) return false;
  DeviceOptions options;
  options.bind = bind;
  if (const char* url = std::getenv("DC_DOCS_RELAY_URL")) {
    auto parsed = pemu_base::RelayUrl::parse(url);
    auto ca = base::from_base64(std::getenv("DC_DOCS_RELAY_CA") ? std::getenv("DC_DOCS_RELAY_CA") : "");
    EXPECT_TRUE(parsed.has_value() && ca.has_value());
    if (!parsed || !ca) return false;
    options.relay = DeviceRelay{*parsed, std::move(*ca)};
    // A relay restart takes a while on a busy machine: the connection outlives it.
    options.idle_timeout = 60s;
  }
  EndpointDevice me(dir, ticket->capability, 2, std::move(options));
  for (;;) {
    const auto line = read_line(cmd);
    // The command pipe ends when the parent closes it or dies; the loop then stops, and the
    // device's destructor shuts the router down.
    if (!line) break;
    if (*line == "sync") {
      // The loop is blocked until the exchange has ended, so later commands wait in the pipe.
      auto r = me.sync_with(ticket->nodes.front());
      write_line(reply, r ? "ok " + std::to_string(r->outcome.entries_received) : "err " + r.error().debug());
    } else if (*line == "digest") {
      write_line(reply, me.digest());
    } else if (line->starts_with("write ")) {
      // The prefix "write " is six characters long, so "write a/b" inserts the key "a/b".
      me.insert({make_entry(*secret, author_from_seed(2), line->substr(6), 6'000'000, "there")});
      write_line(reply, "ok");
    } else if (*line == "report-init") {
      // Copies of the hook share this flag, so "init" is sent for the first exchange only. It is a
      // line of its own besides the "ok", and the parent has to read both.
      auto once = std::make_shared<std::once_flag>();
      me.handler->hooks([once, reply] { std::call_once(*once, [reply] { write_line(reply, "init"); }); }, {});
      write_line(reply, "ok");
    } else if (*line == "addr") {
      write_line(reply, addr_hex(me.ep.addr()));
    } else if (*line == "home-relay") {
      const char* url = std::getenv("DC_DOCS_RELAY_URL");
      const auto parsed = pemu_base::RelayUrl::parse(url ? url : "");
      write_line(reply, parsed && me.home_relay_is(*parsed) ? "ok" : "err");
    } else if (*line == "quit") {
      // Stopping before the reply means that a parent that has read "bye" knows the router is
      // down.
      me.stop();
      write_line(reply, "bye");
      break;
    } else {
      write_line(reply, "err unknown command");
    }
  }
  return true;
}

}  // namespace pemu::docs::testing
