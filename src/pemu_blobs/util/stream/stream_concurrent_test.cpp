// Tests of the blob protocol's stream operations over the in-process QUIC twin: the edge cases of each read, the
// error kinds and texts, bodies that grow with what arrives, resets and stops, and the verified import from a
// receive stream into a real store.
#include "pemu_blobs/util/stream/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <numeric>

#include "base/async/testing/async_test_util.hpp"
#include "hashweave/encoder.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu/testing/quic_transport.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "base/testing/co_assert.hpp"

// Allocations of 64 KiB and more, counted while armed; the transfer tests of this executable read them.
namespace pemu::blobs::alloc_watch {
std::atomic<bool> armed{false};
std::atomic<uint64_t> large_bytes{0};
}  // namespace pemu::blobs::alloc_watch

namespace {
void* watched_alloc(std::size_t n) {
  if (n >= 64 * 1024 && pemu::blobs::alloc_watch::armed.load(std::memory_order_relaxed))
    pemu::blobs::alloc_watch::large_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t n) { return watched_alloc(n); }
void* operator new[](std::size_t n) { return watched_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pemu::blobs::util::stream_tests {

namespace async = base::async;
using hashweave::IoErrorKind;
using Vec = std::vector<uint8_t>;

// Two connected endpoints of the in-process network and a stream between them.
class StreamOps : public ::testing::Test {
 protected:
  void SetUp() override {
    quic::Bytes alpn{'t'};
    auto d = net_.bind(quic::testing::test_id(1), {alpn});
    auto a = net_.bind(quic::testing::test_id(2), {alpn});
    ASSERT_TRUE(d && a);
    dialler_ep_ = *d;
    acceptor_ep_ = *a;
    auto connect = [&]() -> asio::awaitable<void> {
      auto p = co_await quic::testing::connect_pair(dialler_ep_, acceptor_ep_, alpn);
      pair_ = std::move(p);
    };
    rt_->block_on(connect());
    ASSERT_TRUE(pair_.dialler && pair_.acceptor);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }

  // A stream whose dialler side writes `data` (and then finishes it when `finish`) from a task of its own, so
  // that writes beyond the flow-control window wait for the reader; the acceptor's halves. With `keep_writer`,
  // the dialler's sending half is handed over once `data` is written. A `piece` size writes `data` in pieces of
  // that size.
  quic::BiStream stream_with(Vec data, bool finish, quic::SendStream* keep_writer = nullptr, size_t piece = 0) {
    auto open = [&]() -> asio::awaitable<quic::BiStream> {
      auto bi = co_await pair_.dialler.open_bi();
      EXPECT_TRUE(bi.has_value());
      co_return std::move(*bi);
    };
    auto bi = run(open());
    held_.push_back(std::move(bi.recv));
    auto shared = std::make_shared<quic::SendStream>(std::move(bi.send));
    auto write = [](std::shared_ptr<quic::SendStream> w, Vec d, bool fin, size_t piece) -> asio::awaitable<void> {
      for (size_t at = 0; at < d.size();) {
        const size_t n = piece ? std::min(piece, d.size() - at) : d.size() - at;
        auto written = co_await w->write_all(std::span(d).subspan(at, n));
        if (!written) break;
        at += n;
      }
      if (fin) (void)w->finish();
      if (d.empty() && !fin) {
        // The stream reaches the peer with its first data: an empty, unfinished stream sends nothing yet.
      }
    };
    auto written = rt_->spawn(write(shared, std::move(data), finish, piece));
    auto accept = [&]() -> asio::awaitable<quic::BiStream> {
      auto in = co_await pair_.acceptor.accept_bi();
      EXPECT_TRUE(in.has_value());
      co_return std::move(*in);
    };
    auto in = run(accept());
    if (keep_writer) {
      auto wait = [&]() -> asio::awaitable<void> { (void)co_await written.join(); };
      run(wait());
      *keep_writer = std::move(*shared);
    }
    return in;
  }

  quic::memory::Network net_;
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  quic::Endpoint dialler_ep_, acceptor_ep_;
  quic::testing::ConnectedPair pair_;
  std::vector<quic::RecvStream> held_;
};

struct Outcome {
  std::optional<IoErrorKind> kind;  // none: success
  std::string message;
  Vec value;  // the bytes read, or a number's decimal digits
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.kind ? std::string(hashweave::describe(*o.kind)) : "ok") << " '" << o.message << "' "
            << ::testing::PrintToString(o.value);
}

using Op = std::function<asio::awaitable<Outcome>(quic::RecvStream&)>;

Outcome fail_of(const IoError& e) { return {e.kind(), std::string(e.message()), {}}; }

asio::awaitable<Outcome> op_recv_bytes(quic::RecvStream& s, size_t n) {
  auto r = co_await recv_bytes(s, n);
  if (!r) co_return fail_of(r.error());
  co_return Outcome{std::nullopt, "", Vec(r->span().begin(), r->span().end())};
}
asio::awaitable<Outcome> op_recv_exact(quic::RecvStream& s, size_t n) {
  Vec buf(n);
  auto r = co_await recv_exact(s, buf);
  if (!r) co_return fail_of(r.error());
  co_return Outcome{std::nullopt, "", buf};
}
asio::awaitable<Outcome> op_eof(quic::RecvStream& s) {
  auto r = co_await expect_eof(s);
  if (!r) co_return fail_of(r.error());
  co_return Outcome{};
}
asio::awaitable<Outcome> op_varint(quic::RecvStream& s) {
  auto r = co_await read_varint_u64(s);
  if (!r) co_return fail_of(r.error());
  auto text = std::to_string(*r);
  co_return Outcome{std::nullopt, "", Vec(text.begin(), text.end())};
}
// The read, then the one byte that must still be there.
asio::awaitable<Outcome> then_next_byte(Outcome first, quic::RecvStream& s) {
  uint8_t b[1];
  auto r = co_await recv_exact(s, b);
  EXPECT_TRUE(r.has_value()) << "the byte after the failed read was consumed";
  if (r) first.value.push_back(b[0]);
  co_return first;
}
asio::awaitable<Outcome> op_varint_then_byte(quic::RecvStream& s) {
  auto first = co_await op_varint(s);
  co_return co_await then_next_byte(std::move(first), s);
}
asio::awaitable<Outcome> op_prefixed_then_byte(quic::RecvStream& s) {
  auto r = co_await read_length_prefixed_bytes(s, 1 << 20);
  Outcome first = r ? Outcome{std::nullopt, "", Vec(r->span().begin(), r->span().end())} : fail_of(r.error());
  co_return co_await then_next_byte(std::move(first), s);
}
asio::awaitable<Outcome> op_to_end(quic::RecvStream& s) {
  auto r = co_await read_to_end_bytes(s, 1 << 20);
  if (!r) co_return fail_of(r.error());
  co_return Outcome{std::nullopt, std::to_string(r->size()), {}};
}

Vec prefix_of(uint64_t n) {
  Vec v;
  base::codec::put_varint(v, n);
  v.push_back(0x77);
  return v;
}

TEST_F(StreamOps, EdgeCasesOfTheReads) {
  struct Case {
    std::string name;
    Vec data;
    Op op;
    Outcome want;
  };
  const size_t mib = 1 << 20;
  std::vector<Case> cases = {
      {"recv_bytes gives what came", {1, 2, 3, 4}, [](auto& s) { return op_recv_bytes(s, 10); }, {{}, "", {1, 2, 3, 4}}},
      {"recv_bytes on a finished stream", {}, [](auto& s) { return op_recv_bytes(s, 10); }, {{}, "", {}}},
      {"recv_exact on a finished stream", {}, [](auto& s) { return op_recv_exact(s, 8); }, {IoErrorKind::UnexpectedEof, "", {}}},
      {"recv_exact after 3 bytes", {1, 2, 3}, [](auto& s) { return op_recv_exact(s, 8); }, {IoErrorKind::InvalidData, "", {}}},
      {"expect_eof at the end", {}, op_eof, {}},
      {"expect_eof before a byte", {9}, op_eof, {IoErrorKind::InvalidData, "unexpected data", {}}},
      {"varint 150", {0x96, 0x01}, op_varint, {{}, "", {'1', '5', '0'}}},
      {"varint past 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}, op_varint_then_byte,
       {IoErrorKind::InvalidData, "Varint is too large for u64", {0x42}}},
      {"varint on a finished stream", {}, op_varint, {IoErrorKind::UnexpectedEof, "", {}}},
      {"length prefix above the limit", prefix_of(mib + 1), op_prefixed_then_byte,
       {IoErrorKind::InvalidData, "length prefix too large", {0x77}}},
      {"record of exactly the limit", Vec(mib, 5), op_to_end, {{}, std::to_string(mib), {}}},
      {"record one byte over the limit", Vec(mib + 1, 5), op_to_end, {IoErrorKind::InvalidData, "unexpected data", {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bi = stream_with(c.data, true);
    auto got = run(c.op(bi.recv));
    EXPECT_EQ(got.kind, c.want.kind) << got;
    EXPECT_EQ(got.message, c.want.message) << got;
    EXPECT_EQ(got.value, c.want.value) << got;
  }
}

TEST_F(StreamOps, AResetAndAStopCarryTheirCodes) {
  quic::SendStream writer;
  auto bi = stream_with({1}, false, &writer);
  ASSERT_TRUE(reset(writer, 3).has_value());
  auto go = [&]() -> asio::awaitable<void> {
    Vec buf(2);
    auto r = co_await recv_exact(bi.recv, buf);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(reset_code(r.error()), std::optional<quic::VarInt>(3));
    // The reset closed this half: stopping it is a use of a closed stream.
    EXPECT_EQ(stop(bi.recv, 2).error().kind(), IoErrorKind::NotConnected);
  };
  run(go());
  // A reset of a half already reset is a use of a closed stream.
  EXPECT_EQ(reset(writer, 1).error().kind(), IoErrorKind::NotConnected);

  quic::SendStream writer2;
  auto bi2 = stream_with({1}, false, &writer2);
  ASSERT_TRUE(stop(bi2.recv, 2).has_value());
  auto go2 = [&]() -> asio::awaitable<void> {
    auto code = co_await stopped(writer2);
    CO_ASSERT(code.has_value());
    EXPECT_EQ(*code, std::optional<quic::VarInt>(2));
    Vec more(10, 1);
    auto w = co_await send(writer2, more);
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(stop_code(w.error()), std::optional<quic::VarInt>(2));
  };
  run(go2());
}

TEST_F(StreamOps, ReadsGrowWithTheBytesThatArrive) {
  // A stream with 4 bytes and no end yet: a read with a 64 MiB limit holds no more than a read step.
  quic::SendStream writer;
  auto bi = stream_with({1, 2, 3, 4}, false, &writer);
  ASSERT_TRUE(writer.finish().has_value());
  alloc_watch::large_bytes = 0;
  alloc_watch::armed = true;
  auto got = run(op_recv_bytes(bi.recv, size_t{64} << 20));
  alloc_watch::armed = false;
  EXPECT_EQ(got.value, (Vec{1, 2, 3, 4}));
  EXPECT_LE(alloc_watch::large_bytes.load(), uint64_t{256} << 10);
}

TEST_F(StreamOps, WriteLengthPrefixedSendsOneRecord) {
  quic::SendStream writer;
  auto bi = stream_with({0x01}, false, &writer);
  auto go = [&]() -> asio::awaitable<void> {
    uint8_t first[1];
    auto got_first = co_await recv_exact(bi.recv, first);
    CO_ASSERT(got_first.has_value());
    const Vec item{0xA0, 0x8D, 0x06, 0x02, 0x00, 0x10};
    auto w = co_await write_length_prefixed(writer, item);
    CO_ASSERT(w.has_value());
    CO_ASSERT(writer.finish().has_value());
    auto r = co_await recv_bytes(bi.recv, 100);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(Vec(r->span().begin(), r->span().end()), (Vec{0x06, 0xA0, 0x8D, 0x06, 0x02, 0x00, 0x10}));
  };
  run(go());
}

// The verified import from a receive stream into a store in a temporary directory.
class StreamImport : public StreamOps {
 protected:
  void SetUp() override {
    StreamOps::SetUp();
    auto s = store::fs::FsStore::load_blocking(dir_.path());
    ASSERT_TRUE(s.has_value());
    fs_.emplace(std::move(*s));
  }
  void TearDown() override {
    if (fs_) {
      EXPECT_TRUE(rt_->block_on(fs_->shutdown()).has_value());
    }
  }
  api::Blobs blobs() { return api::Blobs(fs_->store()); }

  blobs::testing::TempDir dir_;
  std::optional<store::fs::FsStore> fs_;
};

Vec encoded(const blobs::testing::TestBlob& blob, const hashweave::ChunkRanges& ranges) {
  hashweave::MemReader data(blob.data);
  auto [bytes, err] = hashweave::encode_ranges_to_vec(data, blob.outboard, ranges.ref());
  EXPECT_FALSE(err.has_value());
  return bytes;
}

TEST_F(StreamImport, AWholeBlobIsImportedAndTheStreamStandsAfterIt) {
  const auto blob = blobs::testing::TestBlob::make(10240, 3);
  Vec data = encoded(blob, hashweave::ChunkRanges::all());
  ASSERT_EQ(data.size(), 8u + 10240u);  // one chunk group: no pairs
  data.push_back(0x5c);
  auto bi = stream_with(data, true);
  auto go = [&]() -> asio::awaitable<void> {
    auto r = co_await import_weave_reader(blobs(), blob.hash, hashweave::ChunkRanges::all(), bi.recv);
    CO_ASSERT(r.has_value());
    uint8_t next[1];
    auto n = co_await recv_exact(bi.recv, next);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(next[0], 0x5c);
    auto has = co_await blobs().has(blob.hash);
    CO_ASSERT(has.has_value());
    EXPECT_TRUE(*has);
  };
  run(go());
}

TEST_F(StreamImport, SizeZeroAndDamagedStreams) {
  const auto blob = blobs::testing::TestBlob::make(100000, 4);
  Vec damaged = encoded(blob, hashweave::ChunkRanges::all());
  damaged[damaged.size() - 5000] ^= 1;
  struct Case {
    std::string name;
    Hash hash;
    Vec data;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"size 0 of the empty blob", Hash::empty(), Vec(8, 0), ""},
      {"size 0 of another blob", blob.hash, Vec(8, 0), "invalid size for hash"},
      {"a flipped byte in the data", blob.hash, damaged, "leaf hash mismatch"},
      {"a stream cut in the size header", blob.hash, Vec(3, 0), "inner error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bi = stream_with(c.data, true);
    auto go = [&]() -> asio::awaitable<void> {
      auto r = co_await import_weave_reader(blobs(), c.hash, hashweave::ChunkRanges::all(), bi.recv);
      if (c.want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        CO_ASSERT(!r.has_value());
        const std::string text = base::join_chain(r.error().message(), r.error().cause());
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
      }
    };
    run(go());
  }
  // The damaged import kept the verified part before the flip, and not the whole blob.
  auto has = run(blobs().has(blob.hash));
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
}

// --- the exact-read adapter ---

using ReadAhead = RecvStreamExactReader::ReadAhead;

const char* name_of(ReadAhead mode) { return mode == ReadAhead::on ? "read-ahead" : "exact"; }

bool same_bytes(const hashweave::Bytes& b, const Vec& data, size_t at) {
  return at + b.size() <= data.size() && std::equal(b.span().begin(), b.span().end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(StreamOps, ExactReadsAcrossBufferBoundariesKeepTheirBytes) {
  // Sizes that cross the ends of the reader's buffers (16 KiB doubling to 256 KiB), reads larger than half a
  // buffer, and single bytes. Three rounds; every other slice is kept to the end, so that a buffer filled again
  // under a slice still in use shows in the bytes.
  const std::vector<size_t> sizes = {8,     16384, 64, 16384, 1,  9000, 24000, 3,   70000, 200000,
                                     65536, 5,     16384, 100000, 300000, 64,  16384, 131073, 7};
  size_t round_bytes = 0;
  for (size_t n : sizes) round_bytes += n;
  const Vec data = blobs::testing::test_bytes(3 * round_bytes + 10, 11);
  // Written at once, and in pieces of 10,007 bytes: with read-ahead this transport hands its reads over in the
  // pieces written, so that most reads then span two or more of them.
  struct Case {
    ReadAhead mode;
    size_t piece;
  };
  for (const Case c : {Case{ReadAhead::off, 0}, Case{ReadAhead::on, 0}, Case{ReadAhead::on, 10007}}) {
    const ReadAhead mode = c.mode;
    SCOPED_TRACE(std::string(name_of(mode)) + ", pieces of " + std::to_string(c.piece));
    auto bi = stream_with(data, true, nullptr, c.piece);
    auto go = [&]() -> asio::awaitable<void> {
      RecvStreamExactReader reader(bi.recv, mode);
      std::vector<std::pair<hashweave::Bytes, size_t>> kept;
      size_t at = 0;
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto r = co_await reader.read_exact(sizes[i]);
          CO_ASSERT(r.has_value());
          CO_ASSERT(r->size() == sizes[i]);
          EXPECT_TRUE(same_bytes(*r, data, at)) << "round " << round << ", read " << i;
          if ((i + static_cast<size_t>(round)) % 2 == 0) kept.emplace_back(std::move(*r), at);
          at += sizes[i];
        }
      }
      for (const auto& [bytes, offset] : kept) EXPECT_TRUE(same_bytes(bytes, data, offset)) << "kept slice at " << offset;
      const Vec rest(data.end() - 10, data.end());
      if (mode == ReadAhead::off) {
        // Nothing was taken past the last read: the stream itself goes on with the rest.
        EXPECT_EQ(reader.buffered(), 0u);
        EXPECT_FALSE(reader.try_read_exact(1).has_value());
        Vec got(10);
        auto r = co_await recv_exact(bi.recv, got);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(got, rest);
        auto end = co_await expect_eof(bi.recv);
        EXPECT_TRUE(end.has_value());
      } else {
        auto r = co_await reader.read_exact(10);
        CO_ASSERT(r.has_value());
        EXPECT_TRUE(same_bytes(*r, data, at));
        auto end = co_await reader.expect_eof();
        EXPECT_TRUE(end.has_value());
      }
    };
    run(go());
  }
}

TEST_F(StreamOps, ReadingAheadTakesWhatArrivedWithoutWaiting) {
  // Written whole before any read, in pieces that this transport hands over as they were written: reads that
  // fit in one piece, span two, and gather several small ones.
  const std::vector<size_t> sizes = {5, 10007, 64, 2500, 15000, 3};
  const size_t read_bytes = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
  const Vec data = blobs::testing::test_bytes(3 * 10007 + 30, 9);
  for (size_t piece : {size_t{10007}, size_t{1000}}) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    quic::SendStream writer;
    auto bi = stream_with(data, false, &writer, piece);
    auto go = [&]() -> asio::awaitable<void> {
      RecvStreamExactReader exact(bi.recv, ReadAhead::off);
      EXPECT_FALSE(exact.try_read_exact(1).has_value());  // holds nothing, takes nothing
      RecvStreamExactReader reader(bi.recv, ReadAhead::on);
      size_t at = 0;
      for (size_t n : sizes) {
        std::optional<hashweave::Bytes> got = reader.try_read_exact(n);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(got->size(), n);
        EXPECT_TRUE(same_bytes(*got, data, at)) << "read at " << at;
        at += n;
      }
      // More than has arrived: none, and nothing is lost; the waiting read gives it once the rest comes.
      const size_t rest = data.size() - read_bytes;
      EXPECT_FALSE(reader.try_read_exact(rest + 1).has_value());
      CO_ASSERT(writer.finish().has_value());
      auto tail = co_await reader.read_exact(rest);
      CO_ASSERT(tail.has_value());
      EXPECT_TRUE(same_bytes(*tail, data, at));
      auto end = co_await reader.expect_eof();
      EXPECT_TRUE(end.has_value());
    };
    run(go());
  }
}

TEST_F(StreamOps, SentBytesReachAReaderInTheSendersOwnBuffer) {
  // Two slices of one buffer sent as they are; this transport hands them over without a copy, so a reader that
  // reads ahead hands out the sender's own bytes, and copies only the item that spans the two.
  const hashweave::Bytes whole = hashweave::Bytes::from_vector(blobs::testing::test_bytes(40'000, 4));
  const hashweave::Bytes first = whole.slice(100, 20'000), second = whole.slice(25'000, 10'000);
  for (ReadAhead mode : {ReadAhead::on, ReadAhead::off}) {
    SCOPED_TRACE(mode == ReadAhead::on ? "read-ahead" : "exact");
    auto go = [&]() -> asio::awaitable<void> {
      auto bi = co_await pair_.dialler.open_bi();
      CO_ASSERT(bi.has_value());
      auto sent_first = send_bytes(bi->send, first);
      CO_ASSERT((co_await std::move(sent_first)).has_value());
      auto sent_second = send_bytes(bi->send, second);
      CO_ASSERT((co_await std::move(sent_second)).has_value());
      CO_ASSERT(bi->send.finish().has_value());
      auto in = co_await pair_.acceptor.accept_bi();
      CO_ASSERT(in.has_value());
      RecvStreamExactReader reader(in->recv, mode);
      auto a = co_await reader.read_exact(15'000);  // inside the first
      CO_ASSERT(a.has_value());
      auto b = co_await reader.read_exact(6'000);  // 5,000 of the first, 1,000 of the second
      CO_ASSERT(b.has_value());
      auto c = co_await reader.read_exact(9'000);  // the rest of the second
      CO_ASSERT(c.has_value());
      EXPECT_TRUE(a->span().size() == 15'000 && std::equal(a->span().begin(), a->span().end(), first.data()));
      EXPECT_TRUE(std::equal(b->span().begin(), b->span().begin() + 5'000, first.data() + 15'000));
      EXPECT_TRUE(std::equal(b->span().begin() + 5'000, b->span().end(), second.data()));
      EXPECT_TRUE(std::equal(c->span().begin(), c->span().end(), second.data() + 1'000));
      const bool own = mode == ReadAhead::on;
      EXPECT_EQ(a->owner() == whole.owner(), own);
      EXPECT_EQ(c->owner() == whole.owner(), own);
      if (own) {
        EXPECT_EQ(a->data(), first.data());
        EXPECT_EQ(c->data(), second.data() + 1'000);
      }
      EXPECT_NE(b->owner(), whole.owner());
      auto end = co_await reader.expect_eof();
      EXPECT_TRUE(end.has_value());
    };
    run(go());
  }
}

TEST_F(StreamOps, ACutOrAResetFailsTheReadThatNeedsTheMissingBytes) {
  // 30 bytes are on the stream before the first read; then the stream ends or is reset with 7.
  struct Case {
    std::string name;
    ReadAhead mode;
    bool reset;
    std::vector<size_t> reads;
    // Per read: none for success, else the failure's kind (and, after a reset, its code 7).
    std::vector<std::optional<IoErrorKind>> want;
    size_t piece = 0;  // the 30 bytes written in pieces of this size
  };
  const auto ok = std::optional<IoErrorKind>();
  const auto eof = std::optional(IoErrorKind::UnexpectedEof);
  const auto invalid = std::optional(IoErrorKind::InvalidData);
  const auto other = std::optional(IoErrorKind::Other);
  const std::vector<Case> cases = {
      // A read that needs bytes past the end fails with the bytes before it, and nothing is left after it.
      {"cut inside a read, exact", ReadAhead::off, false, {10, 30, 1}, {ok, invalid, eof}},
      {"cut inside a read, read-ahead", ReadAhead::on, false, {10, 30, 1}, {ok, invalid, eof}},
      {"cut between reads, exact", ReadAhead::off, false, {10, 20, 1}, {ok, ok, eof}},
      {"cut between reads, read-ahead", ReadAhead::on, false, {10, 20, 1}, {ok, ok, eof}},
      {"a read of nothing at the cut", ReadAhead::on, false, {30, 0, 1}, {ok, ok, eof}},
      // Without read-ahead the reset drops the 20 bytes not read yet; with it they were read already and are
      // handed out, and the next read from the stream sees the reset.
      {"reset, exact", ReadAhead::off, true, {10, 20}, {ok, other}},
      {"reset, read-ahead", ReadAhead::on, true, {10, 20, 1}, {ok, ok, other}},
      {"reset inside a buffered read, read-ahead", ReadAhead::on, true, {10, 25}, {ok, other}},
      // The same over bytes that arrived in pieces of 7: a read gathered from several of them is cut or reset
      // after some of its bytes.
      {"cut inside a read, read-ahead, pieces", ReadAhead::on, false, {10, 30, 1}, {ok, invalid, eof}, 7},
      {"cut between reads, read-ahead, pieces", ReadAhead::on, false, {10, 20, 1}, {ok, ok, eof}, 7},
      {"reset inside a buffered read, read-ahead, pieces", ReadAhead::on, true, {10, 25}, {ok, other}, 7},
  };
  const Vec data = blobs::testing::test_bytes(30, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::SendStream writer;
    auto bi = stream_with(data, false, &writer, c.piece);
    auto go = [&]() -> asio::awaitable<void> {
      RecvStreamExactReader reader(bi.recv, c.mode);
      size_t at = 0;
      for (size_t i = 0; i < c.reads.size(); ++i) {
        if (i == 1) {
          if (c.reset) {
            CO_ASSERT(reset(writer, 7).has_value());
          } else {
            CO_ASSERT(writer.finish().has_value());
          }
        }
        auto r = co_await reader.read_exact(c.reads[i]);
        if (!c.want[i]) {
          CO_ASSERT(r.has_value());
          EXPECT_EQ(r->size(), c.reads[i]);
          EXPECT_TRUE(same_bytes(*r, data, at)) << "read " << i;
          at += c.reads[i];
          continue;
        }
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().kind(), *c.want[i]) << "read " << i << ": " << r.error().message();
        if (c.reset) {
          EXPECT_EQ(reset_code(r.error()), std::optional<quic::VarInt>(7)) << "read " << i;
        }
      }
    };
    run(go());
  }
}

// Decodes one blob's verified stream whole through `reader` and hands the reader back.
struct Decoded {
  Vec data;
  size_t items = 0;
  std::optional<hashweave::DecodeErrorKind> error;
  std::optional<IoErrorKind> io;  // the I/O error's kind, for an Io error
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << d.data.size() << " bytes in " << d.items << " items, error "
            << (d.error ? static_cast<int>(*d.error) : -1) << " io " << (d.io ? static_cast<int>(*d.io) : -1);
}

asio::awaitable<Decoded> decode_one(std::unique_ptr<hashweave::ExactReader>& reader, const Hash& hash) {
  Decoded out;
  auto size = co_await hashweave::read_size_header(*reader);
  if (!size) {
    out.error = hashweave::DecodeErrorKind::Io;
    out.io = size.error().kind();
    co_return out;
  }
  hashweave::ResponseDecoder decoder(hash.bytes(), hashweave::ChunkRanges::all(),
                                     hashweave::WeaveTree(*size, hashweave::BlockSize::standard()), std::move(reader));
  for (;;) {
    auto item = co_await decoder.next();
    if (!item) break;
    if (!*item) {
      out.error = item->error().kind();
      if (auto* io = item->error().io_error()) out.io = io->kind();
      break;
    }
    ++out.items;
    if (auto* leaf = item->value().item().leaf()) {
      EXPECT_EQ(leaf->offset, out.data.size());
      out.data.insert(out.data.end(), leaf->data.span().begin(), leaf->data.span().end());
    }
  }
  reader = decoder.finish();
  co_return out;
}

TEST_F(StreamOps, ReadAheadIsHandedOnFromOneDecoderToTheNext) {
  // Three blobs' verified streams back to back on one stream, all on it before the first read: with read-ahead
  // the first read takes the first blob's bytes and some of the next, and the reader hands those on.
  const auto a = blobs::testing::TestBlob::make(1000, 1);
  const auto b = blobs::testing::TestBlob::make(100000, 2);
  const auto c = blobs::testing::TestBlob::make(10240, 3);
  Vec stream;
  for (const auto* blob : {&a, &b, &c}) {
    Vec one = encoded(*blob, hashweave::ChunkRanges::all());
    stream.insert(stream.end(), one.begin(), one.end());
  }
  struct Case {
    std::string name;
    Vec tail;
    std::optional<IoErrorKind> want_end;  // none: the stream ends after the last blob
  };
  const std::vector<Case> cases = {{"the stream ends after the blobs", {}, std::nullopt},
                                   {"a byte after the blobs", {0x5c}, IoErrorKind::InvalidData}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Vec data = stream;
    data.insert(data.end(), cs.tail.begin(), cs.tail.end());
    quic::SendStream writer;
    auto bi = stream_with(data, false, &writer);
    ASSERT_TRUE(writer.finish().has_value());
    auto go = [&]() -> asio::awaitable<void> {
      auto owned = std::make_unique<RecvStreamExactReader>(bi.recv, ReadAhead::on);
      RecvStreamExactReader* reader = owned.get();
      std::unique_ptr<hashweave::ExactReader> handed = std::move(owned);
      for (const auto* blob : {&a, &b, &c}) {
        auto got = co_await decode_one(handed, blob->hash);
        CO_ASSERT(handed.get() == reader);
        EXPECT_FALSE(got.error.has_value()) << got;
        EXPECT_EQ(got.data, blob->data);
        // The first blob ended inside the reader's first buffer: the next blob's first bytes wait in it.
        if (blob == &a) {
          EXPECT_GT(reader->buffered(), 0u);
        }
      }
      auto end = co_await reader->expect_eof();
      if (cs.want_end) {
        CO_ASSERT(!end.has_value());
        EXPECT_EQ(end.error().kind(), *cs.want_end);
        EXPECT_EQ(end.error().message(), "unexpected data");
      } else {
        EXPECT_TRUE(end.has_value()) << end.error().message();
      }
    };
    run(go());
  }
}

TEST_F(StreamOps, ACutVerifiedStreamDecodesAlikeWithAndWithoutReadAhead) {
  // One blob's verified stream cut at several points: in the size header, at an item's end, inside a pair and
  // inside a leaf. Both readers give the same verified bytes and the same error, also when the stream arrives in
  // pieces of 1000 bytes, so that items straddle what one read from the stream gives.
  const auto blob = blobs::testing::TestBlob::make(100000, 4);
  const Vec whole = encoded(blob, hashweave::ChunkRanges::all());
  // 8 size, then the pairs of the first leaf's path (3 levels), then the first leaf.
  const std::vector<size_t> cuts = {3, 8, 8 + 64, 8 + 100, 8 + 3 * 64, 8 + 3 * 64 + 5000, 8 + 3 * 64 + 16384,
                                    whole.size() - 1, whole.size()};
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Vec part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<Decoded> results;
    for (size_t piece : {size_t{0}, size_t{1000}}) {
      for (ReadAhead mode : {ReadAhead::off, ReadAhead::on}) {
        auto bi = stream_with(part, true, nullptr, piece);
        auto go = [&]() -> asio::awaitable<Decoded> {
          std::unique_ptr<hashweave::ExactReader> reader = std::make_unique<RecvStreamExactReader>(bi.recv, mode);
          co_return co_await decode_one(reader, blob.hash);
        };
        results.push_back(run(go()));
      }
    }
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[0], results[i]) << "reader " << i;
    if (cut == whole.size()) {
      EXPECT_FALSE(results[1].error.has_value()) << results[1];
      EXPECT_EQ(results[1].data, blob.data);
    } else {
      EXPECT_TRUE(results[1].error.has_value()) << results[1];
      EXPECT_TRUE(std::equal(results[1].data.begin(), results[1].data.end(), blob.data.begin()));
    }
  }
}

}  // namespace pemu::blobs::util::stream_tests
