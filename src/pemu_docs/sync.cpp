// Signed entries and their validation.
#include "pemu_docs/sync.hpp"

#include "base/encoding.hpp"
#include "base/endian.hpp"

namespace pemu::docs {
namespace {

// Appends the text of bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD, quoted and escaped.
void append_quoted_lossy(std::string& out, std::span<const uint8_t> b) {
  out.push_back('"');
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 16) out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        out.push_back('}');
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // need is how many continuation bytes the lead byte calls for; it stays 0 for a byte that
    // cannot start a sequence, such as 0x80, 0xc1 or 0xf5. lo and hi bound the first continuation
    // byte only, which shuts out overlong forms (0xe0, 0xf0), surrogates (0xed) and values above
    // U+10FFFF (0xf4).
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) need = 1;
    else if (c >= 0xe0 && c <= 0xef) need = 2, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4) need = 3, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    size_t k = 0;
    while (k < need && i + 1 + k < b.size()) {
      const uint8_t d = b[i + 1 + k];
      if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xbf)) break;
      ++k;
    }
    // The need > 0 test matters because a stray byte has k and need both 0 and must still be
    // replaced.
    if (need > 0 && k == need) out.append(reinterpret_cast<const char*>(&b[i]), need + 1);
    else out += "\xef\xbf\xbd";
    // The byte that broke a sequence is not skipped but looked at afresh: e2 82 41 gives one
    // U+FFFD for the first two bytes, then 'A'; ed a0 80 gives three, since a0 does not fit after
    // ed.
    i += 1 + k;
  }
  out.push_back('"');
}

}  // namespace

std::string_view describe(ClockErrorKind) { return "time drift"; }

std::expected<uint64_t, ClockError> timestamp_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Checked before the conversion, which truncates toward zero: a time less than a microsecond
  // before 1970 would otherwise come out as 0 and pass.
  if (since.count() < 0) return std::unexpected(ClockError::TimeDrift);
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::expected<uint64_t, ClockError> system_time_now() { return timestamp_of(std::chrono::system_clock::now()); }

// Plain concatenation without separators or lengths: the two ids are 32 bytes each, so the
// accessors can cut at fixed offsets and the key may hold any bytes or none. The defaulted
// comparison of these bytes therefore orders by namespace, then author, then key.
RecordIdentifier RecordIdentifier::make(const NamespaceId& ns, const AuthorId& author, std::span<const uint8_t> key) {
  RecordIdentifier id;
  id.bytes_.reserve(64 + key.size());
  id.bytes_.insert(id.bytes_.end(), ns.as_bytes().begin(), ns.as_bytes().end());
  id.bytes_.insert(id.bytes_.end(), author.as_bytes().begin(), author.as_bytes().end());
  id.bytes_.insert(id.bytes_.end(), key.begin(), key.end());
  return id;
}

std::string RecordIdentifier::debug() const {
  std::string out = "RecordIdentifier { namespace: " + namespace_id().debug() + ", author: " + author().debug() + ", key: ";
  append_quoted_lossy(out, key());
  return out + " }";
}

base::codec::Result<RecordIdentifier> RecordIdentifier::decode(base::codec::Reader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  // Shorter identifiers have no namespace and author to read; no peer of this system makes them.
  if (b->size() < 64) return std::unexpected(base::codec::CodecError::InvalidValue);
  RecordIdentifier id;
  id.bytes_.assign(b->begin(), b->end());
  return id;
}

std::string Record::debug() const {
  return "Record { len: " + std::to_string(len) + ", hash: " + hash.to_hex() + ", timestamp: " +
         std::to_string(timestamp) + " }";
}

// Varints here, unlike the fixed-width integers of Entry::to_vec, so the wire form and the signed
// form differ. decode must read the fields in this same order.
void Record::encode(base::codec::Writer& w) const {
  w.varint(len);
  hash.encode(w);
  w.varint(timestamp);
}

