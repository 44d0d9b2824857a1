// Test support for gets: a provider store and a local store on two nodes (the in-process network or QUIC over
// loopback UDP), the real blob protocol and a scripted provider (a raw server writing chosen bytes) on the
// providing node, and small helpers for blobs, answers and progress. Header-only: included by test files.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/testing/async_test_util.hpp"
#include "base/endian.hpp"
#include "hashweave/encoder.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu/testing/quic_transport.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/api/remote/remote.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::get_testing {

namespace async = base::async;
using Vec = std::vector<uint8_t>;
using blobs::testing::TestBlob;
using hashweave::ChunkRanges;
using protocol::ChunkRangesSeq;
using protocol::GetRequest;

inline constexpr std::string_view kScriptedAlpn = "test/scripted-provider";

// What the scripted provider does on one request stream: write `bytes`, then finish the stream, stay silent
// (until the requester lets go of the stream), or close the connection.
struct Script {
  enum class End { Finish, Silent, Close };
  Vec bytes;
  End end = End::Finish;
};
using ScriptFn = std::function<Script(const Vec& request)>;

struct ScriptState {
  std::mutex mu;
  ScriptFn fn;
  std::vector<Vec> requests;  // as received, in order
  size_t answered = 0;        // answers written out
  std::condition_variable cv;

  void set(ScriptFn f) {
    std::lock_guard l(mu);
    fn = std::move(f);
  }
  std::vector<Vec> received() {
    std::lock_guard l(mu);
    return requests;
  }
  // Blocks the test's thread until `n` answers were written.
  void wait_answered(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answered >= n; });
  }
};

class ScriptedProvider final : public ProtocolHandler {
 public:
  explicit ScriptedProvider(std::shared_ptr<ScriptState> s) : s_(std::move(s)) {}
  std::string debug() const override { return "ScriptedProvider"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) break;
      auto req = co_await bi->recv.read_to_end(size_t{4} << 20);
      Vec request = req ? Vec(req->begin(), req->end()) : Vec{};
      ScriptFn fn;
      {
        std::lock_guard l(s_->mu);
        s_->requests.push_back(request);
        fn = s_->fn;
      }
      Script script = fn ? fn(request) : Script{};
      if (!script.bytes.empty()) {
        auto w = co_await bi->send.write_all(script.bytes);
        (void)w;
      }
      if (script.end == Script::End::Finish) (void)bi->send.finish();
      {
        std::lock_guard l(s_->mu);
        ++s_->answered;
      }
      s_->cv.notify_all();
      if (script.end == Script::End::Silent) {
        auto stopped = co_await bi->send.stopped();
        (void)stopped;
      } else if (script.end == Script::End::Close) {
        const std::string reason = "cut";
        conn.close(0, std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
        break;
      }
    }
    co_return std::expected<void, AcceptError>{};
  }

 private:
  std::shared_ptr<ScriptState> s_;
};

// The bytes a provider holding `blob` writes for `ranges`, under the size header `header` (default: its size).
inline Vec answer_of(const TestBlob& blob, const ChunkRanges& ranges, std::optional<uint64_t> header = std::nullopt) {
  hashweave::MemReader data(blob.data);
  auto [bytes, err] = hashweave::encode_ranges_to_vec(data, blob.outboard, ranges.ref());
  EXPECT_FALSE(err.has_value());
  if (header) base::endian::store_le<uint64_t>(bytes.data(), *header);
  return bytes;
}

// The ranges a request asks of its root.
inline ChunkRanges root_ranges_of(const Vec& request) {
  auto r = protocol::Request::decode(request);
  if (!r) return {};
  auto* get = std::get_if<GetRequest>(&r->value);
  if (!get) return {};
  auto it = get->ranges.iter_infinite();
  return it.next();
}

// Records every progress value; optionally calls `hook` with it first, or fails every send.
class RecordingSink final : public util::sink::Sink<uint64_t> {
 public:
  asio::awaitable<std::expected<void, api::IoError>> send(uint64_t v) override {
    if (hook) hook(v);
    {
      std::lock_guard l(mu_);
      values_.push_back(v);
    }
    cv_.notify_all();
    if (fail) co_return std::unexpected(api::IoError(api::IoKind::BrokenPipe, "receiver dropped"));
    co_return std::expected<void, api::IoError>{};
  }
  std::vector<uint64_t> values() const {
    std::lock_guard l(mu_);
    return values_;
  }
  // Blocks the test's thread until `n` values came.
  void wait_for(size_t n) const {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return values_.size() >= n; });
  }
  std::function<void(uint64_t)> hook;
  bool fail = false;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint64_t> values_;
};

// A provider node with store A serving the blob protocol and the scripted provider, and a client node with
// store B, on the in-process network or on QUIC over loopback.
class Peers {
 public:
  enum class Net { Memory, Quic };

