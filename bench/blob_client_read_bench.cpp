// bench-deps: pemu_blobs_net pemu_blobs_testing pemu_testing
// The client's side of a blob transfer alone: a 256 MiB blob's verified stream, encoded in advance and written to
// one stream of the in-process QUIC twin as the provider writes it (a pair, then a leaf), verified by a client
// that discards the data. The stream reader with read-ahead, against the same verification of the same bytes in
// memory (no transport: the bound of one core), and against reads made one buffer per item with
// recv_bytes_exact (an allocation, a zero fill and a copy each).
#include <cstdio>
#include <memory>
#include <vector>

#include "base/async/runtime.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu/testing/quic_transport.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/util/stream/stream.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using namespace pemu;
using namespace pemu::blobs;
using Vec = std::vector<uint8_t>;

constexpr size_t kSize = size_t{256} << 20;

// Each read in a buffer of its own.
class PerItemReader final : public hashweave::ExactReader {
 public:
  explicit PerItemReader(quic::RecvStream& s) : s_(&s) {}
  asio::awaitable<std::expected<hashweave::Bytes, hashweave::IoError>> read_exact(size_t n) override {
    co_return co_await util::recv_bytes_exact(*s_, n);
  }

 private:
  quic::RecvStream* s_;
};

// The bytes verified (0 on any failure).
asio::awaitable<uint64_t> verify(std::unique_ptr<hashweave::ExactReader> reader, const Hash& hash) {
  auto size = co_await hashweave::read_size_header(*reader);
  if (!size) co_return 0;
  hashweave::ResponseDecoder decoder(hash.bytes(), hashweave::ChunkRanges::all(),
                                     hashweave::WeaveTree(*size, hashweave::BlockSize::standard()), std::move(reader));
  uint64_t got = 0;
  for (;;) {
    auto item = co_await decoder.next();
    if (!item) break;
    if (!*item) co_return 0;
    if (auto* leaf = item->value().item().leaf()) got += leaf->data.size();
  }
  co_return got;
}

// Writes the size header, then pieces of 64 and 16,384 bytes in turn, as the provider's writes come.
asio::awaitable<void> write_stream(std::shared_ptr<quic::SendStream> s, std::shared_ptr<const Vec> stream) {
  const std::span<const uint8_t> all(*stream);
  size_t at = 0;
  size_t n = 8;  // the size header first
  bool pair_next = true;
  while (at < all.size()) {
    n = std::min(all.size() - at, n);
    auto w = co_await s->write_all(all.subspan(at, n));
    if (!w) break;
    at += n;
    n = pair_next ? 64 : 16384;
    pair_next = !pair_next;
  }
  (void)s->finish();
}

enum class Client { ReadAhead, PerItem };

}  // namespace

int main() {
  auto rt_r = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "bench", .worker_threads = 4, .blocking_threads = 1});
  if (!rt_r) return 1;
  auto& rt = **rt_r;
  const auto blob = blobs::testing::TestBlob::make(kSize, 7);
  hashweave::MemReader data(blob.data);
  auto [encoded, err] = hashweave::encode_ranges_to_vec(data, blob.outboard, hashweave::ChunkRanges::all().ref());
  if (err) return 1;
  const auto stream = std::make_shared<const Vec>(std::move(encoded));
  const hashweave::Bytes stream_bytes = hashweave::Bytes::from_shared(stream);

  quic::memory::Network net;
  const quic::Bytes alpn{'b'};
  auto d = net.bind(quic::testing::test_id(1), {alpn});
  auto a = net.bind(quic::testing::test_id(2), {alpn});
  if (!d || !a) return 1;
  auto pair = rt.block_on(quic::testing::connect_pair(*d, *a, alpn));
  if (!pair.dialler || !pair.acceptor) return 1;

  bool ok = true;
  auto over_transport = [&](Client client) {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto bi = co_await pair.dialler.open_bi();
      if (!bi) co_return 0;
      auto writer = std::make_shared<quic::SendStream>(std::move(bi->send));
      auto task = base::async::RuntimeHandle::current()->spawn(write_stream(writer, stream));
      auto in = co_await pair.acceptor.accept_bi();
      if (!in) co_return 0;
      std::unique_ptr<hashweave::ExactReader> reader;
      if (client == Client::ReadAhead) {
        reader = std::make_unique<util::RecvStreamExactReader>(in->recv, util::RecvStreamExactReader::ReadAhead::on);
      } else {
        reader = std::make_unique<PerItemReader>(in->recv);
      }
      auto n = co_await verify(std::move(reader), blob.hash);
      (void)co_await task.join();
      co_return n;
    };
    ok = ok && rt.block_on(go()) == kSize;
  };
  const double read_ahead = bench::best_of(3, [&] { over_transport(Client::ReadAhead); });
  const double per_item = bench::best_of(3, [&] { over_transport(Client::PerItem); });
  const double in_memory = bench::best_of(3, [&] {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto reader = std::make_unique<hashweave::BytesExactReader>(stream_bytes);
      co_return co_await verify(std::move(reader), blob.hash);
    };
    ok = ok && rt.block_on(go()) == kSize;
  });
  if (!ok) {
    std::fprintf(stderr, "a verification failed\n");
    return 1;
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  bench::record("blob client verifying 256 MiB over the memory transport, read-ahead", "MiB/s", mib / read_ahead,
                "the same verification in memory, one core", mib / in_memory);
  bench::record("blob client verifying 256 MiB over the memory transport, read-ahead", "MiB/s", mib / read_ahead,
                "a buffer per item (recv_bytes_exact)", mib / per_item);
  return 0;
}
