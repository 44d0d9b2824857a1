// Ranges, fingerprints, the message codec, and the store-level operations of reconciliation.
#include "pemu_docs/ranger/ranger.hpp"

#include <algorithm>

#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"
#include "pemu_docs/ranger/process.hpp"

namespace pemu::docs::ranger {

namespace codec = base::codec;

namespace {
bool key_less(const Key& a, const Key& b) {
  return std::ranges::lexicographical_compare(a.as_bytes(), b.as_bytes());
}
bool same_namespace(const Key& k, const NamespaceId& ns) {
  return std::ranges::equal(k.as_bytes().first(32), ns.as_bytes());
}
}  // namespace

bool Range::contains(const Key& k) const {
  if (is_all()) return true;
  if (key_less(start, end)) return !key_less(k, start) && key_less(k, end);
  return !key_less(k, start) || key_less(k, end);
}

const Fingerprint& Fingerprint::empty() {
  static const Fingerprint fp(base::crypto::blake3::Hasher().finalize());
  return fp;
}

Fingerprint Fingerprint::of(const SignedEntry& e) {
  base::crypto::blake3::Hasher h;
  h.update(e.entry.id.as_bytes());
  std::array<uint8_t, 8> ts;
  base::endian::store_be(ts.data(), e.timestamp());
  h.update(ts);
  h.update(e.content_hash().bytes());
  return Fingerprint(h.finalize());
}

std::strong_ordering compare_values(const SignedEntry& a, const SignedEntry& b) {
  if (auto c = a.timestamp() <=> b.timestamp(); c != 0) return c;
  return a.content_hash() <=> b.content_hash();
}

// ---- codec ----

namespace {
void encode_range(codec::Writer& w, const Range& r) {
  r.start.encode(w);
  r.end.encode(w);
}
codec::Result<Range> decode_range(codec::Reader& r) {
  auto s = Key::decode(r);
  if (!s) return std::unexpected(s.error());
  auto e = Key::decode(r);
  if (!e) return std::unexpected(e.error());
  return Range{std::move(*s), std::move(*e)};
}
size_t bytes_size(size_t n) { return codec::varint_size(n) + n; }
size_t entry_size(const SignedEntry& e) {
  return 128 + bytes_size(e.entry.id.as_bytes().size()) + codec::varint_size(e.content_len()) + 32 +
         codec::varint_size(e.timestamp());
}
size_t range_size(const Range& r) {
  return bytes_size(r.start.as_bytes().size()) + bytes_size(r.end.as_bytes().size());
}
}  // namespace

void Message::encode(codec::Writer& w) const {
  w.varint(parts.size());
  for (const auto& part : parts) {
    w.variant(part.index());
    if (auto* fp = std::get_if<RangeFingerprint>(&part)) {
      encode_range(w, fp->range);
      w.raw(fp->fingerprint.bytes());
    } else {
      const auto& item = std::get<RangeItem>(part);
      encode_range(w, item.range);
      w.varint(item.entries.size());
      for (const auto& [entry, status] : item.entries) {
        entry.encode(w);
        docs::encode(w, status);
      }
      w.boolean(item.is_reply);
    }
  }
}

size_t encoded_size(const MessagePart& part) {
  if (auto* fp = std::get_if<RangeFingerprint>(&part)) return 1 + range_size(fp->range) + 32;
  const auto& item = std::get<RangeItem>(part);
  size_t n = 1 + range_size(item.range) + codec::varint_size(item.entries.size()) + 1;
  for (const auto& [entry, status] : item.entries) n += entry_size(entry) + 1;
  return n;
}

size_t item_encoded_size(const Range& range, std::span<const SignedEntry> entries) {
  size_t n = 1 + range_size(range) + codec::varint_size(entries.size()) + 1;
  for (const auto& entry : entries) n += entry_size(entry) + 1;
  return n;
}

size_t Message::encoded_size() const {
  size_t n = codec::varint_size(parts.size());
  for (const auto& part : parts) n += ranger::encoded_size(part);
  return n;
}

size_t Message::entry_count() const {
  size_t n = 0;
  for (const auto& part : parts)
    if (auto* item = std::get_if<RangeItem>(&part)) n += item->entries.size();
  return n;
}

codec::Result<Message> Message::decode(codec::Reader& r) {
  // The smallest part is an item without entries over two empty keys: variant, two key lengths, entry count,
  // is_reply.
  auto count = r.count(5);
  if (!count) return std::unexpected(count.error());
  Message m;
  m.parts.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto variant = r.variant(2);
    if (!variant) return std::unexpected(variant.error());
    auto range = decode_range(r);
    if (!range) return std::unexpected(range.error());
    if (*variant == 0) {
      auto fp = r.array<32>();
      if (!fp) return std::unexpected(fp.error());
      m.parts.emplace_back(RangeFingerprint{std::move(*range), Fingerprint(*fp)});
      continue;
    }
    RangeItem item{std::move(*range), {}, false};
    // A signed entry takes at least 128 + 65 + 1 + 32 + 1 bytes, its status one more.
    auto n = r.count(228);
    if (!n) return std::unexpected(n.error());
    item.entries.reserve(*n);
    for (size_t j = 0; j < *n; ++j) {
      auto entry = SignedEntry::decode(r);
      if (!entry) return std::unexpected(entry.error());
      auto status = decode_content_status(r);
      if (!status) return std::unexpected(status.error());
      item.entries.emplace_back(std::move(*entry), *status);
    }
    auto reply = r.boolean();
    if (!reply) return std::unexpected(reply.error());
    item.is_reply = *reply;
    m.parts.emplace_back(std::move(item));
  }
  return m;
}

