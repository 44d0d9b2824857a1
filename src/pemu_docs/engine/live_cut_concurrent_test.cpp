// A provider cut during a download and back later: two devices on the in-memory network, the joiner's content
// download from the writer loses its connection in flight and every dial after it fails for a while; the content
// stays missing, and once the provider can be reached again the live engine fetches it by itself, with no new
// insert on either side. Time moves on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/quic_transport.hpp"
#include "pemu_docs/engine/engine.hpp"
#include "pemu_docs/engine/live.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/gate.hpp"
#include "pemu_docs/testing/live_device.hpp"
#include "pemu_docs/testing/live_events.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;
using api::Doc;
using testing::LiveDevice;
using namespace std::chrono_literals;

// Whether the provider can be reached; dials to it while it cannot fail, and are counted.
struct CutLink {
  explicit CutLink(pemu_base::PublicKey p) : provider(p) {}
  pemu_base::PublicKey provider;
  std::atomic<bool> down{false};
  std::atomic<size_t> refused{0};
};

class CutDialer final : public Dialer {
 public:
  CutDialer(std::shared_ptr<const Dialer> inner, std::shared_ptr<CutLink> link)
      : inner_(std::move(inner)), link_(std::move(link)) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override {
    if (link_->down.load() && addr.id() == link_->provider) {
      link_->refused.fetch_add(1);
      co_return std::unexpected(base::AnyError("provider unreachable"));
    }
    auto op = inner_->connect(std::move(addr), std::move(alpn));
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<const Dialer> inner_;
  std::shared_ptr<CutLink> link_;
};

// The first blob connection waits at the gate, then is closed under its requests; later ones are served.
class CutOnceProvider final : public ProtocolHandler {
 public:
  CutOnceProvider(std::shared_ptr<const ProtocolHandler> inner, std::shared_ptr<testing::Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::string debug() const override { return "CutOnceProvider"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    if (!cut_.exchange(true)) {
      co_await gate_->pass();
      const std::string why = "provider gone";
      conn.close(1, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
      co_return std::unexpected(AcceptError(AcceptError::NotAllowed));
    }
    auto op = inner_->accept(std::move(conn));
    co_return co_await std::move(op);
  }
  asio::awaitable<void> shutdown() const override {
    gate_->open();
    auto op = inner_->shutdown();
    co_await std::move(op);
  }

 private:
  std::shared_ptr<const ProtocolHandler> inner_;
  std::shared_ptr<testing::Gate> gate_;
  mutable std::atomic<bool> cut_{false};
};

// How many contents a subscription heard of, and where it was told nothing was pending any more.
struct CutHeard {
  std::mutex mu;
  long seen = 0, ready_at = -1;
  size_t contents = 0;
};

asio::awaitable<void> cut_listen(api::LiveEventStream s, std::shared_ptr<CutHeard> heard) {
  for (;;) {
    auto item = co_await s.next();
    if (!item) co_return;
    if (!*item) continue;
    std::lock_guard l(heard->mu);
    const long at = heard->seen++;
    if (std::holds_alternative<live_event::ContentReady>(**item)) ++heard->contents;
    if (std::holds_alternative<live_event::PendingContentReady>(**item)) heard->ready_at = at;
  }
}

// Polls `pred`, moving the clock on by `step` between tries; false when it still fails after a minute.
bool cut_eventually(async::ManualClock& clock, async::Duration step, const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred()) return true;
    clock.advance(step);
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(LiveProviderCut, AProviderCutDuringADownloadAndBackLaterDeliversTheContentWithNoNewInsert) {
  // The clock outlives the run time: a gossip send loop still waits out its finish time on it after the devices
  // stopped, until the run time's shutdown ends it.
  async::ManualClock clock;
  auto rt = async::testing::make_runtime(4);
  quic::memory::Network net;
  testing::TempDir dir_a, dir_b;
  auto gate = std::make_shared<testing::Gate>();
  auto link = std::make_shared<CutLink>(pemu_base::PublicKey::from_bytes(quic::testing::test_id(31)).value());

  testing::LiveDeviceOptions a_options;
  a_options.clock = &clock;
  a_options.blob_provider = [gate](std::shared_ptr<const ProtocolHandler> inner) {
    return std::make_shared<CutOnceProvider>(std::move(inner), gate);
  };
  testing::LiveDeviceOptions b_options;
  b_options.clock = &clock;
  b_options.download_dialer = [link](std::shared_ptr<const Dialer> inner) {
    return std::make_shared<CutDialer>(std::move(inner), link);
  };
  LiveDevice a(net, 31, *rt, dir_a.path(), a_options);
  LiveDevice b(net, 32, *rt, dir_b.path(), b_options);
  ASSERT_EQ(a.id(), link->provider);

  auto doc = a.run([](api::DocsApi api) -> asio::awaitable<std::optional<Doc>> {
    auto id = co_await api.create();
    if (!id) co_return std::nullopt;
    auto opened = co_await api.open(*id);
    if (!opened || !*opened) co_return std::nullopt;
    co_return std::move(**opened);
  }(a.api()));
  ASSERT_TRUE(doc.has_value());
  const AuthorId author = a.run(a.api().default_author_id()).value();
  for (int i = 0; i < 3; ++i) {
    const std::string k = "cut" + std::to_string(i);
    ASSERT_TRUE(a.run(doc->set_bytes(author, std::vector<uint8_t>(k.begin(), k.end()),
                                     std::vector<uint8_t>(3000 + i, static_cast<uint8_t>(i + 1)))));
  }
  const auto want = a.run(testing::all_entries(*doc));
  ASSERT_EQ(want.size(), 3u);

  auto ticket = a.run(doc->share(api::ShareMode::Write, api::AddrInfoOptions::Id));
  ASSERT_TRUE(ticket.has_value());
  auto joined = b.run(b.api().import_and_subscribe(*ticket));
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  const Doc b_doc = joined->first;
  auto heard = std::make_shared<CutHeard>();
  auto reader = rt->spawn(cut_listen(std::move(joined->second), heard));

  // The join's sync brought the entries; their download reached A and waits there. Now A goes away mid-way.
  gate->wait_arrival();
  link->down.store(true);
  gate->open();
  // B keeps asking A for the content and is refused each time.
  ASSERT_TRUE(cut_eventually(clock, 1s, [&] { return link->refused.load() >= 2; }));
  const auto there = b.run(testing::all_entries(b_doc));
  EXPECT_EQ(there, want);
  EXPECT_LT(b.run(testing::complete_contents(b.blobs(), there)), want.size());

  // A is back: the content arrives without anything new being written on either side.
  link->down.store(false);
  ASSERT_TRUE(cut_eventually(clock, 1s, [&] {
    const auto now_there = b.run(testing::all_entries(b_doc));
    return now_there == want && b.run(testing::complete_contents(b.blobs(), now_there)) == want.size();
  }));
  EXPECT_EQ(a.run(testing::all_entries(*doc)), want);
  // B heard of each content once it came. The wait for the join's downloads had already ended with their failure
  // (PendingContentReady does not promise the content, only that nothing is pending).
  const bool heard_all = cut_eventually(clock, 1s, [&] {
    std::lock_guard l(heard->mu);
    return heard->contents == want.size();
  });
  {
    std::lock_guard l(heard->mu);
    EXPECT_TRUE(heard_all) << heard->contents << " contents";
    EXPECT_GE(heard->ready_at, 0);
  }
  b.stop();
  a.stop();
  (void)rt->block_on(reader.join());
}

}  // namespace
}  // namespace pemu::docs::engine
