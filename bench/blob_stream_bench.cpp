// bench-deps: base hashweave pemu_blobs
// Verified streams of a whole 1 GiB blob in memory, encoded (stored data checked against the outboard) and
// decoded (every piece checked against the root), against `b3sum --num-threads 1` hashing the same bytes; and
// Bitfield::update for a 1 GiB blob's 65,536 chunk groups arriving in order and from four interleaved sources,
// against a std::set<uint64_t> of chunk numbers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace hashweave;
using pemu::blobs::api::proto::Bitfield;

constexpr size_t kSize = size_t{1} << 30;
constexpr int kRuns = 3;

using bench::best_of;
using bench::run_capture;

std::vector<uint8_t> make_data() {
  std::vector<uint8_t> data(kSize);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

// ns per update of feeding `order` (chunk-group numbers) into a Bitfield, and into a set of chunk numbers.
void bitfield_rows(const char* name, const std::vector<uint64_t>& order) {
  const uint64_t size = kSize;
  const uint64_t chunks = size / 1024;
  Bitfield b;
  size_t complete_at = 0;
  double ours = best_of(kRuns, [&] {
    b = Bitfield();
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t g = order[i];
      auto change = b.update(Bitfield::make(ChunkRanges::range(ChunkNum(g * 16), ChunkNum(g * 16 + 16)), size));
      if (std::holds_alternative<pemu::blobs::api::proto::BitfieldChange::StatusChanged>(change.change) &&
          b.is_complete())
        complete_at = i;
    }
  });
  std::set<uint64_t> model;
  size_t model_complete_at = 0;
  double peer = best_of(kRuns, [&] {
    model.clear();
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t g = order[i];
      for (uint64_t c = g * 16; c < g * 16 + 16; ++c) model.insert(c);
      if (model.size() == chunks) model_complete_at = i;
    }
  });
  if (!b.is_complete() || complete_at != order.size() - 1 || model_complete_at != complete_at) {
    std::fprintf(stderr, "%s: bitfield and model disagree\n", name);
    std::exit(1);
  }
  const double n = static_cast<double>(order.size());
  std::printf("%s: %.1f ns/update, std::set %.1f ns/update\n", name, ours * 1e9 / n, peer * 1e9 / n);
  bench::record(std::string("Bitfield::update, 1 GiB, ") + name, "ns/update", ours * 1e9 / n,
                "std::set<uint64_t> model", peer * 1e9 / n, bench::Better::Lower);
}

}  // namespace

int main() {
  const double gb = static_cast<double>(kSize) / 1e9;
  std::string want;
  double peer = 0;
  {
    // The peer hashes the same bytes from tmpfs; the file goes before our copy is made.
    const std::string path = "/dev/shm/dc_blob_stream_bench.bin";
    {
      std::vector<uint8_t> data = make_data();
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::perror(path.c_str());
        return 1;
      }
      std::fclose(f);
    }
    want = run_capture("b3sum --num-threads 1 --no-names " + path);
    peer = best_of(kRuns, [&] { run_capture("b3sum --num-threads 1 --no-names " + path); });
    unlink(path.c_str());
  }

  Bytes data = Bytes::from_vector(make_data());
  PreOrderMemOutboard outboard = PreOrderMemOutboard::create(data.span(), BlockSize::standard());
  if (base::to_hex(outboard.root) != want) {
    std::fprintf(stderr, "root differs from b3sum\n");
    return 1;
  }
  const ChunkRanges all = ChunkRanges::all();

  // Encoding: every stored group read (as a slice) and checked; the items are counted, not copied.
  uint64_t sent = 0;
  double encode = best_of(kRuns, [&] {
    sent = 0;
    traverse_ranges_validated(SharedBytesReader(data), outboard, all.ref(), [&](EncodedItem item) {
      if (const Leaf* l = std::get_if<Leaf>(&item.item))
        sent += l->data.size();
      else if (std::holds_alternative<EncodeError>(item.item))
        std::abort();
      return true;
    });
  });
  if (sent != kSize) return 1;

  // Decoding: the stream in memory, each piece a slice of it, verified against the root.
  Bytes stream = Bytes::from_vector(encode_ranges_to_vec(SharedBytesReader(data), outboard, all.ref()).first);
  uint64_t received = 0;
  double decode = best_of(kRuns, [&] {
    auto owned = std::make_unique<BytesExactReader>(stream);
    BytesExactReader& reader = *owned;
    (void)reader.read_exact_now(8);
    ResponseDecoder dec(outboard.root, ChunkRanges::all(), WeaveTree(kSize, BlockSize::standard()), std::move(owned));
    received = 0;
    while (auto n = dec.due()) {
      auto item = dec.feed(std::move(reader.read_exact_now(*n)).value());
      if (!item) std::abort();
      if (const Leaf* l = item->item().leaf()) received += l->data.size();
    }
  });
  if (received != kSize) return 1;

  // Plain hashing of the same bytes in this process: what verification costs beyond the hash itself.
  base::crypto::blake3::Hash plain{};
  double hash = best_of(kRuns, [&] { plain = base::crypto::blake3::hash(data.span()); });
  if (plain != outboard.root) return 1;
  bench::record("verified stream decode, 1 GiB in memory", "GB/s", gb / decode, "plain BLAKE3 of the bytes (ours)",
                gb / hash);

  std::printf("encode %.3f s (%.2f GB/s), decode %.3f s (%.2f GB/s), b3sum -j1 %.3f s (%.2f GB/s), plain %.3f s\n",
              encode, gb / encode, decode, gb / decode, peer, gb / peer, hash);
  bench::record("verified stream encode, 1 GiB in memory", "GB/s", gb / encode, "b3sum --num-threads 1", gb / peer);
  bench::record("verified stream decode, 1 GiB in memory", "GB/s", gb / decode, "b3sum --num-threads 1", gb / peer);

  const uint64_t groups = kSize / 16384;
  std::vector<uint64_t> in_order(groups), interleaved;
  for (uint64_t g = 0; g < groups; ++g) in_order[g] = g;
  const uint64_t quarter = groups / 4;
  for (uint64_t i = 0; i < quarter; ++i)
    for (uint64_t s = 0; s < 4; ++s) interleaved.push_back(s * quarter + i);
  bitfield_rows("in order", in_order);
  bitfield_rows("four interleaved sources", interleaved);
  return 0;
}
