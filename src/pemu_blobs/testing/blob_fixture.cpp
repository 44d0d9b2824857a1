// Test fixtures of the blob store: temp directories, blobs and their verified items.
#include "pemu_blobs/testing/blob_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"
#include "hashweave/encoder.hpp"

namespace pemu::blobs::testing {

namespace sfs = std::filesystem;

// Makes repeatable blobs and derives from them the item lists and bitfields that tests feed to a
// store. A seed gives bytes, the bytes give an outboard, and the outboard's root becomes the
// blob's hash. Items then come either straight from a walk over the tree or through a full encode
// and decode, which checks them against a root the caller may choose. Temp directories get their
// names from the process id, a counter and a random number, so that parallel tests stay apart.
TempDir::TempDir() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  path_ = sfs::temp_directory_path() /
          ("dc-blobs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
  sfs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error, which would end
  // the program if it left a destructor.
  sfs::remove_all(path_, ec);
}

std::vector<uint8_t> test_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    // Each 64-bit word is cut lowest byte first, whatever the machine's byte order. With n = 10
    // the second word gives only its two lowest bytes, so a shorter blob is a prefix of a longer
    // one with the same seed.
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  return out;
}

Hash hash_of(std::span<const uint8_t> data) { return Hash::from_bytes(base::crypto::blake3::hash(data)); }

void write_file(const sfs::path& p, std::span<const uint8_t> data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, just like an empty file.
std::vector<uint8_t> read_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts direct entries only: a subdirectory is one entry, whatever it holds. A missing directory
// throws.
size_t files_in(const sfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : sfs::directory_iterator(dir)) ++n;
  return n;
}

TestBlob TestBlob::make(size_t size, uint64_t seed) { return of(test_bytes(size, seed)); }

TestBlob TestBlob::of(std::vector<uint8_t> data) {
  // The outboard has to be built before data is moved into the result, and the root copied before
  // ob is moved.
  auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  Hash h(ob.root);
  return TestBlob{std::move(data), h, std::move(ob)};
}

std::vector<hashweave::WeaveContentItem> content_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges) {
  std::vector<hashweave::WeaveContentItem> out;
  hashweave::MemReader reader(blob.data);
  hashweave::traverse_ranges_validated(reader, blob.outboard, ranges.ref(), [&out](hashweave::EncodedItem item) {
    if (auto* p = std::get_if<hashweave::EncodedItem::Parent>(&item.item)) out.push_back({*p});
    if (auto* l = std::get_if<hashweave::Leaf>(&item.item)) out.push_back({*l});
    return true;
  });
  return out;
}

std::vector<hashweave::VerifiedItem> verified_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges) {
  return verified_items(blob, ranges, blob.hash, blob.size());
}

// A root or claimed_size that does not fit the blob is allowed: decoding stops at the first item
// that fails, and the items before it are returned without an error.
std::vector<hashweave::VerifiedItem> verified_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges,
                                                    const Hash& root, uint64_t claimed_size) {
  hashweave::MemReader reader(blob.data);
  auto [stream, err] = hashweave::encode_ranges_to_vec(reader, blob.outboard, ranges.ref());
  std::vector<hashweave::VerifiedItem> out;
  auto owned = std::make_unique<hashweave::BytesExactReader>(hashweave::Bytes::from_vector(std::move(stream)));
  // Ownership of the reader passes to the decoder below, but the loop still has to read from it;
  // moving the unique_ptr leaves the object in place, so this reference stays usable.
  hashweave::BytesExactReader& r = *owned;
  // Takes the 8 bytes ahead of the items off the stream. Their value is not used, since the tree
  // size comes from claimed_size.
  if (!r.read_exact_now(8)) return out;
  hashweave::ResponseDecoder dec(root.bytes(), ranges,
                                 hashweave::WeaveTree(claimed_size, hashweave::BlockSize::standard()), std::move(owned));
  while (auto n = dec.due()) {
    auto bytes = r.read_exact_now(*n);
    if (!bytes) break;
    auto item = dec.feed(std::move(*bytes));
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

api::proto::Bitfield batch_bitfield(uint64_t size, std::span<const hashweave::WeaveContentItem> items) {
  hashweave::ChunkRanges ranges;
  for (const auto& item : items) {
    const auto* leaf = item.leaf();
    if (!leaf) continue;
    // Both ends round up to 1024-byte chunks. A leaf at offset 1024 with 1500 bytes gives start
    // 2047 / 1024 = 1 and end 3547 / 1024 = 3, so chunks 1 and 2, the short last one included.
    const uint64_t start = (leaf->offset + 1023) / 1024;
    const uint64_t end = (leaf->offset + leaf->data.size() + 1023) / 1024;
    ranges |= chunks(start, end);
  }
  return api::proto::Bitfield::make(std::move(ranges), size);
}

}  // namespace pemu::blobs::testing
