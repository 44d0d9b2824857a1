// Tests of the provider over the in-memory node: one table of outcomes through the raw request client (bytes,
// how the answer ended, what dispatch returned), the exact bytes and counters of blob sending, observation,
// bounded streams and memory, and the protocol handler's shutdown.
#include "pemu_blobs/provider/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/store/fs/block_pool.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "base/testing/co_assert.hpp"

namespace pemu::blobs::alloc_watch {
extern std::atomic<bool> armed;
extern std::atomic<uint64_t> large_bytes;
}  // namespace pemu::blobs::alloc_watch

namespace pemu::blobs::provider::provider_tests {

namespace async = base::async;
using Vec = std::vector<uint8_t>;
using pemu::testing::RawAnswer;
using protocol::ChunkRangesSeq;
using protocol::GetRequest;
using protocol::Request;

Vec concat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Vec stream_of(const blobs::testing::TestBlob& blob, const hashweave::ChunkRanges& ranges) {
  hashweave::MemReader data(blob.data);
  auto [bytes, err] = hashweave::encode_ranges_to_vec(data, blob.outboard, ranges.ref());
  EXPECT_FALSE(err.has_value());
  return bytes;
}

// Waits until no stream task runs (the provider logs and imports after the answer has ended).
asio::awaitable<void> streams_done() {
  for (int i = 0; i < 20000 && provider::running_stream_tasks() > 0; ++i) {
    auto nap = async::steady_clock().sleep(std::chrono::milliseconds(1));
    co_await std::move(nap);
  }
}

ChunkRangesSeq seq_of(std::vector<hashweave::ChunkRanges> sets) { return ChunkRangesSeq::from_ranges(sets); }

// A provider node over a store in a temporary directory, and a client node connected to it.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  virtual void start(std::optional<EventSender> events, ConnectionLimits limits = {}) {
    auto s = store::fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
    protocol_ = std::make_shared<BlobsProtocol>(fs_->store(), std::move(events), std::nullopt, limits);
    server_ = pemu::testing::MemoryNode::spawn(net_, 2, {{std::string(kBlobsAlpn), protocol_}}, rt_->handle());
    client_ = pemu::testing::MemoryNode::client(net_, 1, rt_->handle());
    ASSERT_TRUE(server_ && client_);
    conn_ = connect();
  }
  void TearDown() override { stop(); }
  virtual void stop() {
    conn_.reset();
    if (server_) run(server_->shutdown());
    server_.reset();
    client_.reset();
    protocol_.reset();
    fs_.reset();
  }
  // A provider with `events` over the same directory.
  void restart(std::optional<EventSender> events, ConnectionLimits limits = {}) {
    stop();
    net_ = quic::memory::Network();
    start(std::move(events), limits);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }
  std::optional<Connection> connect() {
    auto go = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto c = co_await client_->dialer().connect(pemu_base::EndpointAddr(server_->id()), quic::alpn_bytes(kBlobsAlpn));
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    };
    return run(go());
  }
  api::Blobs blobs() { return api::Blobs(fs_->store()); }
  blobs::testing::TestBlob add(size_t size, uint64_t seed) {
    auto blob = blobs::testing::TestBlob::make(size, seed);
    add_data(blob.data);
    return blob;
  }
  Hash add_data(Vec data) {
    auto go = [&]() -> asio::awaitable<Hash> {
      auto p = blobs().add_bytes(hashweave::Bytes::from_vector(data));
      auto tagged = co_await std::move(p).with_named_tag("t" + std::to_string(tag_++));
      EXPECT_TRUE(tagged.has_value());
      co_return tagged ? tagged->hash : Hash();
    };
    return run(go());
  }
  RawAnswer request(Vec bytes, bool finish = true) { return run(pemu::testing::raw_request(*conn_, std::move(bytes), finish)); }

  void OutcomeTable();
  void RefusalsAndBrokenEventChannels();
  void ThreeStreamsAtOnceOneReset();

  blobs::testing::TempDir dir_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(4);
  std::optional<store::fs::FsStore> fs_;
  quic::memory::Network net_;
  std::shared_ptr<BlobsProtocol> protocol_;
  std::unique_ptr<pemu::testing::MemoryNode> server_, client_;
  std::optional<Connection> conn_;
  int tag_ = 0;
};

