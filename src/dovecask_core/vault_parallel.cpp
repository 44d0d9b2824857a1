// Sealing a whole file on several threads, and reading a whole stored file back through several range exports.
#include "dovecask_core/vault_parallel.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/huge_pages.hpp"
#include "hashweave/ranges.hpp"
#include "pemu_blobs/api/error.hpp"
#include "hashweave/stream.hpp"
#include "hashweave/tree.hpp"

namespace dovecask::core::detail {

namespace blobs = pemu::blobs;
namespace async = base::async;

unsigned parallel_parts(uint64_t segments) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t by_size = std::max<uint64_t>(1, segments / kSegmentsPerPart);
  return static_cast<unsigned>(std::min<uint64_t>({by_size, hw, kMaxParts}));
}

uint64_t part_begin(uint64_t segments, unsigned parts, unsigned k) {
  // segments * k / parts without overflow: segments < 2^33 and parts <= 2^32.
  const uint64_t per = segments / parts, extra = segments % parts;
  return per * k + std::min<uint64_t>(k, extra);
}

void run_parts(unsigned parts, const std::function<void(unsigned)>& body) {
  std::vector<std::jthread> helpers;
  helpers.reserve(parts);
  for (unsigned k = 1; k < parts; ++k) {
    try {
      helpers.emplace_back(body, k);
    } catch (const std::system_error&) {
      body(k);
    }
  }
  body(0);
}  // the helpers join here

