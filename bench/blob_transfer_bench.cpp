// bench-deps: pemu_blobs_net pemu_blobs_testing pemu_testing
// Blob transfer over the in-process QUIC twin: a 256 MiB blob served by the provider to a client that verifies
// and discards it, against the store's local export of the same blob consumed in process; and 10,000 gets of
// 4 KiB blobs over one connection with 16 in flight, against 10,000 request-answer exchanges of the same sizes
// with an echo handler on the same transport.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "base/async/runtime.hpp"
#include "hashweave/decoder.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/util/stream/stream.hpp"
#include "perf_control.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using namespace pemu;
using namespace pemu::blobs;
using Vec = std::vector<uint8_t>;

constexpr size_t kBigSize = size_t{256} << 20;
constexpr size_t kSmallSize = 4096;
constexpr size_t kSmallBlobs = 256;
constexpr int kGets = 10000;
constexpr int kInFlight = 16;
constexpr int kTurns = 5;  // runs of each side of the served row, taking turns

// Answers every stream with kSmallSize + 8 bytes once its request has ended.
class EchoSizedHandler final : public ProtocolHandler {
 public:
  std::string debug() const override { return "EchoSizedHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    auto rt = base::async::RuntimeHandle::current();
    std::vector<base::async::JoinHandle<>> tasks;
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) break;
      auto serve = [](quic::BiStream s) -> asio::awaitable<void> {
        auto req = co_await s.recv.read_to_end(1 << 20);
        if (!req) co_return;
        Vec answer(kSmallSize + 8, 0x5a);
        (void)co_await s.send.write_all(answer);
        (void)s.send.finish();
      };
      tasks.push_back(rt->spawn(serve(std::move(*bi))));
    }
    for (auto& t : tasks) (void)co_await t.join();
    co_return std::expected<void, AcceptError>{};
  }
};

template <class T>
T run(base::async::Runtime& rt, asio::awaitable<T> a) {
  return rt.block_on(std::move(a));
}

// The process's processor time and context switches since `from`, per run: steadier than a rate on a busy machine.
std::string per_run(const rusage& from, int runs) {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu = secs(now.ru_utime) + secs(now.ru_stime) - secs(from.ru_utime) - secs(from.ru_stime);
  const long switches = (now.ru_nvcsw + now.ru_nivcsw) - (from.ru_nvcsw + from.ru_nivcsw);
  char buf[128];
  std::snprintf(buf, sizeof buf, "; per run %.3f s of processor time, %ld context switches", cpu / runs,
                switches / runs);
  return buf;
}

// A new stream on `c` that asks for the whole of `hash`; none when no stream could be opened.
asio::awaitable<std::optional<quic::BiStream>> ask_for_blob(Connection& c, const Hash& hash) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::nullopt;
  const Vec req = protocol::Request{protocol::GetRequest::blob(hash)}.encode();
  (void)co_await bi->send.write_all(req);
  (void)bi->send.finish();
  co_return std::move(*bi);
}

// Reads one verified stream of the whole blob from `s`, reading ahead, and discards the data; the bytes verified
// (none unless the stream ends after the blob).
asio::awaitable<uint64_t> verify_and_discard(quic::RecvStream& s, const Hash& hash) {
  auto owned = std::make_unique<util::RecvStreamExactReader>(s, util::RecvStreamExactReader::ReadAhead::on);
  util::RecvStreamExactReader& reader = *owned;
  auto size = co_await hashweave::read_size_header(reader);
  if (!size) co_return 0;
  hashweave::ResponseDecoder decoder(hash.bytes(), hashweave::ChunkRanges::all(),
                                     hashweave::WeaveTree(*size, hashweave::BlockSize::standard()), std::move(owned));
  uint64_t got = 0;
  for (;;) {
    auto item = co_await decoder.next();
    if (!item) break;
    if (!*item) co_return 0;
    if (auto* leaf = item->value().item().leaf()) got += leaf->data.size();
  }
  auto end = co_await reader.expect_eof();
  co_return end ? got : 0;
}