// A GetRequest body of exactly `size` bytes (size >= 42) for `hash`: an entry at offset 0 whose runs are all
// empty (an odd count of them selects the whole blob), then an empty entry at offset 1.
Vec get_body_of_size(const Hash& hash, size_t size) {
  const size_t runs = size - 32 - 1 - 1 - 3 - 2;
  Vec body(hash.bytes().begin(), hash.bytes().end());
  body.push_back(0x02);  // two entries
  body.push_back(0x00);  // at offset 0
  Vec count;
  base::codec::put_varint(count, runs);
  EXPECT_EQ(count.size(), 3u);
  body.insert(body.end(), count.begin(), count.end());
  body.resize(body.size() + runs, 0x00);
  body.push_back(0x01);  // offset 1
  body.push_back(0x00);  // no runs
  return body;
}

// Flips one byte of the blob's data file in the store's directory.
void flip_data_byte(const std::filesystem::path& root, const Hash& hash, uint64_t offset) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (name.find(hash.to_hex()) != std::string::npos && e.path().extension() == ".data") {
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(offset));
      char c;
      f.read(&c, 1);
      c ^= 1;
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(&c, 1);
      return;
    }
  }
  ADD_FAILURE() << "no data file for " << hash.to_hex();
}

void Provider::OutcomeTable() {
  const auto a = add(100000, 1);
  const auto b = add(20000, 2);
  const auto c = add(5000, 3);
  // A hash sequence of three children.
  Vec seq_bytes = concat({Vec(b.hash.bytes().begin(), b.hash.bytes().end()), Vec(c.hash.bytes().begin(), c.hash.bytes().end()),
                          Vec(a.hash.bytes().begin(), a.hash.bytes().end())});
  const Hash root = add_data(seq_bytes);
  const auto root_blob = blobs::testing::TestBlob::of(seq_bytes);
  const auto odd_root = add(100001, 4);
  // Damaged near its end: the groups before the damage go out verified.
  const auto damaged = add(size_t{2} << 20, 5);
  flip_data_byte(dir_.path(), damaged.hash, (size_t{2} << 20) - 1000);
  const Hash missing = blobs::testing::hash_of(Vec{9, 9, 9});
  const auto all = hashweave::ChunkRanges::all();
  const auto none = hashweave::ChunkRanges();

  Vec push_too_long{0x08};
  base::codec::put_varint(push_too_long, (1 << 20) + 1);
  push_too_long.resize(push_too_long.size() + 100, 0);
  const Vec push_a = Request{protocol::PushRequest{a.hash, ChunkRangesSeq::all()}}.encode();

  struct Case {
    std::string name;
    Vec request;
    RawAnswer::End end;
    quic::VarInt code;
    std::optional<Vec> bytes;  // none: checked by `prefix`
    Vec prefix;
    std::string logged;  // the "stream failed: " line's text; empty: none
  };
  const Vec damaged_stream = stream_of(damaged, all);
  const Vec damaged_prefix(damaged_stream.begin(), damaged_stream.begin() + 1024);
  const Vec one_mib_get = concat({{0x00}, get_body_of_size(a.hash, 1 << 20)});
  const Vec over_mib_get = concat({{0x00}, get_body_of_size(a.hash, (1 << 20) + 1)});
  std::vector<Case> cases = {
      {"type 02", {0x02, 0x00}, RawAnswer::End::Finished, 0, Vec{}, {}, "failed to deserialize request type"},
      {"type 07", {0x07}, RawAnswer::End::Finished, 0, Vec{}, {}, "failed to deserialize request type"},
      {"type 0A", {0x0A}, RawAnswer::End::Finished, 0, Vec{}, {}, "failed to deserialize request type"},
      {"type 80", {0x80, 0x00}, RawAnswer::End::Finished, 0, Vec{}, {}, "failed to deserialize request type"},
      {"a body of exactly 1 MiB", one_mib_get, RawAnswer::End::Finished, 0, stream_of(a, all),
       {0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}, ""},
      {"a body one byte longer", over_mib_get, RawAnswer::End::Finished, 0, Vec{}, {}, "unexpected data"},
      {"a push prefix of 1,048,577", push_too_long, RawAnswer::End::Finished, 0, Vec{}, {}, "length prefix too large"},
      {"push under the default sender", push_a, RawAnswer::End::Reset, 1, std::nullopt, {}, "permission"},
      {"empty ranges", Request{GetRequest{a.hash, ChunkRangesSeq()}}.encode(), RawAnswer::End::Finished, 0, Vec{}, {}, ""},
      {"three children with all ranges", Request{GetRequest{root, ChunkRangesSeq::all()}}.encode(),
       RawAnswer::End::Finished, 0,
       concat({stream_of(root_blob, all), stream_of(b, all), stream_of(c, all), stream_of(a, all)}), {}, ""},
      {"child ranges on a 100,000-byte root", Request{GetRequest{a.hash, seq_of({all, all})}}.encode(),
       RawAnswer::End::Reset, 3, std::nullopt, {0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}, "entity not found"},
      {"child ranges on a 100,001-byte root", Request{GetRequest{odd_root.hash, seq_of({all, all})}}.encode(),
       RawAnswer::End::Reset, 3, std::nullopt, {0xA1, 0x86, 0x01, 0, 0, 0, 0, 0}, "Invalid hash sequence"},
      {"a missing blob", Request{GetRequest::blob(missing)}.encode(), RawAnswer::End::Reset, 3, std::nullopt, {}, "stream failed"},
      {"a flipped byte in the data file", Request{GetRequest::blob(damaged.hash)}.encode(), RawAnswer::End::Reset, 3,
       std::nullopt, damaged_prefix, "LeafHashMismatch"},
      {"GetMany A, B, C with A empty",
       Request{protocol::GetManyRequest{{a.hash, b.hash, c.hash}, seq_of({none, all, all})}}.encode(),
       RawAnswer::End::Finished, 0, concat({stream_of(b, all), stream_of(c, all)}), {}, ""},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    pemu::testing::LogCapture logs({"pemu_blobs::provider"}, spdlog::level::debug);
    auto got = request(cs.request);
    EXPECT_EQ(got.end, cs.end) << got.debug();
    if (cs.end == RawAnswer::End::Reset) {
      EXPECT_EQ(got.code, cs.code) << got.debug();
    }
    if (cs.bytes) {
      EXPECT_TRUE(got.bytes == *cs.bytes) << got.debug();
    }
    // A reset drops what the reader had not read yet (on QUIC and on the in-process twin alike), so a reset
    // answer holds some start of what was sent: whatever arrived must be that start, byte for byte.
    if (!cs.prefix.empty()) {
      if (cs.end == RawAnswer::End::Finished) {
        ASSERT_GE(got.bytes.size(), cs.prefix.size()) << got.debug();
      }
      const size_t n = std::min(got.bytes.size(), cs.prefix.size());
      EXPECT_TRUE(std::equal(cs.prefix.begin(), cs.prefix.begin() + static_cast<std::ptrdiff_t>(n), got.bytes.begin()));
    }
    // The stream's task logs after the answer ended: wait for its line.
    run(streams_done());
    if (cs.logged.empty()) {
      EXPECT_EQ(logs.count("stream failed"), 0u);
    } else {
      EXPECT_EQ(logs.count("stream failed"), 1u);
      EXPECT_EQ(logs.count(cs.logged), 1u);
    }
  }
  // The refused push imported nothing (the blob was there before; a new hash stays absent).
  const auto fresh = blobs::testing::TestBlob::make(3000, 77);
  auto got = request(concat({Request{protocol::PushRequest{fresh.hash, ChunkRangesSeq::all()}}.encode(),
                             stream_of(fresh, all)}));
  EXPECT_EQ(got.end, RawAnswer::End::Reset);
  EXPECT_EQ(got.code, 1u);
  auto has = run(blobs().has(fresh.hash));
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
}

