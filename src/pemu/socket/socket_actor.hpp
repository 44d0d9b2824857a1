// The socket actor: the one task that owns the remote map and follows the socket's environment. Connections and
// resolve requests reach the remote-state actors through its inbox; it reaps the actors that end; it reacts to
// interface and route changes (rebinding, a debounced notice to the paths and the remote-state actors), to the
// port mapper's external address, to network reports and their periodic re-runs, and keeps the direct
// addresses up to date.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "pemu/net_report/report.hpp"
#include "pemu/socket/direct_addrs.hpp"
#include "pemu/socket/netmon/monitor.hpp"
#include "pemu/socket/network_change.hpp"
#include "pemu/socket/remote_map/remote_map.hpp"

namespace pemu::socket {

inline constexpr std::size_t kSocketActorInbox = 256;
// The update-done channel between a report run and the actor.
inline constexpr std::size_t kUpdateDoneQueue = 8;
// A report run's bound.
inline constexpr base::async::Duration kReportTimeout = std::chrono::seconds(10);
// The periodic re-probe: a period drawn uniformly from [20 s, 26 s] at nanosecond resolution, anew per timer.
inline constexpr base::async::Duration kReStunMin = std::chrono::seconds(20);
inline constexpr base::async::Duration kReStunSpread = std::chrono::seconds(6);

struct ResolveRemoteMsg {
  pemu_base::EndpointId remote;
  std::vector<pemu_base::TransportAddr> addrs;
  remote_map::ResolveReply reply;
};
struct AddConnectionMsg {
  pemu_base::EndpointId remote;
  std::weak_ptr<remote_map::RemoteConnection> conn;
  remote_map::ConnId id = 0;
  base::async::OneshotSender<remote_map::PathStateReceiver> reply;
};
using ActorMessage = std::variant<ResolveRemoteMsg, AddConnectionMsg>;

// What the actor asks of the socket around it.
class ActorHost {
 public:
  virtual ~ActorHost() = default;
  // Rebinds every IP transport in place and tells each relay actor (Rebind); the first failure's text. The
  // transports' receivers may stay parked until prepare_rebind.
  virtual std::expected<void, std::string> rebind() = 0;
  // Called when nobody waits, after a rebind's notice went out: wakes the receivers the rebind left parked, then
  // makes ready what the next rebind puts in place, so that it is short.
  virtual void prepare_rebind() {}
  // Each relay actor checks its connections after a change of the host's interfaces (LinkChange).
  virtual void relay_link_change() = 0;
  // Each relay actor learns of a network report (its preferred relay) or of a re-probe without one.
  virtual void relay_network_change(std::optional<pemu_base::RelayUrl> preferred_relay) = 0;
  virtual void reset_dns() = 0;
  // The paths of every connection are re-examined: those the hint does not keep are abandoned.
  virtual void paths_network_change(const Hint& hint) = 0;
  virtual bool relay_map_empty() const = 0;
  virtual bool relay_map_contains(const pemu_base::RelayUrl& url) const = 0;
  virtual std::optional<pemu_base::RelayUrl> my_relay() const = 0;
  virtual void set_ipv6_reported(bool v6) = 0;
  // The parts of the direct-address inputs the socket holds: the IP transports and the configured addresses.
  virtual DirectAddrInputs direct_addr_inputs() const = 0;
  // Stores a new set (its update time always); true when the set differs from the last one.
  virtual bool set_direct_addrs(std::vector<DirectAddr> addrs) = 0;
  // Held from reading the inputs to storing the set they give, so that of two updates at once the later reading
  // is stored last (never a set read before another update stored a newer one).
  // Released when the answer goes.
  virtual std::shared_ptr<void> hold_direct_addrs() { return nullptr; }
  // Announces the current addresses through the address lookup services.
  virtual void publish_my_addr() = 0;
};

// The port-mapping client as the actor uses it: absent when port mapping is disabled.
struct PortMappingView {
  std::function<void(std::uint16_t)> update_local_port;  // the local port to map (non-zero)
  std::function<void()> procure;     // ask for a mapping now
  std::function<void()> deactivate;  // remove the mapping
  base::async::WatchReceiver<std::optional<pemu_base::SocketAddr>> external;
};

// One network report run: IPv4 and IPv6 availability, whether a full run is wanted, the run's token; the report,
// or nullopt when the run gave none.
using ReportRunner = std::function<asio::awaitable<std::optional<net_report::Report>>(
    bool have_v4, bool have_v6, bool force_full, base::async::CancellationToken token)>;

// The latest report and the reason of the run that produced it.
struct NetReportValue {
  std::optional<net_report::Report> report;
  UpdateReason reason = UpdateReason::None;
  friend bool operator==(const NetReportValue&, const NetReportValue&) = default;
};

struct SocketActorMetrics {
  std::atomic<std::uint64_t> actor_tick_main{0}, actor_tick_msg{0}, actor_tick_re_stun{0},
      actor_tick_portmap_changed{0}, actor_link_change{0}, actor_tick_other{0};
  std::atomic<std::uint64_t> portmap_attempts{0}, portmap_external_address_updated{0};
  // Network-change notices handed to the paths and the remote map, and when the last one was handed on (the
  // clock's time since its epoch, in nanoseconds; 0 before the first).
  std::atomic<std::uint64_t> network_change_notices{0};
  std::atomic<std::int64_t> last_network_change_notice_ns{0};
  // When the next periodic re-probe is due (the clock's time since its epoch, in nanoseconds).
  std::atomic<std::int64_t> next_re_stun_ns{0};
};

struct SocketActorConfig {
  base::async::Clock* clock = nullptr;  // default: the steady clock
  // What the actor follows; without a host the actor only serves its inbox and the remote map.
  std::shared_ptr<ActorHost> host;
  std::shared_ptr<netmon::Monitor> monitor;
  std::optional<PortMappingView> port_mapper;
  ReportRunner report;  // empty: no report client (runs are skipped as with an empty relay map)
  std::optional<base::async::WatchReceiver<std::vector<pemu_base::Addr>>> local_addrs;
  // Cancelled when the socket's close starts: report runs are skipped or cancelled from then on.
  base::async::CancellationToken closing;
  std::shared_ptr<SocketActorMetrics> metrics;
  // Tests: awaited before each inbox message is handed on (an actor that is slow to end).
  std::function<asio::awaitable<void>()> before_forward;
  // Draws the re-probe period (tests fix it); default: uniform in [20 s, 26 s].
  std::function<base::async::Duration()> re_stun_period;
};

// Starts the actor on env.rt; it runs until env.shutdown is cancelled. The returned sender is its inbox (256);
// `remote_actors` is the read-only map of remote-state inboxes for the datagram path; `net_report` watches the
// latest report.
struct SocketActorHandle {
  base::async::Sender<ActorMessage> inbox;
  pemu_base::ReadOnlyMap<pemu_base::EndpointId, remote_map::ActorInbox> remote_actors;
  base::async::JoinHandle<void> task;
  base::async::WatchReceiver<NetReportValue> net_report;
};
SocketActorHandle spawn_socket_actor(remote_map::ActorEnv env, SocketActorConfig config = {});

namespace detail {
// The report lock: held while a report run is in progress; only ever taken without waiting.
struct ReportLock {
  std::atomic<bool> held{false};
  bool try_lock() { return !held.exchange(true, std::memory_order_acq_rel); }
  void unlock() { held.store(false, std::memory_order_release); }
};
// One report run as its own task: the report (bounded by 10 s, given up when `token` is cancelled) is stored
// in `cell` with its reason, the lock released, then the actor told on `done`.
asio::awaitable<void> report_task(ReportRunner runner, base::async::Clock* clock, base::async::CancellationToken token,
                                  std::shared_ptr<ReportLock> lock,
                                  std::shared_ptr<base::async::WatchSender<NetReportValue>> cell,
                                  base::async::Sender<std::monostate> done, UpdateReason reason, bool have_v4,
                                  bool have_v6);
}  // namespace detail

// A uniformly random duration in [20 s, 26 s] at nanosecond resolution.
base::async::Duration random_re_stun_period();

}  // namespace pemu::socket
