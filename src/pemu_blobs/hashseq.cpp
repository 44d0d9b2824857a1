// Hash sequences.
#include "pemu_blobs/hashseq.hpp"

namespace pemu::blobs {

// Treats a byte buffer as consecutive 32-byte hashes, checking the length once on entry; lookup
// and iteration then cut hashes out by position.
std::expected<HashSeq, std::string> HashSeq::try_from(hashweave::Bytes bytes) {
  if (bytes.size() % Hash::kSize != 0) return std::unexpected("invalid hash sequence");
  return HashSeq(std::move(bytes));
}

std::optional<Hash> HashSeq::get(size_t index) const {
  if (index >= size()) return std::nullopt;
  // Index 1 reads bytes 32 to 63; the check above keeps the span inside the buffer.
  return Hash::from_bytes(std::span<const uint8_t, Hash::kSize>(bytes_.data() + index * Hash::kSize, Hash::kSize));
}

std::optional<Hash> HashSeq::Iter::next() {
  if (rest_.size() < Hash::kSize) return std::nullopt;
  Hash h = Hash::from_bytes(std::span<const uint8_t, Hash::kSize>(rest_.data(), Hash::kSize));
  rest_ = rest_.slice(Hash::kSize, rest_.size() - Hash::kSize);
  return h;
}

}  // namespace pemu::blobs