// What a fake event receiver saw and how it answers.
struct FakeReceiver {
  std::optional<Reply> answer;  // none: never answers
  bool drop_updates = false;    // drops each request's update channel at once
  std::vector<uint8_t> indices;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<base::async::Receiver<RequestUpdate>> updates;
  std::atomic<size_t> updates_kept{0};  // published after each push, for a task that looks while events come
  std::vector<base::async::OneshotSender<Reply>> unanswered;
};

// Reads every message until the channel closes.
asio::awaitable<void> receive_events(base::async::Receiver<ProviderMessage> rx, std::shared_ptr<FakeReceiver> fake) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) co_return;
    fake->indices.push_back(msg->index);
    fake->payloads.push_back(msg->encode());
    if (msg->updates && !fake->drop_updates) {
      fake->updates.push_back(std::move(*msg->updates));
      fake->updates_kept.store(fake->updates.size(), std::memory_order_release);
    }
    if (msg->reply) {
      if (fake->answer) {
        (void)msg->reply->send(*fake->answer);
      } else {
        fake->unanswered.push_back(std::move(*msg->reply));
      }
    }
  }
}

std::vector<size_t> update_kinds(base::async::Receiver<RequestUpdate>& rx) {
  std::vector<size_t> out;
  for (;;) {
    auto u = rx.try_recv();
    if (!u) break;
    out.push_back(u->value.index());
  }
  return out;
}