// ---- store-level operations ----

Result<void> Store::check_received_range(const Range& range) const {
  if (range.is_all()) return {};
  const auto ns = namespace_id();
  if (same_namespace(range.start, ns) && same_namespace(range.end, ns)) return {};
  return std::unexpected(Error("received range outside the namespace"));
}

Result<size_t> get_range_len(Store& store, const Range& range) {
  auto listed = store.get_range(range);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& e : *listed)
    if (!e) return std::unexpected(e.error());
  return listed->size();
}

Result<PutOutcome> put(Store& store, const SignedEntry& entry) {
  // What an entry removes when it comes in, it keeps out while it is stored: the author's entries under its key
  // (its own included) that are not newer. That holds for deletion markers too; a marker that let an older entry
  // under its key back in would lose the deletion to a peer that had not seen it yet, and the two would trade
  // places on every exchange and never settle. The one exception is the same marker again, which is written
  // anew and changes nothing.
  auto keeps_out = [&](const SignedEntry& stored) {
    const auto c = compare_values(stored, entry);
    if (c < 0) return false;
    return !(c == 0 && is_empty(stored) && is_empty(entry) && stored.entry.id == entry.entry.id);
  };
  // The empty entry key is a prefix of every key, its own included, and the store's prefix lookup passes over
  // it; without this an older entry under the empty key would replace a newer one, and an entry under a longer
  // key with the same timestamp and hash would come back in.
  {
    auto author_key = Key::make(entry.namespace_id(), entry.author(), {});
    const uint8_t zero = 0;
    auto after = Key::make(entry.namespace_id(), entry.author(), std::span(&zero, 1));
    auto at_empty = store.get_range(Range{author_key, after});
    if (!at_empty) return std::unexpected(at_empty.error());
    for (const auto& stored : *at_empty) {
      if (!stored) return std::unexpected(stored.error());
      if (keeps_out(*stored)) return NotInserted{};
    }
  }
  auto prefixes = store.prefixes_of(entry.entry.id);
  if (!prefixes) return std::unexpected(prefixes.error());
  for (const auto& stored : *prefixes) {
    if (!stored) return std::unexpected(stored.error());
    if (keeps_out(*stored)) return NotInserted{};
  }
  auto removed = store.remove_prefix_filtered(entry.entry.id, [&](const Record& r) {
    if (auto c = entry.timestamp() <=> r.timestamp; c != 0) return c > 0;
    return entry.content_hash() >= r.hash;
  });
  if (!removed) return std::unexpected(removed.error());
  if (auto ok = store.entry_put(entry); !ok) return std::unexpected(ok.error());
  return Inserted{*removed};
}

Result<Message> init(Store& store) {
  auto first = store.get_first();
  if (!first) return std::unexpected(first.error());
  Range all{*first, *first};
  auto fp = store.get_fingerprint(all);
  if (!fp) return std::unexpected(fp.error());
  Message m;
  m.parts.emplace_back(RangeFingerprint{std::move(all), *fp});
  return m;
}

}  // namespace pemu::docs::ranger