base::codec::Result<Record> Record::decode(base::codec::Reader& r) {
  auto len = r.varint();
  if (!len) return std::unexpected(len.error());
  auto hash = Hash::decode(r);
  if (!hash) return std::unexpected(hash.error());
  auto ts = r.varint();
  if (!ts) return std::unexpected(ts.error());
  return Record{*len, *hash, *ts};
}

std::expected<Entry, ClockError> Entry::new_empty(RecordIdentifier id) {
  auto now = system_time_now();
  if (!now) return std::unexpected(now.error());
  return Entry{std::move(id), Record::empty(*now)};
}

// Signatures depend on this exact layout: changing the order, width or endianness of a field makes
// existing ones fail to verify. A 3-byte key gives 64 + 3 + 48 = 115 bytes, the 48 being 8 of
// length, 32 of hash and 8 of timestamp.
std::vector<uint8_t> Entry::to_vec() const {
  std::vector<uint8_t> out(id.as_bytes().begin(), id.as_bytes().end());
  out.reserve(out.size() + 48);
  const auto len = base::endian::to_be(record.len);
  const auto ts = base::endian::to_be(record.timestamp);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), record.hash.bytes().begin(), record.hash.bytes().end());
  out.insert(out.end(), ts.begin(), ts.end());
  return out;
}

SignedEntry Entry::sign(const NamespaceSecret& ns, const Author& author) const {
  return SignedEntry{EntrySignature::from_entry(*this, ns, author), *this};
}

std::string Entry::debug() const { return "Entry { id: " + id.debug() + ", record: " + record.debug() + " }"; }

base::codec::Result<Entry> Entry::decode(base::codec::Reader& r) {
  auto id = RecordIdentifier::decode(r);
  if (!id) return std::unexpected(id.error());
  auto rec = Record::decode(r);
  if (!rec) return std::unexpected(rec.error());
  return Entry{std::move(*id), *rec};
}

// Both keys sign the same bytes, so neither signature covers the other and they can be made in
// either order.
EntrySignature EntrySignature::from_entry(const Entry& entry, const NamespaceSecret& ns, const Author& author) {
  const auto bytes = entry.to_vec();
  const auto ns_sig = ns.sign(bytes);
  return EntrySignature{author.sign(bytes), ns_sig};
}

// The signed bytes are rebuilt from the entry. Nothing here ties the two keys to the ids inside
// it: the caller must pass matching ones, as validate_entry does by looking them up from those
// ids.
std::expected<void, pemu_base::SignatureError> EntrySignature::verify(const Entry& entry, const NamespacePublicKey& ns,
                                                                      const AuthorPublicKey& author) const {
  const auto bytes = entry.to_vec();
  if (auto r = ns.verify(bytes, namespace_signature); !r) return r;
  return author.verify(bytes, author_signature);
}

std::string EntrySignature::debug() const {
  return "EntrySignature { namespace_signature: \"" + base::to_hex(namespace_signature.to_bytes()) +
         "\", author_signature: \"" + base::to_hex(author_signature.to_bytes()) + "\" }";
}

void EntrySignature::encode(base::codec::Writer& w) const {
  w.raw(author_signature.to_bytes());
  w.raw(namespace_signature.to_bytes());
}

// Reads in the order encode writes, author first. Swapping the two would still decode, since both
// are 64 bytes, and show up only as a failed verification.
base::codec::Result<EntrySignature> EntrySignature::decode(base::codec::Reader& r) {
  auto a = r.array<64>();
  if (!a) return std::unexpected(a.error());
  auto n = r.array<64>();
  if (!n) return std::unexpected(n.error());
  return EntrySignature{pemu_base::Signature::from_bytes(*a), pemu_base::Signature::from_bytes(*n)};
}

std::string SignedEntry::debug() const {
  return "SignedEntry { signature: " + signature.debug() + ", entry: " + entry.debug() + " }";
}

// Success means well formed, not valid: no signature, namespace or timestamp is examined until
// validate_entry.
base::codec::Result<SignedEntry> SignedEntry::decode(base::codec::Reader& r) {
  auto sig = EntrySignature::decode(r);
  if (!sig) return std::unexpected(sig.error());
  auto entry = Entry::decode(r);
  if (!entry) return std::unexpected(entry.error());
  return SignedEntry{*sig, std::move(*entry)};
}