TEST_F(Provider, WholeBlobAnswerAndItsCounters) {
  // A blob of three chunk groups: its stream holds the size, two pairs and the data.
  const auto blob = add(40000, 11);
  auto [tx, rx] = base::async::channel<ProviderMessage>(64);
  auto fake = std::make_shared<FakeReceiver>();
  EventMask mask;
  mask.get = RequestMode::NotifyLog;
  restart(EventSender(mask, std::move(tx)));
  auto events = rt_->spawn(receive_events(std::move(rx), fake));
  auto got = request(Request{GetRequest::blob(blob.hash)}.encode());
  ASSERT_EQ(got.end, RawAnswer::End::Finished);
  EXPECT_EQ(got.bytes, stream_of(blob, hashweave::ChunkRanges::all()));
  EXPECT_EQ(got.bytes.size(), 40000u + 8 + 64 + 64);
  stop();
  run(events.join());
  // The request's notification, then the connection's end.
  ASSERT_EQ(fake->indices, (std::vector<uint8_t>{4, 2}));
  ASSERT_EQ(fake->updates.size(), 1u);
  auto kinds = update_kinds(fake->updates[0]);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), 0u);  // Started
  EXPECT_EQ(kinds.back(), 2u);   // Completed
  for (size_t i = 1; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], 1u);
}

