// Fuzz target: the verified-stream decoder fed arbitrary stream bytes for one of a few known blobs. Byte 0 picks
// the blob, byte 1 the ranges, the rest is the stream (size header included). Every piece of data the decoder
// hands out must be the blob's own bytes at its offset. The size header is not proven by that: leaves verify under
// a wrong size whose tree has the same shape along their path, and only a leaf holding the header's last chunk
// proves the size, so only such a leaf may come with a size that is not the blob's.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "base/endian.hpp"
#include "hashweave/decoder.hpp"
#include "hashweave/testing/stream_fixture.hpp"

namespace {

using namespace hashweave;

constexpr uint64_t kSizes[] = {0, 1000, 1024, 17000, 40000, 70000};

struct Known {
  std::vector<uint8_t> data;
  Hash root;
};

const Known& known(size_t i) {
  static std::map<size_t, Known> cache;
  auto it = cache.find(i);
  if (it != cache.end()) return it->second;
  Known k;
  k.data = testing::random_bytes(kSizes[i], i);
  k.root = PreOrderMemOutboard::create(k.data, BlockSize::standard()).root;
  return cache.emplace(i, std::move(k)).first->second;
}

ChunkRanges ranges_of(uint8_t b) {
  if (b == 0) return ChunkRanges::all();
  if (b == 1) return ChunkRanges::empty();
  const uint64_t start = b % 80;
  if (b & 0x80) return ChunkRanges::from(ChunkNum(start));
  return ChunkRanges::range(ChunkNum(start), ChunkNum(start + 1 + b / 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t len) {
  if (len < 2) return 0;
  const Known& blob = known(input[0] % std::size(kSizes));
  const ChunkRanges ranges = ranges_of(input[1]);
  auto owned = std::make_unique<BytesExactReader>(Bytes::copy_from(std::span(input + 2, len - 2)));
  BytesExactReader& reader = *owned;
  auto header = reader.read_exact_now(8);
  if (!header) return 0;
  const uint64_t size = base::endian::load_le<uint64_t>(header->data());
  ResponseDecoder dec(blob.root, ranges, WeaveTree(size, BlockSize::standard()), std::move(owned));
  bool failed = false;
  while (std::optional<size_t> n = dec.due()) {
    if (failed) std::abort();           // nothing is due after an error
    if (*n > 16384 + 64) std::abort();  // reads stay within one chunk group, whatever the size header says
    auto bytes = reader.read_exact_now(*n);
    if (!bytes) {
      dec.fail(bytes.error());
      failed = true;
      continue;
    }
    auto item = dec.feed(std::move(*bytes));
    if (!item) {
      failed = true;
      continue;
    }
    if (const Leaf* l = item->item().leaf()) {
      // Verified data is the blob's data, at a place inside the blob and inside the size the header claims.
      const uint64_t real = blob.data.size();
      if (l->offset > real || l->data.size() > real - l->offset) std::abort();
      if (l->offset > size || l->data.size() > size - l->offset) std::abort();
      if (!std::equal(l->data.span().begin(), l->data.span().end(), blob.data.begin() + l->offset)) std::abort();
      // A leaf that holds the header's last chunk proves the header: it must be the blob's size then.
      const uint64_t last_chunk = size == 0 ? 0 : (size - 1) / 1024 * 1024;
      if (size > 0 && l->offset + l->data.size() > last_chunk && size != real) std::abort();
    }
  }
  return 0;
}