namespace {

// Maps the pages of a fresh buffer of `size` bytes at `data` ahead of its first writes, on `parts` threads at
// once, in huge pages where the kernel has them: on some virtual machines the first touch of fresh memory costs
// more than filling it, and only spreading it over threads hides that. Advice only: the buffer is correct
// whatever the kernel does (an older kernel without MADV_POPULATE_WRITE ignores it).
void prefault(void* data, size_t size, unsigned parts) {
  base::advise_huge_pages(data, size);
#ifdef MADV_POPULATE_WRITE
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;
#endif
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (data == nullptr || size == 0 || parts < 2 || page_size <= 0) return;
  const auto page = static_cast<uintptr_t>(page_size);
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  const uint64_t pages = (end - begin) / page;
  run_parts(parts, [&](unsigned k) {
    const uintptr_t from = begin + part_begin(pages, parts, k) * page;
    const uintptr_t to = begin + part_begin(pages, parts, k + 1) * page;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
  });
}

// Where segment `index` of a blob of `segments` segments and `plain_size` plaintext bytes lies in the blob.
struct SegmentPlace {
  uint64_t sealed_offset;  // in the blob
  uint64_t plain_offset;   // in the plaintext
  size_t plain_len;
};

SegmentPlace place(uint64_t index, uint64_t plain_size) {
  const uint64_t plain_offset = index * kDcb1SegmentSize;
  return {kDcb1HeaderSize + index * kDcb1SealedSegmentSize, plain_offset,
          static_cast<size_t>(std::min<uint64_t>(kDcb1SegmentSize, plain_size - plain_offset))};
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> seal_blob(const SegmentSealer& sealer,
                                                           std::span<const uint8_t> plaintext, unsigned parts) {
  const auto size = dcb1_blob_size(plaintext.size());
  if (!size) return std::unexpected(CryptoError(CryptoError::TooLarge));
  const uint64_t segments = dcb1_segment_count(plaintext.size());
  parts = static_cast<unsigned>(std::clamp<uint64_t>(parts, 1, segments));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(*size));
  prefault(out.data(), out.capacity(), parts);
  out.resize(static_cast<size_t>(*size));
  std::copy(sealer.header().begin(), sealer.header().end(), out.begin());
  // Each part seals its own run of segments into its own slice; the first failure by part order is the result.
  std::vector<std::optional<CryptoError>> failed(parts);
  run_parts(parts, [&](unsigned k) {
    const uint64_t end = part_begin(segments, parts, k + 1);
    for (uint64_t i = part_begin(segments, parts, k); i < end; ++i) {
      const SegmentPlace p = place(i, plaintext.size());
      const auto piece = plaintext.subspan(static_cast<size_t>(p.plain_offset), p.plain_len);
      const auto sealed = std::span(out).subspan(static_cast<size_t>(p.sealed_offset), p.plain_len + kDcb1TagSize);
      if (auto r = sealer.seal(static_cast<uint32_t>(i), piece, i + 1 == segments, sealed); !r) {
        failed[k] = r.error();
        return;
      }
    }
  });
  for (auto& f : failed)
    if (f) return std::unexpected(std::move(*f));
  return out;
}

namespace {

// What the parts of one read share. Each part writes only the plaintext of its own segments.
struct PartsRead {
  PartsRead(blobs::api::Blobs b, const blobs::Hash& h, SegmentOpener o, uint64_t plain, uint64_t segs, uint64_t size)
      : blobs(std::move(b)), hash(h), opener(std::move(o)), plain_size(plain), segments(segs), blob_size(size) {}
  blobs::api::Blobs blobs;
  blobs::Hash hash;
  SegmentOpener opener;
  uint64_t plain_size;
  uint64_t segments;
  uint64_t blob_size;
  base::SecretVec plain;
  std::atomic<bool> stop{false};  // set by the first part that fails: the others end early
};

// A part's reply channel: room for the export to run ahead of the opening (leaves are up to a chunk group).
constexpr size_t kPartItems = 256;

// Reads segments [first, end) through one verified export of the chunks that hold their bytes and opens each
// into the plaintext. The export's leaves are whole chunk groups (fewer items than plain byte pieces); the bytes
// of the first and last chunk that lie outside the part are skipped.
asio::awaitable<std::expected<void, VaultError>> read_part(std::shared_ptr<PartsRead> s, uint64_t first,
                                                           uint64_t end) {
  const uint64_t begin_at = place(first, s->plain_size).sealed_offset;
  const uint64_t end_at = end == s->segments ? s->blob_size : place(end, s->plain_size).sealed_offset;
  // The leaves must cover [chunk_from, chunk_to) without a gap: the chunks that hold the part's bytes.
  const uint64_t chunk_from = begin_at / hashweave::kChunkLen * hashweave::kChunkLen;
  const uint64_t chunk_to =
      std::min(s->blob_size, (end_at + hashweave::kChunkLen - 1) / hashweave::kChunkLen * hashweave::kChunkLen);
  auto fail = [&s](VaultError e) -> std::expected<void, VaultError> {
    s->stop = true;
    return std::unexpected(std::move(e));
  };
  // The segment being gathered when a leaf ends inside it.
  std::vector<uint8_t> gathered;
  uint64_t index = first, at = begin_at, leaf_at = chunk_from;
  auto open = [&s, &index](std::span<const uint8_t> sealed) -> std::expected<void, VaultError> {
    const SegmentPlace p = place(index, s->plain_size);
    const auto out = s->plain.mutable_bytes().subspan(static_cast<size_t>(p.plain_offset), p.plain_len);
    if (auto r = s->opener.open_into(static_cast<uint32_t>(index), sealed, index + 1 == s->segments, out); !r)
      return std::unexpected(VaultError::crypto(r.error()));
    ++index;
    return {};
  };
  const blobs::api::Blobs client = s->blobs;  // each part asks through a handle of its own
  hashweave::ChunkRanges ranges = hashweave::round_up_to_chunks(hashweave::ByteRanges::range(begin_at, end_at));
  auto progress = client.export_weave_with_opts({s->hash, std::move(ranges)}, kPartItems);
  for (;;) {
    if (s->stop) co_return std::expected<void, VaultError>{};  // another part failed and reports it
    auto op = progress.next();
    auto item = co_await std::move(op);
    if (!item) break;
    if (const auto* failed = std::get_if<hashweave::EncodeError>(&item->item))
      co_return fail(VaultError::io(blobs::api::Error(failed->to_io_error()).to_string()));
    if (const auto* size = std::get_if<hashweave::EncodedItem::Size>(&item->item)) {
      if (size->size != s->blob_size) co_return fail(VaultError::mismatch("blob size"));
      continue;
    }
    if (std::holds_alternative<hashweave::EncodedItem::End>(item->item)) break;
    const auto* leaf = std::get_if<hashweave::Leaf>(&item->item);
    if (!leaf) continue;  // a parent: the store checked it against its outboard
    if (leaf->offset != leaf_at || leaf->data.size() > chunk_to - leaf_at)
      co_return fail(VaultError::io("blob export gave bytes outside the range asked for"));
    leaf_at += leaf->data.size();
    // Only the part's own bytes: the first chunk may begin before it and the last end after it.
    std::span<const uint8_t> d = leaf->data.span();
    const uint64_t skip = at > leaf->offset ? at - leaf->offset : 0;
    if (skip >= d.size()) continue;
    d = d.subspan(static_cast<size_t>(skip), static_cast<size_t>(std::min<uint64_t>(d.size() - skip, end_at - at)));
    at += d.size();
    while (!d.empty()) {
      const size_t want = place(index, s->plain_size).plain_len + kDcb1TagSize;
      if (gathered.empty() && d.size() >= want) {  // a whole segment in the leaf: opened where it lies
        if (auto r = open(d.first(want)); !r) co_return fail(r.error());
        d = d.subspan(want);
        continue;
      }
      const size_t take = std::min(want - gathered.size(), d.size());
      gathered.insert(gathered.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(take));
      d = d.subspan(take);
      if (gathered.size() == want) {
        if (auto r = open(gathered); !r) co_return fail(r.error());
        gathered.clear();
      }
    }
  }
  if (at != end_at || index != end) co_return fail(VaultError::io("blob export ended before its range"));
  co_return std::expected<void, VaultError>{};
}

}  // namespace

asio::awaitable<std::expected<base::SecretVec, VaultError>> read_blob_in_parts(blobs::api::Blobs blobs,
                                                                               blobs::Hash hash,
                                                                               SegmentOpener opener,
                                                                               uint64_t plain_size, unsigned parts) {
  const auto blob_size = dcb1_blob_size(plain_size);
  if (!blob_size) co_return std::unexpected(VaultError::crypto(CryptoError(CryptoError::TooLarge)));
  const uint64_t segments = dcb1_segment_count(plain_size);
  parts = static_cast<unsigned>(std::clamp<uint64_t>(parts, 1, segments));
  auto s = std::make_shared<PartsRead>(std::move(blobs), hash, std::move(opener), plain_size, segments, *blob_size);
  s->plain.reserve(static_cast<size_t>(plain_size));
  prefault(s->plain.data(), static_cast<size_t>(plain_size), parts);
  s->plain.resize(static_cast<size_t>(plain_size));
  // Parts 1.. run as tasks of their own (aborted if this read is dropped); part 0 runs here.
  std::vector<async::AbortOnDropHandle<std::expected<void, VaultError>>> others;
  const auto rt = async::RuntimeHandle::current();
  for (unsigned k = 1; k < parts && rt; ++k) {
    auto task = read_part(s, part_begin(segments, parts, k), part_begin(segments, parts, k + 1));
    others.push_back(rt->spawn(std::move(task)).abort_on_drop());
  }
  std::optional<VaultError> error;
  {
    auto op = read_part(s, 0, part_begin(segments, parts, 1));
    auto r = co_await std::move(op);
    if (!r) error = std::move(r.error());
  }
  for (unsigned k = 1; k < parts; ++k) {
    std::expected<void, VaultError> r;
    if (k - 1 < others.size()) {
      auto join_op = others[k - 1].join();
      auto joined = co_await std::move(join_op);
      if (!joined) r = std::unexpected(VaultError::io("blob read task: " + joined.error().to_string()));
      else r = std::move(*joined);
    } else {  // off the run times: the parts one after another
      auto op = read_part(s, part_begin(segments, parts, k), part_begin(segments, parts, k + 1));
      r = co_await std::move(op);
    }
    if (!r && !error) error = std::move(r.error());
  }
  if (error) co_return std::unexpected(std::move(*error));  // the plaintext is zeroed with `s`
  co_return std::move(s->plain);
}

}  // namespace dovecask::core::detail