TEST_F(Provider, ASmallAnswerThatIsNotReadHoldsNoBlockOfTheStore) {
  // Answers are sent in the store's own blocks only after their first 256 KiB: an answer shorter than that, to a
  // peer that reads none of it, leaves every block it was read into back in the store's pool.
  const auto small = add(100'000, 12);
  const auto large = add(900'000, 13);
  auto& pool = store::fs::BlockPool::exports();
  const size_t spare_before = pool.spare();
  std::optional<quic::BiStream> unread;
  auto ask = [&]() -> asio::awaitable<void> {
    auto bi = co_await conn_->open_bi();
    CO_ASSERT(bi.has_value());
    const Vec req = Request{GetRequest::blob(small.hash)}.encode();
    CO_ASSERT((co_await bi->send.write_all(req)).has_value());
    CO_ASSERT(bi->send.finish().has_value());
    unread = std::move(*bi);
    // The whole answer fits the stream's window: the provider's task takes the stream, writes it all and ends, and
    // the store lets go of its last block soon after; only the stream could keep it longer. (Bounded: a task too
    // quick to be seen running is waited for the whole bound.)
    bool seen = false;
    for (int i = 0; i < 2000; ++i) {
      if (provider::running_stream_tasks() > 0) seen = true;
      if (seen && provider::running_stream_tasks() == 0 && pool.spare() >= std::max<size_t>(spare_before, 1)) break;
      auto nap = async::steady_clock().sleep(std::chrono::milliseconds(1));
      co_await std::move(nap);
    }
  };
  run(ask());
  EXPECT_EQ(provider::running_stream_tasks(), 0u);
  EXPECT_GE(pool.spare(), std::max<size_t>(spare_before, 1));
  // The answers themselves: the small one, read late, and a large one sent mostly in the store's blocks.
  auto read_small = [&]() -> asio::awaitable<Vec> {
    auto all = co_await unread->recv.read_to_end(1 << 20);
    co_return all ? *all : Vec();
  };
  EXPECT_EQ(run(read_small()), stream_of(small, hashweave::ChunkRanges::all()));
  auto got = request(Request{GetRequest::blob(large.hash)}.encode());
  ASSERT_EQ(got.end, RawAnswer::End::Finished);
  EXPECT_EQ(got.bytes, stream_of(large, hashweave::ChunkRanges::all()));
}

TEST_F(Provider, CompletedCarriesTheCounters) {
  const auto blob = add(40000, 12);
  auto [tx, rx] = base::async::channel<ProviderMessage>(64);
  auto fake = std::make_shared<FakeReceiver>();
  EventMask mask;
  mask.get = RequestMode::NotifyLog;
  restart(EventSender(mask, std::move(tx)));
  auto events = rt_->spawn(receive_events(std::move(rx), fake));
  const Vec req = Request{GetRequest::blob(blob.hash)}.encode();
  auto got = request(req);
  ASSERT_EQ(got.end, RawAnswer::End::Finished);
  stop();
  run(events.join());
  ASSERT_EQ(fake->updates.size(), 1u);
  std::optional<TransferStats> stats;
  for (;;) {
    auto u = fake->updates[0].try_recv();
    if (!u) break;
    if (auto* c = std::get_if<RequestUpdate::Completed>(&u->value)) stats = c->stats;
  }
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->payload_bytes_sent, 40000u);
  EXPECT_EQ(stats->other_bytes_sent, 8u + 64u + 64u);
  EXPECT_EQ(stats->other_bytes_read, req.size() - 1);
}

TEST_F(Provider, NotifyLogDropsProgressWhileCompletedWaitsForRoom) {
  const auto blob = add(size_t{2} << 20, 13);
  auto [tx, rx] = base::async::channel<ProviderMessage>(64);
  auto fake = std::make_shared<FakeReceiver>();
  EventMask mask;
  mask.get = RequestMode::NotifyLog;
  restart(EventSender(mask, std::move(tx)));
  auto events = rt_->spawn(receive_events(std::move(rx), fake));
  const Vec want = stream_of(blob, hashweave::ChunkRanges::all());
  // Read the whole answer without waiting for its end: the end comes only after Completed found room.
  auto go = [&]() -> asio::awaitable<void> {
    auto bi = co_await conn_->open_bi();
    CO_ASSERT(bi.has_value());
    const Vec req = Request{GetRequest::blob(blob.hash)}.encode();
    auto w = co_await bi->send.write_all(req);
    CO_ASSERT(w.has_value());
    CO_ASSERT(bi->send.finish().has_value());
    Vec body(want.size());
    auto r = co_await bi->recv.read_exact(body);
    CO_ASSERT(r.has_value());
    EXPECT_TRUE(body == want);
    // The updates so far: Started and Progress only, as many as the channel holds.
    // The receiving task runs on a worker of its own: look through the count it publishes.
    for (int i = 0; i < 1000 && fake->updates_kept.load(std::memory_order_acquire) == 0; ++i)
      co_await async::testing::yield_now();
    CO_ASSERT(fake->updates_kept.load(std::memory_order_acquire) == 1u);
    auto& updates = fake->updates[0];
    std::vector<size_t> kinds;
    for (;;) {
      auto u = co_await updates.recv();
      if (!u) break;
      kinds.push_back(u->value.index());
    }
    CO_ASSERT(!kinds.empty());
    EXPECT_EQ(kinds.front(), 0u);
    EXPECT_EQ(kinds.back(), 2u);
    // Far fewer Progress updates than pieces of data: those that found the channel full were dropped.
    EXPECT_LE(kinds.size(), 34u);
    uint8_t end[1];
    auto tail = co_await bi->recv.read(end);
    CO_ASSERT(tail.has_value());
    EXPECT_FALSE(tail->has_value());
  };
  run(go());
  stop();
  run(events.join());
}

void Provider::RefusalsAndBrokenEventChannels() {
  const auto blob = add(100000, 14);
  struct Case {
    std::string name;
    EventMask mask;
    std::optional<Reply> answer;
    bool drop_updates;
    std::chrono::milliseconds answer_timeout;
    RawAnswer::End end;
    quic::VarInt code;
  };
  EventMask intercept;
  intercept.get = RequestMode::Intercept;
  EventMask logging;
  logging.get = RequestMode::NotifyLog;
  EventMask push_notify;
  push_notify.push = RequestMode::Notify;
  EventMask throttled;
  throttled.throttle = ThrottleMode::Intercept;
  const std::vector<Case> cases = {
      {"Intercept answered RateLimited", intercept, Reply(std::unexpected(AbortReason::RateLimited)), false,
       std::chrono::seconds(30), RawAnswer::End::Reset, 2},
      {"Intercept answered Permission", intercept, Reply(std::unexpected(AbortReason::Permission)), false,
       std::chrono::seconds(30), RawAnswer::End::Reset, 1},
      {"Intercept answered Ok", intercept, Reply(), false, std::chrono::seconds(30), RawAnswer::End::Finished, 0},
      {"Intercept never answered", intercept, std::nullopt, false, std::chrono::milliseconds(100), RawAnswer::End::Reset, 3},
      {"a dropped update channel", logging, std::nullopt, true, std::chrono::seconds(30), RawAnswer::End::Reset, 3},
      // The throttle is asked after the first piece of data: the size header and that piece went out.
      {"throttle answered RateLimited", throttled, Reply(std::unexpected(AbortReason::RateLimited)), false,
       std::chrono::seconds(30), RawAnswer::End::Reset, 2},
      {"throttle answered Ok", throttled, Reply(), false, std::chrono::seconds(30), RawAnswer::End::Finished, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::async::channel<ProviderMessage>(64);
    auto fake = std::make_shared<FakeReceiver>();
    fake->answer = c.answer;
    fake->drop_updates = c.drop_updates;
    restart(EventSender(c.mask, std::move(tx), c.answer_timeout));
    auto events = rt_->spawn(receive_events(std::move(rx), fake));
    auto got = request(Request{GetRequest::blob(blob.hash)}.encode());
    if (c.mask.throttle == ThrottleMode::Intercept && c.end == RawAnswer::End::Finished) {
      EXPECT_TRUE(got.bytes == stream_of(blob, hashweave::ChunkRanges::all()));
    }
    EXPECT_EQ(got.end, c.end) << got.debug();
    if (c.end == RawAnswer::End::Reset) {
      EXPECT_EQ(got.code, c.code);
      if (c.mask.throttle == ThrottleMode::None && c.code != 3) {
        EXPECT_TRUE(got.bytes.empty());
      }
      if (c.mask.throttle == ThrottleMode::Intercept) {
        // The size header and the first piece went out before the throttle was asked; the reset may drop them
        // unread, so what arrived is some start of the blob's stream.
        const Vec whole = stream_of(blob, hashweave::ChunkRanges::all());
        ASSERT_LE(got.bytes.size(), whole.size());
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), whole.begin()));
      }
    }
    stop();
    run(events.join());
  }
  // With a push mode other than Disabled and no receiver, a push is served without any event.
  restart(EventSender(push_notify, std::nullopt));
  pemu::testing::LogCapture logs({"pemu_blobs::provider"}, spdlog::level::debug);
  const auto fresh = blobs::testing::TestBlob::make(3000, 78);
  auto got = request(concat({Request{protocol::PushRequest{fresh.hash, ChunkRangesSeq::from_ranges(
                                                                          std::vector{hashweave::ChunkRanges::all()})}}
                                 .encode(),
                             stream_of(fresh, hashweave::ChunkRanges::all())}));
  // The provider sends nothing on a push stream: the answer ends before the import does.
  EXPECT_EQ(got.end, RawAnswer::End::Finished) << got.debug();
  run(streams_done());
  auto has = run(blobs().has(fresh.hash));
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  EXPECT_EQ(logs.count("push request complete"), 1u);
  EXPECT_EQ(logs.count("stream failed"), 0u);
}

