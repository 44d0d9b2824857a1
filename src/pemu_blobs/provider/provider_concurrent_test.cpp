// Tests of the provider over the in-memory node: one table of outcomes through the raw request client (bytes,
// how the answer ended, what dispatch returned), the exact bytes and counters of blob sending, observation,
// bounded streams and memory, and the protocol handler's shutdown.
#include "pemu_blobs/provider/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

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

#define PCO_ASSERT(cond)                 \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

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

ChunkRangesSeq seq_of(std::vector<hashweave::ChunkRanges> sets) { return ChunkRangesSeq::from_ranges(sets); }

// A provider node over a store in a temporary directory, and a client node connected to it.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(std::optional<EventSender> events, ConnectionLimits limits = {}) {
    auto s = store::fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
    protocol_ = std::make_shared<BlobsProtocol>(fs_->store(), std::move(events), std::nullopt, limits);
    server_ = pemu::testing::MemoryNode::spawn(net_, 2, {{std::string(kBlobsAlpn), protocol_}}, rt_->handle());
    client_ = pemu::testing::MemoryNode::client(net_, 1, rt_->handle());
    ASSERT_TRUE(server_ && client_);
    conn_ = connect();
  }
  void TearDown() override {
    conn_.reset();
    if (server_) run(server_->shutdown());
    server_.reset();
    client_.reset();
    fs_.reset();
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

TEST_F(Provider, OutcomeTable) {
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
    if (cs.end == RawAnswer::End::Reset) EXPECT_EQ(got.code, cs.code) << got.debug();
    if (cs.bytes) EXPECT_TRUE(got.bytes == *cs.bytes) << got.debug();
    if (!cs.prefix.empty()) {
      ASSERT_GE(got.bytes.size(), cs.prefix.size()) << got.debug();
      EXPECT_TRUE(std::equal(cs.prefix.begin(), cs.prefix.end(), got.bytes.begin()));
    }
    // The stream's task logs after the answer ended: wait for its line.
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2000 && provider::running_stream_tasks() > 0; ++i) co_await async::testing::yield_now();
    };
    run(settle());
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

}  // namespace pemu::blobs::provider::provider_tests
