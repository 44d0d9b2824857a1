// Signed entries: record identifiers, records, the bytes both signatures cover, the two signatures, content
// status, where an entry comes from, and the validation every entry passes before it enters a replica.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_docs/keys.hpp"

namespace pemu::docs {

using pemu::blobs::Hash;

// Microseconds since the Unix epoch.
enum class ClockErrorKind { TimeDrift };
std::string_view describe(ClockErrorKind kind);
struct ClockError : base::Error<ClockErrorKind> {
  using Error::Error;
  using enum ClockErrorKind;
};
// Seconds * 1,000,000 + nanoseconds / 1,000 of the given time; a time before 1970 is "time drift".
std::expected<uint64_t, ClockError> timestamp_of(std::chrono::system_clock::time_point t);
std::expected<uint64_t, ClockError> system_time_now();

// Namespace id (bytes 0..31), author id (32..63), key (64..). Invariant: at least 64 bytes; a decoded one
// shorter than that is refused, so the accessors never read past the end.
class RecordIdentifier {
 public:
  static RecordIdentifier make(const NamespaceId& ns, const AuthorId& author, std::span<const uint8_t> key);
  NamespaceId namespace_id() const { return NamespaceId::from_bytes(std::span(bytes_).first<32>()); }
  AuthorId author() const { return AuthorId::from_bytes(std::span(bytes_).subspan<32, 32>()); }
  std::span<const uint8_t> key() const { return std::span(bytes_).subspan(64); }
  std::span<const uint8_t> as_bytes() const { return bytes_; }
  // "RecordIdentifier { namespace: NamespaceId(..), author: AuthorId(..), key: \"..\" }"
  std::string debug() const;

  void encode(base::codec::Writer& w) const { w.bytes(bytes_); }
  static base::codec::Result<RecordIdentifier> decode(base::codec::Reader& r);
  friend auto operator<=>(const RecordIdentifier&, const RecordIdentifier&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

struct Record {
  uint64_t len = 0;
  Hash hash;
  uint64_t timestamp = 0;

  // Length 0, the hash of no content.
  static Record empty(uint64_t timestamp) { return Record{0, Hash::empty(), timestamp}; }
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<Record> decode(base::codec::Reader& r);
  friend auto operator<=>(const Record&, const Record&) = default;
};

struct SignedEntry;

struct Entry {
  RecordIdentifier id;
  Record record;

  // The empty record stamped with the current time.
  static std::expected<Entry, ClockError> new_empty(RecordIdentifier id);
  AuthorId author() const { return id.author(); }
  std::span<const uint8_t> key() const { return id.key(); }
  // The bytes both signatures cover: identifier, len (u64 BE), hash, timestamp (u64 BE); 112 + key bytes.
  std::vector<uint8_t> to_vec() const;
  SignedEntry sign(const NamespaceSecret& ns, const Author& author) const;
  std::string debug() const;
  void encode(base::codec::Writer& w) const {
    id.encode(w);
    record.encode(w);
  }
  static base::codec::Result<Entry> decode(base::codec::Reader& r);
  friend auto operator<=>(const Entry&, const Entry&) = default;
};

struct EntrySignature {
  pemu_base::Signature author_signature;
  pemu_base::Signature namespace_signature;

  static EntrySignature from_entry(const Entry& entry, const NamespaceSecret& ns, const Author& author);
  // The namespace signature first; the author's is not examined when that fails.
  std::expected<void, pemu_base::SignatureError> verify(const Entry& entry, const NamespacePublicKey& ns,
                                                        const AuthorPublicKey& author) const;
  // Namespace signature first, each as 128 hex digits in quotes.
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<EntrySignature> decode(base::codec::Reader& r);
  friend bool operator==(const EntrySignature&, const EntrySignature&) = default;
};

// Serialised: 64 bytes author signature, 64 bytes namespace signature, the identifier, the record.
struct SignedEntry {
  EntrySignature signature;
  Entry entry;

  NamespaceId namespace_id() const { return entry.id.namespace_id(); }
  AuthorId author() const { return entry.id.author(); }
  std::span<const uint8_t> key() const { return entry.id.key(); }
  const Hash& content_hash() const { return entry.record.hash; }
  uint64_t content_len() const { return entry.record.len; }
  uint64_t timestamp() const { return entry.record.timestamp; }
  std::string debug() const;
  void encode(base::codec::Writer& w) const {
    signature.encode(w);
    entry.encode(w);
  }
  static base::codec::Result<SignedEntry> decode(base::codec::Reader& r);
  friend bool operator==(const SignedEntry&, const SignedEntry&) = default;
};

enum class ContentStatus : uint8_t { Complete = 0, Incomplete = 1, Missing = 2 };
std::string_view debug(ContentStatus s);
void encode(base::codec::Writer& w, ContentStatus s);
base::codec::Result<ContentStatus> decode_content_status(base::codec::Reader& r);

struct LocalOrigin {
  friend bool operator==(const LocalOrigin&, const LocalOrigin&) = default;
};
struct SyncOrigin {
  std::array<uint8_t, 32> from{};  // the sending peer's endpoint id
  ContentStatus remote_content_status = ContentStatus::Missing;
  friend bool operator==(const SyncOrigin&, const SyncOrigin&) = default;
};
using InsertOrigin = std::variant<LocalOrigin, SyncOrigin>;
// "Local" or "Sync { from: 0123456789, remote_content_status: Complete }".
std::string debug(const InsertOrigin& origin);

// The key lookup validation uses: answers exactly as PublicKey::from_bytes; an implementation may cache.
class PublicKeyStore {
 public:
  virtual ~PublicKeyStore() = default;
  virtual std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(
      std::span<const uint8_t, 32> id) = 0;
};
// Checks the bytes on every call.
class UncachedKeys final : public PublicKeyStore {
 public:
  std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(std::span<const uint8_t, 32> id) override {
    return pemu_base::PublicKey::from_bytes(id);
  }
};

enum class ValidationFailure { InvalidNamespace, BadSignature, TooFarInTheFuture, InvalidEmptyEntry };
std::string_view message(ValidationFailure f);
std::string_view debug(ValidationFailure f);

// How far ahead of the current time an entry's timestamp may be.
inline constexpr uint64_t kMaxTimestampFutureShiftUs = 600'000'000;

// In order: the namespace, then (for entries from peers) both keys and both signatures, then the timestamp.
std::expected<void, ValidationFailure> validate_entry(uint64_t now, PublicKeyStore& store,
                                                      const NamespaceId& expected_namespace,
                                                      const SignedEntry& entry, const InsertOrigin& origin);

}  // namespace pemu::docs