TEST_F(Provider, ConnectInterceptRefusalClosesTheConnection) {
  auto [tx, rx] = base::async::channel<ProviderMessage>(64);
  auto fake = std::make_shared<FakeReceiver>();
  fake->answer = Reply(std::unexpected(AbortReason::Permission));
  EventMask mask;
  mask.connected = ConnectMode::Intercept;
  restart(EventSender(mask, std::move(tx)));
  auto events = rt_->spawn(receive_events(std::move(rx), fake));
  auto go = [&]() -> asio::awaitable<void> {
    auto why = co_await conn_->closed();
    EXPECT_EQ(why.kind(), quic::ConnectionError::ApplicationClosed);
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(std::string(why.reason.begin(), why.reason.end()), "permission");
  };
  run(go());
  stop();
  run(events.join());
  ASSERT_EQ(fake->indices, (std::vector<uint8_t>{0}));
  // ClientConnected: the connection id, then the remote's id as present.
  EXPECT_EQ(fake->payloads[0][0], 0u);
}

TEST_F(Provider, ObserveSendsTheStateThenDifferencesUntilTheObserverStops) {
  const auto blob = blobs::testing::TestBlob::make(100000, 15);
  pemu::testing::LogCapture logs({"pemu_blobs::provider"}, spdlog::level::debug);
  auto go = [&]() -> asio::awaitable<void> {
    auto bi = co_await conn_->open_bi();
    CO_ASSERT(bi.has_value());
    const Vec req = Request{protocol::ObserveRequest{blob.hash, protocol::RangeSpec(hashweave::ChunkRanges::all())}}.encode();
    auto w = co_await bi->send.write_all(req);
    CO_ASSERT(w.has_value());
    CO_ASSERT(bi->send.finish().has_value());
    // The first item: nothing held (size 0, no boundaries).
    Vec first(3);
    auto r = co_await bi->recv.read_exact(first);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(first, (Vec{0x02, 0x00, 0x00}));
    // The blob arrives: the difference is the complete blob.
    auto p = blobs().add_bytes(hashweave::Bytes::from_vector(blob.data));
    auto added = co_await std::move(p).with_named_tag("observed");
    CO_ASSERT(added.has_value());
    const auto item = protocol::ObserveItem::from(api::proto::Bitfield::complete(100000)).encode_length_prefixed();
    Vec second(item.size());
    auto r2 = co_await bi->recv.read_exact(second);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(second, item);
    // The observer stops reading: the provider ends the request without an error.
    CO_ASSERT(bi->recv.stop(0).has_value());
    for (int i = 0; i < 5000 && logs.count("observer closed") == 0; ++i) co_await async::testing::yield_now();
  };
  run(go());
  run(streams_done());
  EXPECT_EQ(logs.count("observer closed"), 1u);
  EXPECT_EQ(logs.count("stream failed"), 0u);
}

