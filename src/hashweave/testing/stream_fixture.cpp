// Test helpers for verified streams.
#include "hashweave/testing/stream_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <random>

#include "base/endian.hpp"

namespace hashweave::testing {

// Each 8-byte step takes one generator draw, stored little-endian so that a seed gives the same
// bytes on any host. The rest take the low byte of one draw each: n = 20 uses 2 + 4 = 6 draws.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) base::endian::store_le<uint64_t>(v.data() + i, rng());
  for (; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

namespace {

// A decoder over `stream` past its size header, owning the reader that `reader` is left pointing at; none, with the
// header's read error in `out`, when the stream is too short for one.
std::unique_ptr<ResponseDecoder> open_decoder(const Hash& root, const ChunkRanges& ranges,
                                              std::span<const uint8_t> stream, BytesExactReader*& reader,
                                              Decoded& out) {
  auto owned = std::make_unique<BytesExactReader>(Bytes::copy_from(stream));
  // Taken before ownership moves into the decoder. Moving the unique_ptr leaves the reader itself
  // in place, so the pointer holds as long as its owner does.
  reader = owned.get();
  auto size = reader->read_exact_now(8);
  if (!size) {
    out.error = DecodeError::io(size.error());
    // The reader goes away with `owned` here, so `reader` may be used only when the result is
    // non-null. Both callers return first, leaving `consumed` at 0.
    return nullptr;
  }
  return std::make_unique<ResponseDecoder>(
      root, ranges, WeaveTree(base::endian::load_le<uint64_t>(size->data()), BlockSize::standard()), std::move(owned));
}

}  // namespace

Decoded decode_async(const Hash& root, const ChunkRanges& ranges, std::span<const uint8_t> stream) {
  Decoded out;
  BytesExactReader* reader = nullptr;
  auto opened = open_decoder(root, ranges, stream, reader, out);
  if (!opened) return out;
  ResponseDecoder& dec = *opened;
  BytesExactReader& r = *reader;
  // The captures live in the closure, not in the coroutine frame, so `run` has to outlive the
  // coroutine. It is a named local for that reason.
  auto run = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await dec.next();
      // An empty optional ends the stream; a present one holds either an error or an item, which
      // the next test tells apart.
      if (!item) break;
      if (!*item) {
        out.error = item->error();
        // Nothing comes after an error: anything that does shows as a different error.
        auto after = co_await dec.next();
        if (after) out.error = DecodeError::io(IoError(IoError::InvalidInput, "an item after the error"));
        break;
      }
      out.items.push_back(std::move(**item).take());
    }
  };
  // Declared after everything the coroutine refers to, so it is destroyed first.
  asio::io_context io;
  asio::co_spawn(io, run(), asio::detached);
  // Blocks until the coroutine has finished, so `out` and the reader's position are final below.
  io.run();
  out.consumed = r.position();
  return out;
}

// Keeps the low byte of each draw, so a longer n with the same seed starts with the same bytes.
// random_bytes does not promise that: its byte 9 comes from the third draw at n = 10 but from the
// second at n = 16.
std::vector<uint8_t> random_bytes_bytewise(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

Decoded decode_sync(const Hash& root, const ChunkRanges& ranges, std::span<const uint8_t> stream) {
  Decoded out;
  BytesExactReader* reader = nullptr;
  auto opened = open_decoder(root, ranges, stream, reader, out);
  if (!opened) return out;
  ResponseDecoder& dec = *opened;
  BytesExactReader& r = *reader;
  // The loop tests whether a count is present, not its value, so a count of 0 would still be read
  // and fed.
  while (std::optional<size_t> n = dec.due()) {
    auto bytes = r.read_exact_now(*n);
    if (!bytes) {
      // The read error goes through the decoder, which supplies the DecodeError to report.
      out.error = dec.fail(bytes.error());
      break;
    }
    auto item = dec.feed(std::move(*bytes));
    if (!item) {
      out.error = item.error();
      break;
    }
    out.items.push_back(std::move(*item).take());
  }
  out.consumed = r.position();
  return out;
}

namespace {

// Merges a leaf into the last output item when that is a leaf ending exactly where this one
// starts: 1024 bytes at 0 and 1024 at 1024 become 2048 at 0. A parent or a gap between two leaves
// keeps them apart.
void push_joined(std::vector<WeaveContentItem>& out, const WeaveContentItem& item) {
  const Leaf* l = item.leaf();
  if (l && !out.empty() && out.back().leaf()) {
    const Leaf& prev = *out.back().leaf();
    if (prev.offset + prev.data.size() == l->offset) {
      std::vector<uint8_t> joined(prev.data.span().begin(), prev.data.span().end());
      joined.insert(joined.end(), l->data.span().begin(), l->data.span().end());
      // `prev` refers into out.back(), so its bytes and offset are read before the assignment
      // replaces it.
      out.back() = WeaveContentItem{Leaf{prev.offset, Bytes::from_vector(std::move(joined))}};
      return;
    }
  }
  out.push_back(item);
}

}  // namespace

// Items that are neither parents nor leaves are dropped, and do not stop the leaves around them
// from joining.
std::vector<WeaveContentItem> join_leaves(const std::vector<EncodedItem>& items) {
  std::vector<WeaveContentItem> out;
  for (const EncodedItem& e : items) {
    if (const auto* p = std::get_if<ParentItem>(&e.item))
      push_joined(out, WeaveContentItem{*p});
    else if (const auto* l = std::get_if<Leaf>(&e.item))
      push_joined(out, WeaveContentItem{*l});
  }
  return out;
}

std::vector<WeaveContentItem> join_leaves(const std::vector<WeaveContentItem>& items) {
  std::vector<WeaveContentItem> out;
  for (const WeaveContentItem& i : items) push_joined(out, i);
  return out;
}

std::vector<EncodedItem> encode_items(const ReadBytesAt& data, const Outboard& outboard, ChunkRangesRef ranges) {
  std::vector<EncodedItem> items;
  traverse_ranges_validated(data, outboard, ranges, [&](EncodedItem item) {
    items.push_back(std::move(item));
    return true;
  });
  return items;
}

}  // namespace hashweave::testing
