// bench-deps: base hashweave vorn pemu_blobs
// The blob store's verified streams of a 1 GiB blob on disk: ImportWeave of the decoder's verified items into a
// fresh store (files synced, entry recorded) against the slower of `b3sum --num-threads 1` and `cp` plus `sync`
// of the same bytes on the same file system; ExportWeave of it, received whole by a client task, against
// `b3sum --num-threads 1`. Each round runs the peers and ours back to back, so that both see the same load of a
// shared machine; the best round of each counts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/endian.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

namespace async = base::async;
namespace sfs = std::filesystem;
using namespace pemu::blobs;
using namespace pemu::blobs::store::fs;

constexpr size_t kSize = size_t{1} << 30;

std::vector<uint8_t> make_data() {
  std::vector<uint8_t> v(kSize);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    base::endian::store_le<uint64_t>(v.data() + i, x);
  }
  return v;
}

// Decodes the stream and feeds every verified item to an import; the import's answer.
asio::awaitable<bool> import_stream(api::Store store, Hash hash, hashweave::Bytes stream) {
  api::proto::ImportWeaveRequest request{hash, kSize};
  auto import = co_await store.import_weave(request, 64);
  if (!import) co_return false;
  auto owned = std::make_unique<hashweave::BytesExactReader>(std::move(stream));
  auto& r = *owned;
  (void)r.read_exact_now(8);
  hashweave::ResponseDecoder dec(hash.bytes(), hashweave::ChunkRanges::all(),
                                 hashweave::WeaveTree(kSize, hashweave::BlockSize::standard()), std::move(owned));
  while (auto n = dec.due()) {
    auto bytes = r.read_exact_now(*n);
    if (!bytes) break;
    auto item = dec.feed(std::move(*bytes));
    if (!item) break;
    ImportWeaveItem v(std::move(*item));
    if (!co_await import->items.send(std::move(v))) break;
  }
  auto answer = co_await import->finish();
  co_return answer.has_value();
}

asio::awaitable<size_t> export_whole(api::Store store, Hash hash) {
  api::proto::ExportWeaveRequest request{hash, hashweave::ChunkRanges::all()};
  auto items = co_await store.export_weave(request, 64);
  size_t bytes = 0;
  if (!items) co_return bytes;
  while (auto item = co_await items->recv())
    if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) bytes += leaf->data.size();
  co_return bytes;
}

double seconds_of(const std::string& cmd) {
  return bench::best_of(1, [&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  });
}

}  // namespace

int main() {
  const sfs::path dir = sfs::path("/tmp") / ("dc-blob-store-bench-" + std::to_string(::getpid()));
  sfs::create_directories(dir);
  hashweave::Bytes stream;
  Hash hash;
  {
    auto data = make_data();
    {
      std::ofstream f(dir / "blob.bin", std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
    hash = Hash(ob.root);
    hashweave::MemReader reader(data);
    auto encoded = hashweave::encode_ranges_to_vec(reader, ob, hashweave::ChunkRanges::all().ref());
    stream = hashweave::Bytes::from_vector(std::move(encoded.first));
  }
  const std::string file = (dir / "blob.bin").string();
  const std::string b3_cmd = "b3sum --num-threads 1 " + file + " > /dev/null";
  const std::string cp_cmd =
      "cp " + file + " " + (dir / "copy.bin").string() + " && sync && rm -f " + (dir / "copy.bin").string();

  auto rt = std::move(*async::Runtime::multi_thread(async::RuntimeOptions{.name = "bench", .worker_threads = 2}));
  constexpr int kRounds = 3;
  double b3 = 1e30, cp = 1e30, import_s = 1e30, export_s = 1e30;
  for (int run = 0; run < kRounds; ++run) {
    b3 = std::min(b3, seconds_of(b3_cmd));
    cp = std::min(cp, seconds_of(cp_cmd));
    const sfs::path root = dir / ("store-" + std::to_string(run));
    auto store = FsStore::load_blocking(root);
    if (!store) std::abort();
    import_s = std::min(import_s, bench::best_of(1, [&] {
      if (!rt->block_on(import_stream(store->store(), hash, stream))) std::fprintf(stderr, "import failed\n");
      rt->block_on(store->shutdown());
    }));
    if (run + 1 < kRounds) {
      store = std::unexpected(IoError(IoKind::Other, "closed"));  // only the last store is kept for the export
      std::error_code ec;
      sfs::remove_all(root, ec);
    }
  }
  {
    auto store = FsStore::load_blocking(dir / ("store-" + std::to_string(kRounds - 1)));
    if (!store) std::abort();
    for (int run = 0; run < kRounds; ++run) {
      b3 = std::min(b3, seconds_of(b3_cmd));
      export_s = std::min(export_s, bench::best_of(1, [&] {
        if (rt->block_on(export_whole(store->store(), hash)) != kSize) std::fprintf(stderr, "export short\n");
      }));
    }
  }
  const double peer = std::max(b3, cp);
  const char* peer_name = b3 >= cp ? "b3sum --num-threads 1" : "cp + sync";
  const double gib = static_cast<double>(kSize) / (1 << 30);
  bench::record("ImportWeave 1 GiB (decoded, verified, synced)", "GiB/s", gib / import_s, peer_name, gib / peer);
  bench::record("ExportWeave 1 GiB to a client task", "GiB/s", gib / export_s, "b3sum --num-threads 1", gib / b3);
  std::printf("import %.2f s, export %.2f s, b3sum %.2f s, cp+sync %.2f s\n", import_s, export_s, b3, cp);
  std::error_code ec;
  sfs::remove_all(dir, ec);
  return 0;
}