void Provider::ThreeStreamsAtOnceOneReset() {
  const auto a = add(300000, 21), b = add(300000, 22), c = add(300000, 23);
  auto go = [&]() -> asio::awaitable<void> {
    auto one = rt_->spawn(pemu::testing::raw_request(*conn_, Request{GetRequest::blob(a.hash)}.encode()));
    auto two = rt_->spawn(pemu::testing::raw_request(*conn_, Request{GetRequest::blob(b.hash)}.encode()));
    // The third asks and then stops reading after the first bytes.
    auto bi = co_await conn_->open_bi();
    CO_ASSERT(bi.has_value());
    const Vec req = Request{GetRequest::blob(c.hash)}.encode();
    auto w = co_await bi->send.write_all(req);
    CO_ASSERT(w.has_value());
    CO_ASSERT(bi->send.finish().has_value());
    Vec head(8);
    auto r = co_await bi->recv.read_exact(head);
    CO_ASSERT(r.has_value());
    CO_ASSERT(bi->recv.stop(9).has_value());
    auto got1 = co_await one.join();
    auto got2 = co_await two.join();
    CO_ASSERT(got1.has_value() && got2.has_value());
    EXPECT_EQ(got1->end, RawAnswer::End::Finished);
    EXPECT_EQ(got2->end, RawAnswer::End::Finished);
    EXPECT_TRUE(got1->bytes == stream_of(a, hashweave::ChunkRanges::all()));
    EXPECT_TRUE(got2->bytes == stream_of(b, hashweave::ChunkRanges::all()));
  };
  run(go());
}

TEST_F(Provider, ManyStreamsThatSendOnlyATypeByteHoldLittleAndLeaveNoTask) {
  restart(std::nullopt, ConnectionLimits{16});
  std::vector<quic::BiStream> open;
  alloc_watch::large_bytes = 0;
  alloc_watch::armed = true;
  auto go = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto bi = co_await conn_->open_bi();
      CO_ASSERT(bi.has_value());
      const uint8_t type[1] = {0x00};
      auto w = co_await bi->send.write_all(type);
      CO_ASSERT(w.has_value());
      open.push_back(std::move(*bi));
    }
    for (int i = 0; i < 20000 && provider::running_stream_tasks() < 16; ++i) {
      auto nap = async::steady_clock().sleep(std::chrono::milliseconds(1));
      co_await std::move(nap);
    }
  };
  run(go());
  alloc_watch::armed = false;
  // At most the connection's limit are served at once; the rest wait unaccepted.
  EXPECT_EQ(provider::running_stream_tasks(), 16u);
  EXPECT_LT(alloc_watch::large_bytes.load(), uint64_t{16} << 20);
  stop();
  EXPECT_EQ(provider::running_stream_tasks(), 0u);
  open.clear();
}

TEST_F(Provider, ChildRequestOnALargeRawRootHoldsAboutAChunkGroup) {
  // A 64 MiB raw blob whose size divides by 32 read as a hash sequence: its first child is missing, so the
  // answer is the root's first chunk group and then a reset; what the walk held is about one chunk group.
  const size_t size = size_t{64} << 20;
  Vec data(size);
  for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<uint8_t>(i >> 12);
  const Hash root = add_data(std::move(data));
  const auto first_group = hashweave::ChunkRanges::range(hashweave::ChunkNum(0), hashweave::ChunkNum(1));
  alloc_watch::large_bytes = 0;
  alloc_watch::armed = true;
  auto got = request(Request{GetRequest{root, seq_of({first_group, hashweave::ChunkRanges::all()})}}.encode());
  alloc_watch::armed = false;
  EXPECT_EQ(got.end, RawAnswer::End::Reset);
  EXPECT_EQ(got.code, 3u);
  EXPECT_LT(alloc_watch::large_bytes.load(), uint64_t{8} << 20);
}