  explicit Peers(Net net = Net::Memory, std::shared_ptr<store::fs::FileSystem> b_fs = nullptr) : net_kind_(net) {
    auto a = store::fs::FsStore::load_blocking(dir_a_.path());
    EXPECT_TRUE(a.has_value());
    if (a) fs_a_.emplace(std::move(*a));
    open_b(std::move(b_fs));
    protocol_ = std::make_shared<BlobsProtocol>(fs_a_->store(), std::nullopt, std::nullopt);
    scripted_ = std::make_shared<ScriptedProvider>(script_);
    if (net == Net::Memory) {
      server_ = pemu::testing::MemoryNode::spawn(
          net_, 2, {{std::string(kBlobsAlpn), protocol_}, {std::string(kScriptedAlpn), scripted_}}, rt_->handle());
      client_ = pemu::testing::MemoryNode::client(net_, 1, rt_->handle());
      EXPECT_TRUE(server_ && client_);
    } else {
      server_ep_ = bind(2, {});
      router_ = Router::builder(*server_ep_)
                    .accept(quic::alpn_bytes(kBlobsAlpn), protocol_)
                    .accept(quic::alpn_bytes(kScriptedAlpn), scripted_)
                    .spawn(rt_->handle());
      address_lookup::MemoryLookup lookup;
      lookup.add_endpoint_info(server_ep_->addr());
      client_ep_ = bind(1, lookup.as_service());
    }
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  ~Peers() {
    if (server_) run(server_->shutdown());
    if (router_) (void)run(router_->shutdown());
    router_.reset();
    if (client_ep_) run(client_ep_->close());
    client_ep_.reset();
    server_ep_.reset();
    server_.reset();
    client_.reset();
    protocol_.reset();
    fs_a_.reset();
    fs_b_.reset();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }
  async::Runtime& rt() { return *rt_; }

  // A new connection to the providing node for `alpn`; fails the test when none comes.
  std::optional<Connection> connect(std::string_view alpn = kBlobsAlpn) {
    const std::string a(alpn);
    auto go = [&]() -> asio::awaitable<std::optional<Connection>> {
      if (client_) {
        auto c = co_await client_->dialer().connect(pemu_base::EndpointAddr(server_->id()), quic::alpn_bytes(a));
        EXPECT_TRUE(c.has_value());
        if (!c) co_return std::nullopt;
        co_return std::move(*c);
      }
      auto c = co_await client_ep_->connect(pemu_base::EndpointAddr(server_ep_->id()), quic::alpn_bytes(a));
      EXPECT_TRUE(c.has_value());
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    };
    return run(go());
  }
  Connection conn(std::string_view alpn = kBlobsAlpn) {
    auto c = connect(alpn);
    if (!c) throw std::runtime_error("no connection");
    return std::move(*c);
  }

  // The client node's dialer and the providing node's id (in-process network).
  const Dialer& dialer() const { return client_->dialer(); }
  std::shared_ptr<const Dialer> shared_dialer() const { return client_->shared_dialer(); }
  pemu_base::PublicKey server_id() const { return server_->id(); }
  api::Store a() const { return fs_a_->store(); }
  // Store B's root when it was opened over a file system of the test's.
  std::filesystem::path b_root() const { return dir_b_.path() / "store"; }
  api::Store b() const { return fs_b_->store(); }
  api::remote::Remote remote() const { return api::remote::Remote(b()); }
  ScriptState& script() { return *script_; }
  const quic::memory::Network& net() const { return net_; }
  Net net_kind() const { return net_kind_; }
  // Ends every connection between the two nodes of the in-process network.
  void cut() const { net_.cut(quic::testing::test_id(1), quic::testing::test_id(2)); }

  // Adds `data` to `store` under a tag; its hash.
  Hash add(const api::Store& store, Vec data) {
    auto go = [&]() -> asio::awaitable<Hash> {
      auto p = api::Blobs(store).add_bytes(hashweave::Bytes::from_vector(std::move(data)));
      auto tagged = co_await std::move(p).with_named_tag("t" + std::to_string(tag_++));
      EXPECT_TRUE(tagged.has_value());
      co_return tagged ? tagged->hash : Hash();
    };
    return run(go());
  }
  // Imports the verified answer of `ranges` of `blob` into `store` (a partial copy).
  void import(const api::Store& store, const TestBlob& blob, const ChunkRanges& ranges) {
    auto reader = std::make_unique<hashweave::BytesExactReader>(hashweave::Bytes::from_vector(answer_of(blob, ranges)));
    auto r = run(api::Blobs(store).import_weave_reader(blob.hash, ranges, std::move(reader)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  }
  api::proto::Bitfield bitfield(const api::Store& store, const Hash& hash) {
    auto go = [&]() -> asio::awaitable<api::proto::Bitfield> {
      auto p = api::Blobs(store).observe_with_opts(api::proto::ObserveRequest{hash});
      auto first = co_await std::move(p).first();
      EXPECT_TRUE(first.has_value());
      co_return first ? *first : api::proto::Bitfield();
    };
    return run(go());
  }
  std::optional<Vec> read(const api::Store& store, const Hash& hash) {
    auto r = run(api::Blobs(store).get_bytes(hash));
    if (!r) return std::nullopt;
    return Vec(r->span().begin(), r->span().end());
  }

  // One get into store B over `conn`.
  std::expected<get::Stats, get::GetError> get(Connection conn, GetRequest request, util::sink::Sink<uint64_t>& progress,
                                               api::remote::GetOptions options = {}) {
    auto remote = api::remote::Remote(b());
    return run(remote.execute_get_sink(std::move(conn), std::move(request), progress, options));
  }
  std::expected<get::Stats, get::GetError> get(Connection conn, GetRequest request) {
    util::sink::Drain<uint64_t> drain;
    return get(std::move(conn), std::move(request), drain);
  }
  std::expected<api::remote::LocalInfo, base::AnyError> local(GetRequest request) {
    auto remote = api::remote::Remote(b());
    return run(remote.local_for_request(std::make_shared<const GetRequest>(std::move(request))));
  }

 private:
  void open_b(std::shared_ptr<store::fs::FileSystem> fs) {
    if (!fs) {
      auto b = store::fs::FsStore::load_blocking(dir_b_.path());
      EXPECT_TRUE(b.has_value());
      if (b) fs_b_.emplace(std::move(*b));
      return;
    }
    auto options = store::fs::Options::make(dir_b_.path() / "store");
    auto b = store::fs::FsStore::load_with_opts_blocking(dir_b_.path() / "store" / store::fs::kDbFileName, options, fs);
    EXPECT_TRUE(b.has_value());
    if (b) fs_b_.emplace(std::move(*b));
  }
  Endpoint bind(uint8_t seed, std::shared_ptr<address_lookup::AddressLookup> lookup) {
    std::array<uint8_t, 32> k;
    k.fill(seed);
    auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr(
        "127.0.0.1:0");
    EXPECT_TRUE(b.has_value());
    Builder built = Minimal{}.apply(std::move(*b));
    if (lookup) built = std::move(built).address_lookup(std::move(lookup));
    auto ep = std::move(built).bind(rt_->handle());
    EXPECT_TRUE(ep.has_value());
    return std::move(*ep);
  }

  Net net_kind_;
  blobs::testing::TempDir dir_a_, dir_b_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(4);
  std::optional<store::fs::FsStore> fs_a_, fs_b_;
  quic::memory::Network net_;
  std::shared_ptr<BlobsProtocol> protocol_;
  std::shared_ptr<ScriptState> script_ = std::make_shared<ScriptState>();
  std::shared_ptr<ScriptedProvider> scripted_;
  std::unique_ptr<pemu::testing::MemoryNode> server_, client_;
  std::optional<Endpoint> server_ep_, client_ep_;
  std::optional<Router> router_;
  int tag_ = 0;
};

// A short name for the kind of a get's failure: "header:Missing", "decode:LeafNotFound", "local", ...
inline std::string kind_of(const get::GetError& e) {
  using K = get::GetErrorKind;
  switch (e.kind()) {
    case K::Connected: {
      auto* c = e.connected_error();
      if (!c) return "connected:?";
      switch (c->kind()) {
        case get::ConnectedNextErrorKind::Serialize: return "connected:Serialize";
        case get::ConnectedNextErrorKind::TooLarge: return "connected:TooLarge";
        case get::ConnectedNextErrorKind::Io: return "connected:Io";
      }
      return "connected:?";
    }
    case K::BlobHeader: {
      auto* h = e.blob_header_error();
      if (!h) return "header:?";
      switch (h->kind()) {
        case get::AtBlobHeaderNextErrorKind::Missing: return "header:Missing";
        case get::AtBlobHeaderNextErrorKind::Io: return "header:Io";
        case get::AtBlobHeaderNextErrorKind::SizeMismatch: return "header:SizeMismatch";
      }
      return "header:?";
    }
    case K::Decode: {
      auto* d = e.decode_error();
      if (!d) return "decode:?";
      switch (d->kind()) {
        case hashweave::DecodeErrorKind::ParentNotFound: return "decode:ParentNotFound";
        case hashweave::DecodeErrorKind::LeafNotFound: return "decode:LeafNotFound";
        case hashweave::DecodeErrorKind::ParentHashMismatch: return "decode:ParentHashMismatch";
        case hashweave::DecodeErrorKind::LeafHashMismatch: return "decode:LeafHashMismatch";
        case hashweave::DecodeErrorKind::Io: return "decode:Io";
      }
      return "decode:?";
    }
    case K::ChannelSend: return "channel-send";
    case K::Closing: return "closing:Io";
    case K::Local: return "local";
    case K::Invalid: return "invalid";
  }
  return "?";
}

}  // namespace pemu::blobs::get_testing
