// Range-based set reconciliation: ranges of record identifiers, fingerprints, the reconciliation message and
// its compact form, the store interface the algorithm runs against, and the newer-wins insertion.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "pemu_docs/sync.hpp"

namespace pemu::docs::ranger {

using Error = base::AnyError;
template <class T>
using Result = std::expected<T, Error>;

// Keys compare byte-wise as unsigned bytes; a proper prefix sorts first.
using Key = RecordIdentifier;

// start == end (same bytes): the whole set; start < end: [start, end); start > end: k >= start or k < end.
struct Range {
  Key start;
  Key end;
  bool is_all() const { return start == end; }
  bool contains(const Key& k) const;
  friend bool operator==(const Range&, const Range&) = default;
};

// XOR of the entries' fingerprints over the BLAKE3 hash of the empty input.
class Fingerprint {
 public:
  Fingerprint() : bytes_(empty().bytes_) {}
  explicit Fingerprint(const std::array<uint8_t, 32>& b) : bytes_(b) {}
  static const Fingerprint& empty();
  // BLAKE3 of the identifier bytes, the timestamp (u64 BE) and the content hash.
  static Fingerprint of(const SignedEntry& e);
  Fingerprint& operator^=(const Fingerprint& o) {
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] ^= o.bytes_[i];
    return *this;
  }
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::array<uint8_t, 32> bytes_;
};

inline Fingerprint as_fingerprint(const SignedEntry& e) { return Fingerprint::of(e); }

// Timestamp first, then content hash; length and signatures take no part.
std::strong_ordering compare_values(const SignedEntry& a, const SignedEntry& b);
// Its content hash is the hash of no content.
inline bool is_empty(const SignedEntry& e) { return e.content_hash() == Hash::empty(); }

struct RangeFingerprint {
  Range range;
  Fingerprint fingerprint;
  friend bool operator==(const RangeFingerprint&, const RangeFingerprint&) = default;
};

struct RangeItem {
  Range range;
  std::vector<std::pair<SignedEntry, ContentStatus>> entries;
  // Answers a received item; never answered itself.
  bool is_reply = false;
  friend bool operator==(const RangeItem&, const RangeItem&) = default;
};

// Variant index 0 and 1.
using MessagePart = std::variant<RangeFingerprint, RangeItem>;

struct Message {
  std::vector<MessagePart> parts;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<Message> decode(base::codec::Reader& r);
  size_t encoded_size() const;
  // Number of entries over all items.
  size_t entry_count() const;
  friend bool operator==(const Message&, const Message&) = default;
};

// One namespace's set of entries. Listings hold each entry as read separately: one may fail alone.
class Store {
 public:
  virtual ~Store() = default;
  // The namespace whose entries this store reconciles.
  virtual NamespaceId namespace_id() const = 0;
  // The smallest key held; 64 zero bytes for an empty store.
  virtual Result<Key> get_first() = 0;
  virtual Result<Fingerprint> get_fingerprint(const Range& range) = 0;
  // In listing order: ascending for start < end; below end then from start for a wrapping range; all for is_all.
  virtual Result<std::vector<Result<SignedEntry>>> get_range(const Range& range) = 0;
  // Stores under the entry's key, replacing what is there.
  virtual Result<void> entry_put(const SignedEntry& entry) = 0;
  // Entries (deletion markers included) of the same namespace and author whose entry key is a non-empty prefix
  // of key's entry key (itself included), shortest first.
  virtual Result<std::vector<Result<SignedEntry>>> prefixes_of(const Key& key) = 0;
  // Removes the same author's entries under key and its extensions whose record satisfies pred.
  virtual Result<size_t> remove_prefix_filtered(const Key& key, const std::function<bool(const Record&)>& pred) = 0;

  // A received range is used only when it is the whole set (whatever its bytes) or both its bounds lie in this
  // store's namespace: a range naming another namespace would read another document's rows.
  virtual Result<void> check_received_range(const Range& range) const;
};

// Entries listed for the range; fails if the listing or any entry's read fails.
Result<size_t> get_range_len(Store& store, const Range& range);

struct Inserted {
  size_t removed = 0;
};
struct NotInserted {};
using PutOutcome = std::variant<Inserted, NotInserted>;

// Newer-wins with prefixes: a stored entry or deletion marker of the author under a prefix of the key (the
// empty key included) that is newer or equal refuses the new one, unless both are the same marker; otherwise
// the author's entries under the key and its extensions that are not newer go, and the entry is stored.
Result<PutOutcome> put(Store& store, const SignedEntry& entry);

// The first message of an exchange: the whole set from the first key, with its fingerprint.
Result<Message> init(Store& store);

}  // namespace pemu::docs::ranger