// The same reads as verify_and_discard, item by item, without checking anything: the most the client side can
// reach on this transport. The bytes read (none unless the stream ends after the blob).
asio::awaitable<uint64_t> read_and_discard(quic::RecvStream& s) {
  util::RecvStreamExactReader reader(s, util::RecvStreamExactReader::ReadAhead::on);
  auto size = co_await hashweave::read_size_header(reader);
  if (!size) co_return 0;
  hashweave::ResponseIter iter(hashweave::WeaveTree(*size, hashweave::BlockSize::standard()),
                               hashweave::ChunkRanges::all());
  uint64_t got = 0;
  while (std::optional<hashweave::TraversalItem> item = iter.next()) {
    const size_t n = item->parent() ? 64 : static_cast<size_t>(item->leaf()->size);
    if (!reader.try_read_exact(n)) {
      auto bytes = co_await reader.read_exact(n);
      if (!bytes) co_return 0;
    }
    if (item->leaf()) got += n;
  }
  auto end = co_await reader.expect_eof();
  co_return end ? got : 0;
}

}  // namespace

int main() {
  auto rt_r = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "bench", .worker_threads = 4, .blocking_threads = 4});
  if (!rt_r) return 1;
  auto& rt = **rt_r;
  pemu::blobs::testing::TempDir dir;
  auto fs = store::fs::FsStore::load_blocking(dir.path());
  if (!fs) return 1;
  api::Blobs blobs(fs->store());

  auto add = [&](Vec data) -> Hash {
    auto go = [&]() -> asio::awaitable<Hash> {
      auto p = blobs.add_bytes(hashweave::Bytes::from_vector(std::move(data)));
      auto t = co_await std::move(p).temp_tag();
      co_return t ? t->hash() : Hash();
    };
    return run(rt, go());
  };
  const Hash big = add(pemu::blobs::testing::test_bytes(kBigSize, 7));
  std::vector<Hash> small;
  for (size_t i = 0; i < kSmallBlobs; ++i) small.push_back(add(pemu::blobs::testing::test_bytes(kSmallSize, 100 + i)));

  quic::memory::Network net;
  auto protocol = std::make_shared<BlobsProtocol>(fs->store(), std::nullopt, std::nullopt,
                                                  provider::ConnectionLimits{kInFlight});
  auto echo = std::make_shared<EchoSizedHandler>();
  std::map<std::string, std::shared_ptr<const ProtocolHandler>> handlers;
  handlers[std::string(kBlobsAlpn)] = protocol;
  handlers["echo"] = echo;
  auto server = pemu::testing::MemoryNode::spawn(net, 2, std::move(handlers), rt.handle());
  auto client = pemu::testing::MemoryNode::client(net, 1, rt.handle());
  auto connect = [&](std::string alpn) {
    auto go = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto c = co_await client->dialer().connect(pemu_base::EndpointAddr(server->id()), quic::alpn_bytes(alpn));
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    };
    return run(rt, go());
  };
  auto conn = connect(std::string(kBlobsAlpn));
  auto echo_conn = connect("echo");
  if (!conn || !echo_conn) return 1;

  // BLOB_TRANSFER_BENCH_ONLY=served|local|gets|echo: that part alone, thirty times, without the table (for a
  // profiler), with the processor time per run; =fetch: the served blob read item by item without checks (the
  // client side's ceiling), thirty times.
  const char* only_env = std::getenv("BLOB_TRANSFER_BENCH_ONLY");
  const std::string_view only = only_env ? only_env : "";
  auto runs = [&](std::string_view part) { return only.empty() ? 3 : only == part ? 30 : 0; };
  // Under `perf record --control fifo:<path> -D -1` with DC_PERF_CTL=<path> and one part chosen above, only
  // that part's runs are profiled (not the store's filling).
  bench::PerfControl perf;
  if (!only.empty()) perf.enable();
  rusage start{};
  getrusage(RUSAGE_SELF, &start);

  // 256 MiB served and verified, against the local export. In the table the two take turns, run for run, so that
  // both see the same machine: the first runs after the store's filling are slower for either (its pages still
  // being written back, caches cold), and whichever went first would pay for it.
  uint64_t served_bytes = kBigSize;
  auto served_run = [&] {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto bi = co_await ask_for_blob(*conn, big);
      co_return bi ? co_await verify_and_discard(bi->recv, big) : 0;
    };
    served_bytes = run(rt, go());
  };
  uint64_t local_bytes = kBigSize;
  auto local_run = [&] {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto p = blobs.export_weave_with_opts(api::proto::ExportWeaveRequest{big, hashweave::ChunkRanges::all()},
                                                provider::kExportCapacity);
      uint64_t n = 0;
      for (;;) {
        auto item = co_await p.next();
        if (!item) break;
        if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) n += leaf->data.size();
      }
      co_return n;
    };
    local_bytes = run(rt, go());
  };
  double served = 1e30, local = 1e30;
  if (only.empty()) {
    for (int i = 0; i < kTurns; ++i) {
      served = std::min(served, bench::best_of(1, served_run));
      local = std::min(local, bench::best_of(1, local_run));
    }
  } else {
    served = bench::best_of(runs("served"), served_run);
    local = bench::best_of(runs("local"), local_run);
  }
  uint64_t fetched_bytes = kBigSize;
  const double fetched = bench::best_of(only == "fetch" ? 30 : 0, [&] {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto bi = co_await ask_for_blob(*conn, big);
      co_return bi ? co_await read_and_discard(bi->recv) : 0;
    };
    fetched_bytes = run(rt, go());
  });
  if (served_bytes != kBigSize || local_bytes != kBigSize || fetched_bytes != kBigSize) {
    std::fprintf(stderr, "short transfer: %llu / %llu\n", (unsigned long long)served_bytes, (unsigned long long)local_bytes);
    return 1;
  }
  const double mib = static_cast<double>(kBigSize) / (1 << 20);
  if (!only.empty()) {
    const double secs = only == "served" ? served : only == "fetch" ? fetched : local;
    if (only == "served" || only == "local" || only == "fetch")
      std::printf("%.*s: %.0f MiB/s%s\n", static_cast<int>(only.size()), only.data(), mib / secs,
                  per_run(start, 30).c_str());
  } else {
    bench::record("blob transfer 256 MiB served and verified (memory transport)", "MiB/s", mib / served,
                  "local export consumed in process", mib / local);
  }

  // 10,000 small gets, 16 in flight, against an echo of the same sizes.
  auto exchanges = [&](Connection c, bool gets) {
    auto worker = [&](Connection c, int first) -> asio::awaitable<void> {
      for (int i = first; i < kGets; i += kInFlight) {
        Vec req = gets ? protocol::Request{protocol::GetRequest::blob(small[static_cast<size_t>(i) % kSmallBlobs])}.encode()
                       : Vec(38, 1);
        auto op = pemu::testing::raw_request(c, std::move(req));
        auto a = co_await std::move(op);
        if (a.bytes.size() != kSmallSize + 8) std::abort();
      }
    };
    auto go = [&]() -> asio::awaitable<void> {
      std::vector<base::async::JoinHandle<>> ws;
      for (int w = 0; w < kInFlight; ++w) ws.push_back(rt.spawn(worker(c, w)));
      for (auto& w : ws) (void)co_await w.join();
    };
    run(rt, go());
  };
  const double gets = bench::best_of(runs("gets"), [&] { exchanges(*conn, true); });
  const double echoes = bench::best_of(runs("echo"), [&] { exchanges(*echo_conn, false); });
  if (!only.empty()) {
    if (only == "gets" || only == "echo")
      std::printf("%.*s: %.0f /s%s\n", static_cast<int>(only.size()), only.data(),
                  kGets / (only == "gets" ? gets : echoes), per_run(start, 30).c_str());
  } else {
    bench::record("blob transfer 10,000 gets of 4 KiB, 16 in flight", "gets/s", kGets / gets,
                  "echo exchanges of the same sizes", kGets / echoes);
  }

  conn.reset();
  echo_conn.reset();
  run(rt, server->shutdown());
  return 0;
}