TEST_F(Provider, ASecondShutdownLogsOneStoreError) {
  pemu::testing::LogCapture logs({"pemu_blobs::net_protocol"}, spdlog::level::debug);
  run(protocol_->shutdown());
  EXPECT_EQ(logs.count("error shutting down store: "), 0u);
  run(protocol_->shutdown());
  EXPECT_EQ(logs.count("error shutting down store: ", spdlog::level::err), 1u);
  const auto text = protocol_->debug();
  for (const char* part : {"BlobsProtocol", "inner", "BlobsInner", "store", "events"})
    EXPECT_NE(text.find(part), std::string::npos) << text;
}

TEST_F(Provider, ARefusedPeerIsClosedBeforeAnyStreamIsRead) {
  stop();
  net_ = quic::memory::Network();
  auto s = store::fs::FsStore::load_blocking(dir_.path());
  ASSERT_TRUE(s.has_value());
  fs_.emplace(std::move(*s));
  protocol_ = std::make_shared<BlobsProtocol>(fs_->store(), std::nullopt,
                                              PeerCheck([](const pemu_base::PublicKey&) { return false; }));
  server_ = pemu::testing::MemoryNode::spawn(net_, 2, {{std::string(kBlobsAlpn), protocol_}}, rt_->handle());
  client_ = pemu::testing::MemoryNode::client(net_, 1, rt_->handle());
  conn_ = connect();
  ASSERT_TRUE(conn_.has_value());
  auto got = request(Request{GetRequest::blob(Hash::empty())}.encode());
  EXPECT_EQ(got.end, RawAnswer::End::ConnectionLost);
  auto why = conn_->close_reason();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->code, 1u);
  EXPECT_EQ(std::string(why->reason.begin(), why->reason.end()), "permission");
}

// The same provider behind a router on a QUIC endpoint over loopback UDP, dialled by id through an in-memory
// address lookup.
class ProviderOverQuic : public Provider {
 protected:
  void start(std::optional<EventSender> events, ConnectionLimits limits = {}) override {
    auto s = store::fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
    protocol_ = std::make_shared<BlobsProtocol>(fs_->store(), std::move(events), std::nullopt, limits);
    server_ep_ = bind(2, {});
    router_ = Router::builder(*server_ep_).accept(quic::alpn_bytes(kBlobsAlpn), protocol_).spawn(rt_->handle());
    address_lookup::MemoryLookup lookup;
    lookup.add_endpoint_info(server_ep_->addr());
    client_ep_ = bind(1, lookup.as_service());
    auto go = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto c = co_await client_ep_->connect(pemu_base::EndpointAddr(server_ep_->id()), quic::alpn_bytes(kBlobsAlpn));
      EXPECT_TRUE(c.has_value());
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    };
    conn_ = run(go());
    ASSERT_TRUE(conn_.has_value());
  }
  void stop() override {
    conn_.reset();
    if (router_) (void)run(router_->shutdown());
    router_.reset();
    if (client_ep_) run(client_ep_->close());
    client_ep_.reset();
    server_ep_.reset();
    protocol_.reset();
    fs_.reset();
  }
  Endpoint bind(uint8_t seed, std::shared_ptr<address_lookup::AddressLookup> lookup) {
    std::array<uint8_t, 32> k;
    k.fill(seed);
    auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr("127.0.0.1:0");
    EXPECT_TRUE(b.has_value());
    Builder built = Minimal{}.apply(std::move(*b));
    if (lookup) built = std::move(built).address_lookup(std::move(lookup));
    auto ep = std::move(built).bind(rt_->handle());
    EXPECT_TRUE(ep.has_value());
    return std::move(*ep);
  }
  std::optional<Endpoint> server_ep_, client_ep_;
  std::optional<Router> router_;
};

TEST_F(Provider, OutcomeTable) { OutcomeTable(); }
TEST_F(ProviderOverQuic, OutcomeTable) { OutcomeTable(); }
TEST_F(Provider, RefusalsAndBrokenEventChannels) { RefusalsAndBrokenEventChannels(); }
TEST_F(ProviderOverQuic, RefusalsAndBrokenEventChannels) { RefusalsAndBrokenEventChannels(); }
TEST_F(Provider, ThreeStreamsAtOnceOneReset) { ThreeStreamsAtOnceOneReset(); }
TEST_F(ProviderOverQuic, ThreeStreamsAtOnceOneReset) { ThreeStreamsAtOnceOneReset(); }

}  // namespace pemu::blobs::provider::provider_tests
