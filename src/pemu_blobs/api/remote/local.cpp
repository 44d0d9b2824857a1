// What the store holds of a get request, and the request for the rest.
#include <algorithm>
#include <limits>

#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/remote/remote.hpp"

namespace pemu::blobs::api::remote {

namespace {

using hashweave::ChunkRanges;
using protocol::ChunkRangesSeq;

ChunkRanges minus(const ChunkRanges& a, const ChunkRanges& b) { return a & (a ^ b); }
bool includes(const ChunkRanges& present, const ChunkRanges& wanted) { return minus(wanted, present).is_empty(); }

// The ranges the request asks of the root: none for an empty request, the empty set when its first entry is
// past offset 0.
std::optional<ChunkRanges> requested_root(const protocol::GetRequest& r) {
  const auto& e = r.ranges.entries();
  if (e.empty()) return std::nullopt;
  if (e.front().first == 0) return e.front().second;
  return ChunkRanges();
}

// The sequence of the builder's sets that goes on with its last set for every later offset.
ChunkRangesSeq build_open(const protocol::ChunkRangesSeqBuilder& b) {
  const auto sets = b.build0();
  return ChunkRangesSeq(ChunkRangesSeq::from_ranges_inner(sets).first);
}

}  // namespace

uint64_t bytes_in(const ChunkRanges& ranges, uint64_t size) {
  const auto b = ranges.boundaries();
  uint64_t total = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    const uint64_t start = hashweave::ChunkNum(b[i]).to_bytes();
    if (start >= size) break;
    const uint64_t end = i + 1 < b.size() ? std::min(hashweave::ChunkNum(b[i + 1]).to_bytes(), size) : size;
    total += end - start;
  }
  return total;
}

std::expected<HashSeqChunk, base::AnyError> HashSeqChunk::from_leaf(hashweave::Leaf leaf) {
  if (leaf.data.size() % Hash::kSize != 0) return std::unexpected(base::AnyError("invalid hash sequence"));
  return HashSeqChunk{leaf.offset, std::move(leaf.data)};
}

Hash HashSeqChunk::hash(size_t j) const {
  return Hash::from_bytes(data.span().subspan(j * Hash::kSize).first<Hash::kSize>());
}

bool LocalInfo::is_complete() const {
  const auto root = requested_root(*request);
  if (!root) return true;
  if (!includes(bitfield.ranges(), *root)) return false;
  if (request->ranges.is_blob() || !children) return true;
  auto walk = request->ranges.iter_non_empty_infinite();
  for (;;) {
    auto n = walk.next();
    if (!n) return true;
    if (n->first == 0) continue;
    const uint64_t c = n->first - 1;
    auto child = children->children.find(c);
    if (child == children->children.end()) {
      // Past the end of a hash sequence of known length there is nothing more to ask for.
      return bitfield.is_validated() && c >= bitfield.size() / Hash::kSize;
    }
    const auto& bf = children->bitfields.at(child->second);
    if (!includes(bf.ranges(), *n->second)) return false;
  }
}

uint64_t LocalInfo::local_bytes() const {
  const auto root = requested_root(*request);
  if (!root) return 0;
  uint64_t sum = bytes_in(bitfield.ranges() & *root, bitfield.size());
  if (!children || children->children.empty()) return sum;
  const uint64_t last = children->children.rbegin()->first;
  auto walk = request->ranges.iter_non_empty_infinite();
  for (;;) {
    auto n = walk.next();
    if (!n) break;
    if (n->first == 0) continue;
    const uint64_t c = n->first - 1;
    if (c > last) break;
    auto child = children->children.find(c);
    if (child == children->children.end()) continue;
    const auto& bf = children->bitfields.at(child->second);
    sum += bytes_in(bf.ranges() & *n->second, bf.size());
  }
  return sum;
}

