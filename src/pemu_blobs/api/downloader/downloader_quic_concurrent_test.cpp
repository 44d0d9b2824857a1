// A download over QUIC on loopback: providers [offline, cut mid-blob, good] give the complete blob over one
// connection per reachable provider, and each connection is closed "idle" once its idle time has passed.
#include "pemu_blobs/api/downloader/downloader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pemu_blobs/api/remote/test_peers.hpp"

namespace pemu::blobs::api::downloader::quic_download_tests {

using namespace get_testing;
using namespace std::chrono_literals;
using pemu_base::PublicKey;

// Counts the connections a handler accepts and records how the dialling side closed each one.
struct Closes {
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0;                                      // guarded by mu
  std::vector<std::pair<uint64_t, std::string>> closes;  // guarded by mu
  std::vector<std::pair<uint64_t, std::string>> wait_for(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closes.size() >= n; });
    return closes;
  }
};

class Recording final : public ProtocolHandler {
 public:
  Recording(std::shared_ptr<const ProtocolHandler> inner, std::shared_ptr<Closes> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  std::string debug() const override { return "Recording"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    {
      std::lock_guard l(closes_->mu);
      ++closes_->accepted;
    }
    Connection watched = conn;
    auto served = co_await inner_->accept(std::move(conn));
    (void)served;
    auto why = co_await watched.closed();
    {
      std::lock_guard l(closes_->mu);
      if (why.kind() == quic::ConnectionErrorKind::ApplicationClosed)
        closes_->closes.emplace_back(why.code, std::string(why.reason.begin(), why.reason.end()));
      else
        closes_->closes.emplace_back(~uint64_t{0}, std::string(why.message()));
    }
    closes_->cv.notify_all();
    co_return std::expected<void, AcceptError>{};
  }
  asio::awaitable<void> shutdown() const override { co_await inner_->shutdown(); }

 private:
  std::shared_ptr<const ProtocolHandler> inner_;
  std::shared_ptr<Closes> closes_;
};

Endpoint bind_endpoint(async::Runtime& rt, uint8_t seed, std::shared_ptr<address_lookup::AddressLookup> lookup) {
  std::array<uint8_t, 32> k;
  k.fill(seed);
  auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr(
      "127.0.0.1:0");
  EXPECT_TRUE(b.has_value());
  Builder built = Minimal{}.apply(std::move(*b));
  if (lookup) built = std::move(built).address_lookup(std::move(lookup));
  auto ep = std::move(built).bind(rt.handle());
  EXPECT_TRUE(ep.has_value());
  return std::move(*ep);
}

TEST(DownloaderQuic, OfflineCutAndGoodProviders) {
  Peers peers(Peers::Net::Memory);  // its stores and run time; the network here is QUIC on loopback
  const TestBlob blob = TestBlob::make(600 * 1024, 77);
  peers.add(peers.a(), blob.data);
  auto& rt = peers.rt();

  // The cut provider sends half of what is asked, then ends the stream; the good one is the real provider.
  auto script = std::make_shared<ScriptState>();
  script->set([&](const Vec& req) {
    Vec all = answer_of(blob, root_ranges_of(req));
    all.resize(all.size() / 2);
    return Script{all, Script::End::Finish};
  });
  auto cut_closes = std::make_shared<Closes>();
  auto good_closes = std::make_shared<Closes>();
  Endpoint cut_ep = bind_endpoint(rt, 3, nullptr);
  Endpoint good_ep = bind_endpoint(rt, 2, nullptr);
  auto provider = std::make_shared<BlobsProtocol>(peers.a(), std::nullopt, std::nullopt);
  Router cut_router = Router::builder(cut_ep)
                          .accept(quic::alpn_bytes(kBlobsAlpn),
                                  std::make_shared<Recording>(std::make_shared<ScriptedProvider>(script), cut_closes))
                          .spawn(rt.handle());
  Router good_router = Router::builder(good_ep)
                           .accept(quic::alpn_bytes(kBlobsAlpn), std::make_shared<Recording>(provider, good_closes))
                           .spawn(rt.handle());
  address_lookup::MemoryLookup lookup;
  lookup.add_endpoint_info(cut_ep.addr());
  lookup.add_endpoint_info(good_ep.addr());
  Endpoint client = bind_endpoint(rt, 1, lookup.as_service());
  std::array<uint8_t, 32> k9;
  k9.fill(9);
  const PublicKey offline = pemu_base::SecretKey::from_bytes(k9).public_key();

  auto options = store_pool_options();
  options.idle_timeout = 200ms;
  {
    std::optional<Downloader> d(
        Downloader::new_with_opts(peers.b(), std::make_shared<EndpointDialer>(client), options, rt.handle()));
    auto done = peers.run(d->download(blob.hash, std::vector<PublicKey>{offline, cut_ep.id(), good_ep.id()}).complete());
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(peers.read(peers.b(), blob.hash), blob.data);
    // Both connections were idle once the download let go of them: each is closed after the idle time.
    EXPECT_EQ(cut_closes->wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "idle"}));
    EXPECT_EQ(good_closes->wait_for(1)[0], (std::pair<uint64_t, std::string>{0, "idle"}));
    auto monitor = d->monitor();
    d.reset();
    peers.run(monitor.stopped());
  }
  {
    std::lock_guard l(cut_closes->mu);
    EXPECT_EQ(cut_closes->accepted, 1);
  }
  {
    std::lock_guard l(good_closes->mu);
    EXPECT_EQ(good_closes->accepted, 1);
  }
  (void)peers.run(cut_router.shutdown());
  (void)peers.run(good_router.shutdown());
  peers.run(client.close());
}

}  // namespace pemu::blobs::api::downloader::quic_download_tests
