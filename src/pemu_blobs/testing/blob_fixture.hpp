// Test fixtures of the blob store: temporary directories, blobs with their outboards, and the verified items a
// peer's stream would deliver for chosen ranges.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "hashweave/decoder.hpp"
#include "hashweave/outboard.hpp"
#include "hashweave/ranges.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/hash.hpp"

namespace pemu::blobs::testing {

// A fresh directory under the system's temp directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Deterministic pseudo-random bytes.
std::vector<uint8_t> test_bytes(size_t n, uint64_t seed);

// The blob hash of `data`.
Hash hash_of(std::span<const uint8_t> data);

// Whole files in and out, and the number of entries in a directory.
void write_file(const std::filesystem::path& p, std::span<const uint8_t> data);
std::vector<uint8_t> read_file(const std::filesystem::path& p);
size_t files_in(const std::filesystem::path& dir);

struct TestBlob {
  std::vector<uint8_t> data;
  Hash hash;
  hashweave::PreOrderMemOutboard outboard;

  static TestBlob make(size_t size, uint64_t seed = 1);
  static TestBlob of(std::vector<uint8_t> data);
  uint64_t size() const { return data.size(); }
};

// The parents and leaves the encoder sends for `ranges`, in stream order (leaves as the encoder cuts them).
std::vector<hashweave::WeaveContentItem> content_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges);
// The same items as the decoder hands them out after verifying them against `root` (normally the blob's hash).
std::vector<hashweave::VerifiedItem> verified_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges);
std::vector<hashweave::VerifiedItem> verified_items(const TestBlob& blob, const hashweave::ChunkRanges& ranges,
                                                    const Hash& root, uint64_t claimed_size);

// The bitfield of a batch: the chunk ranges of its leaves with the claimed size.
api::proto::Bitfield batch_bitfield(uint64_t size, std::span<const hashweave::WeaveContentItem> items);

inline hashweave::ChunkRanges chunks(uint64_t start, uint64_t end) {
  return hashweave::ChunkRanges::range(hashweave::ChunkNum(start), hashweave::ChunkNum(end));
}

// A hash whose 32 bytes are all `b`.
inline Hash filled_hash(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash::from_bytes(bytes);
}

}  // namespace pemu::blobs::testing