protocol::GetRequest LocalInfo::missing() const {
  const auto root = requested_root(*request);
  if (!root) return protocol::GetRequest{request->hash, ChunkRangesSeq()};
  protocol::ChunkRangesSeqBuilder b;
  b.offset(0, minus(*root, bitfield.ranges()));
  if (request->ranges.is_blob() || !children) return protocol::GetRequest{request->hash, b.build()};

  const uint64_t known_end = children->children.empty() ? 0 : children->children.rbegin()->first + 1;
  auto walk = request->ranges.iter_non_empty_infinite();
  // The children up to the last one whose hash the present part of the root gives: what each lacks.
  for (;;) {
    auto n = walk.next();
    if (!n) return protocol::GetRequest{request->hash, b.build()};
    const uint64_t k = n->first;
    if (k == 0) continue;
    auto child = children->children.find(k - 1);
    if (child == children->children.end())
      b.offset(k, *n->second);
    else
      b.offset(k, minus(*n->second, children->bitfields.at(child->second).ranges()));
    if (k >= known_end) break;
  }
  // The rest as asked: up to the end of the hash sequence when its length is known, else the request's tail.
  if (bitfield.is_validated()) {
    const uint64_t count = bitfield.size() / Hash::kSize;
    for (;;) {
      auto n = walk.next();
      if (!n || n->first - 1 >= count) break;
      b.offset(n->first, *n->second);
    }
    return protocol::GetRequest{request->hash, b.build()};
  }
  const auto& entries = request->ranges.entries();
  const uint64_t last_entry = entries.back().first;
  for (;;) {
    auto n = walk.next();
    if (!n) break;
    b.offset(n->first, *n->second);
    if (n->first >= last_entry) break;
  }
  if (!entries.back().second.is_empty()) return protocol::GetRequest{request->hash, build_open(b)};
  return protocol::GetRequest{request->hash, b.build()};
}

asio::awaitable<std::expected<LocalInfo, base::AnyError>> Remote::local_for_request(
    std::shared_ptr<const protocol::GetRequest> request) const {
  using Out = std::expected<LocalInfo, base::AnyError>;
  Blobs blobs(store_);
  const Hash root = request->hash;
  auto observing = blobs.observe_with_opts(proto::ObserveRequest{root});
  auto observe = std::move(observing).first();
  auto bitfield = co_await std::move(observe);
  if (!bitfield) co_return Out(std::unexpected(base::AnyError(bitfield.error())));
  LocalInfo info{request, std::move(*bitfield), std::nullopt};
  if (request->ranges.is_blob()) co_return Out(std::move(info));

  // The hashes held in the present part of the root (read as a hash sequence; what cannot be read is not
  // known locally).
  std::map<uint64_t, Hash> held;
  {
    auto exp = blobs.export_weave_with_opts(proto::ExportWeaveRequest{root, info.bitfield.ranges()}, kReplyCapacity);
    for (;;) {
      auto next = co_await exp.next_hash_with_index();
      if (!next) break;
      if (!*next) continue;
      held[(*next)->first] = (*next)->second;
    }
  }
  const uint64_t known_end = held.empty() ? 0 : held.rbegin()->first + 1;
  NonRawLocalInfo children;
  auto walk = request->ranges.iter_non_empty_infinite();
  for (;;) {
    auto n = walk.next();
    if (!n) break;
    if (n->first == 0) continue;
    const uint64_t c = n->first - 1;
    if (c > known_end) break;
    auto h = held.find(c);
    if (h == held.end()) continue;
    auto child_observing = blobs.observe_with_opts(proto::ObserveRequest{h->second});
    auto child_observe = std::move(child_observing).first();
    auto child = co_await std::move(child_observe);
    if (!child) co_return Out(std::unexpected(base::AnyError(child.error())));
    children.bitfields[h->second] = std::move(*child);
    children.children[c] = h->second;
  }
  info.children = std::move(children);
  co_return Out(std::move(info));
}

}  // namespace pemu::blobs::api::remote