std::string_view debug(ContentStatus s) {
  switch (s) {
    case ContentStatus::Complete: return "Complete";
    case ContentStatus::Incomplete: return "Incomplete";
    case ContentStatus::Missing: return "Missing";
  }
  return "?";
}

void encode(base::codec::Writer& w, ContentStatus s) { w.variant(static_cast<uint8_t>(s)); }

base::codec::Result<ContentStatus> decode_content_status(base::codec::Reader& r) {
  auto v = r.varint32();
  if (!v) return std::unexpected(v.error());
  // The bound is tested on the 32-bit value, before the cast to a one-byte enum; 256 would
  // otherwise narrow to 0 and read as Complete.
  if (*v > 2) return std::unexpected(base::codec::CodecError::BadVariant);
  return static_cast<ContentStatus>(*v);
}

std::string debug(const InsertOrigin& origin) {
  if (std::holds_alternative<LocalOrigin>(origin)) return "Local";
  const auto& s = std::get<SyncOrigin>(origin);
  return "Sync { from: " + base::to_hex(std::span(s.from).first<5>()) +
         ", remote_content_status: " + std::string(debug(s.remote_content_status)) + " }";
}

std::string_view message(ValidationFailure f) {
  switch (f) {
    case ValidationFailure::InvalidNamespace: return "Entry namespace does not match the current replica";
    case ValidationFailure::BadSignature: return "Entry signature is invalid";
    case ValidationFailure::TooFarInTheFuture: return "Entry timestamp is too far in the future.";
    case ValidationFailure::InvalidEmptyEntry:
      return "Entry has length 0 but not the empty hash, or the empty hash but not length 0";
  }
  return "invalid entry";
}

std::string_view debug(ValidationFailure f) {
  switch (f) {
    case ValidationFailure::InvalidNamespace: return "InvalidNamespace";
    case ValidationFailure::BadSignature: return "BadSignature";
    case ValidationFailure::TooFarInTheFuture: return "TooFarInTheFuture";
    case ValidationFailure::InvalidEmptyEntry: return "InvalidEmptyEntry";
  }
  return "?";
}

// InvalidEmptyEntry is not returned from here; Verdicts::valid in reconcile.cpp applies that rule
// beside this function. Time has only an upper bound, so an entry older than the stored one still
// passes.
std::expected<void, ValidationFailure> validate_entry(uint64_t now, PublicKeyStore& store,
                                                      const NamespaceId& expected_namespace,
                                                      const SignedEntry& entry, const InsertOrigin& origin) {
  if (entry.namespace_id() != expected_namespace) return std::unexpected(ValidationFailure::InvalidNamespace);
  // A local entry skips the key lookups and signature checks, so whoever passes LocalOrigin
  // vouches for its signatures.
  if (!std::holds_alternative<LocalOrigin>(origin)) {
    // The ids double as public keys. One that does not parse as a key is reported as BadSignature,
    // the same as a failed verification.
    auto ns = store.public_key(entry.namespace_id().as_bytes());
    if (!ns) return std::unexpected(ValidationFailure::BadSignature);
    auto author = store.public_key(entry.author().as_bytes());
    if (!author) return std::unexpected(ValidationFailure::BadSignature);
    if (!entry.signature.verify(entry.entry, NamespacePublicKey(*ns), AuthorPublicKey(*author)))
      return std::unexpected(ValidationFailure::BadSignature);
  }
  // Saturating: a clock near the end of u64 time does not wrap into refusing everything.
  const uint64_t limit = now > UINT64_MAX - kMaxTimestampFutureShiftUs ? UINT64_MAX : now + kMaxTimestampFutureShiftUs;
  // The limit itself passes: with now at 1,000,000 the limit is 601,000,000, and 601,000,001 is
  // the first timestamp refused.
  if (entry.timestamp() > limit) return std::unexpected(ValidationFailure::TooFarInTheFuture);
  return {};
}

}  // namespace pemu::docs
