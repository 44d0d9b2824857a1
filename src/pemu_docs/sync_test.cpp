// Tests of signed entries: the signed bytes, the serialised form, tampering, and validation's rules and order.
#include "pemu_docs/sync.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace pemu::docs {
namespace {

// Fixed secrets make the ids and signed bytes the same on every run, so tests can compare against
// literal bytes. Callers vary only key and timestamp; len stays 5 and the hash is 0xaa followed by
// 31 zero bytes.
struct Fixture {
  NamespaceSecret ns = NamespaceSecret::from_bytes(std::array<uint8_t, 32>{1});
  Author author = Author::from_bytes(std::array<uint8_t, 32>{2});

  Entry entry(std::span<const uint8_t> key, uint64_t ts = 1'700'000'000'000'000) const {
    return Entry{RecordIdentifier::make(ns.id(), author.id(), key), Record{5, Hash(std::array<uint8_t, 32>{0xaa}), ts}};
  }
};

// The serialised form starts with the two 64-byte signatures, so the identifier's length prefix
// sits at offset 128. The tests below slice at that offset.
std::vector<uint8_t> encode(const SignedEntry& e) {
  base::codec::Writer w;
  e.encode(w);
  return w.take();
}

// 112 is 32 namespace + 32 author + 0 key + 8 len + 32 hash + 8 timestamp. The serialised form
// differs from these signed bytes: it prefixes the identifier with its length and writes len and
// timestamp as varints.
TEST(SignedEntry, EmptyKeyGives112SignedBytesAndIdentifierPrefix40) {
  Fixture f;
  const SignedEntry s = f.entry({}).sign(f.ns, f.author);
  const auto signed_bytes = s.entry.to_vec();
  // Fatal on purpose: the subspans and indexes below reach up to byte 112.
  ASSERT_EQ(signed_bytes.size(), 112u);
  // len and timestamp big-endian after the identifier and around the hash.
  EXPECT_EQ(base::to_hex(std::span(signed_bytes).subspan(64, 8)), "0000000000000005");
  EXPECT_EQ(signed_bytes[72], 0xaa);
  // 1'700'000'000'000'000, the fixture's default timestamp, in hexadecimal.
  EXPECT_EQ(base::to_hex(std::span(signed_bytes).subspan(104, 8)), "00060a24181e4000");
  const auto bytes = encode(s);
  EXPECT_EQ(bytes[128], 0x40);
  // Signatures, length prefix (0x40, the 64 identifier bytes), identifier, len 5 in one varint
  // byte, hash, then the timestamp: a 51-bit number at 7 bits per varint byte takes 8.
  EXPECT_EQ(bytes.size(), 128u + 1 + 64 + 1 + 32 + 8);
  base::codec::Reader r(bytes);
  auto back = SignedEntry::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Nothing may be left over, or an entry followed by other data in a stream would leave the
  // reader at the wrong place.
  EXPECT_TRUE(r.empty());
}

// An identifier must hold at least a namespace and an author, 64 bytes; the key is whatever
// follows. 63 is the boundary case, and 64 is covered by the empty key above.
TEST(SignedEntry, IdentifierShorterThan64BytesDoesNotDecode) {
  Fixture f;
  auto bytes = encode(f.entry({}).sign(f.ns, f.author));
  for (uint8_t n : {0, 1, 32, 63}) {
    base::codec::Writer w;
    // Skips the old length byte at 128 and writes a new prefix matching n, followed by a complete
    // record. The input is thus well formed except for the short identifier, and the error must be
    // InvalidValue rather than one for truncated data.
    w.raw(std::span(bytes).first(128)).bytes(std::span(bytes).subspan(129, n)).varint(5).raw(std::array<uint8_t, 32>{}).varint(7);
    const auto shortened = w.take();
    base::codec::Reader r(shortened);
    auto d = SignedEntry::decode(r);
    ASSERT_FALSE(d) << int(n);
    EXPECT_EQ(d.error().kind(), base::codec::CodecErrorKind::InvalidValue);
  }
}

TEST(SignedEntry, TamperingWithAnyFieldOrEitherSignatureFailsVerification) {
  Fixture f;
  const std::array<uint8_t, 3> key = {'k', 'e', 'y'};
  const SignedEntry good = f.entry(key).sign(f.ns, f.author);
  const auto ns_pk = f.ns.public_key();
  const auto author_pk = f.author.public_key();
  // Without this, every case below could pass merely because the untouched entry never verified.
  ASSERT_TRUE(good.signature.verify(good.entry, ns_pk, author_pk));

  struct Case {
    const char* name;
    std::function<void(SignedEntry&)> tamper;
    bool both_fail;  // a changed entry breaks both signatures; a changed signature only its own
  };
  const Case cases[] = {
      {"namespace byte", [&](SignedEntry& e) { e.entry.id = RecordIdentifier::make(NamespaceId(std::array<uint8_t, 32>{3}), f.author.id(), key); }, true},
      {"author byte", [&](SignedEntry& e) { e.entry.id = RecordIdentifier::make(f.ns.id(), AuthorId(std::array<uint8_t, 32>{3}), key); }, true},
      {"key byte", [&](SignedEntry& e) { e.entry.id = RecordIdentifier::make(f.ns.id(), f.author.id(), std::array<uint8_t, 3>{'k', 'e', 'z'}); }, true},
      {"key length", [&](SignedEntry& e) { e.entry.id = RecordIdentifier::make(f.ns.id(), f.author.id(), std::array<uint8_t, 2>{'k', 'e'}); }, true},
      {"len", [](SignedEntry& e) { e.entry.record.len += 1; }, true},
      {"hash", [](SignedEntry& e) { e.entry.record.hash = Hash(std::array<uint8_t, 32>{0xab}); }, true},
      {"timestamp", [](SignedEntry& e) { e.entry.record.timestamp += 1; }, true},
      {"namespace signature", [](SignedEntry& e) {
         auto b = e.signature.namespace_signature.to_bytes();
         // One flipped bit in the first half of this signature; the author case flips one in the
         // second half, so both halves are exercised.
         b[10] ^= 1;
         e.signature.namespace_signature = pemu_base::Signature::from_bytes(b);
       }, false},
      {"author signature", [](SignedEntry& e) {
         auto b = e.signature.author_signature.to_bytes();
         b[50] ^= 1;
         e.signature.author_signature = pemu_base::Signature::from_bytes(b);
       }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    SignedEntry e = good;
    c.tamper(e);
    EXPECT_FALSE(e.signature.verify(e.entry, ns_pk, author_pk)) << c.name;
    const auto bytes = e.entry.to_vec();
    // The keys stay the original ones even when an id was changed, so a failure here comes from
    // the altered signed bytes, not from looking up another key. Each signature is checked alone
    // because the joint verify above cannot tell which one broke.
    const bool ns_ok = ns_pk.verify(bytes, e.signature.namespace_signature).has_value();
    const bool author_ok = author_pk.verify(bytes, e.signature.author_signature).has_value();
    if (c.both_fail) {
      EXPECT_FALSE(ns_ok || author_ok) << c.name;
    } else {
      // Exactly one of the two still verifies: damage to one signature must leave the other
      // intact.
      EXPECT_NE(ns_ok, author_ok) << c.name;
    }
  }
}

// Pins which failure wins when several apply: the namespace is compared before both timestamp and
// signature. Signatures are checked for peers' entries only, while the namespace and timestamp
// rules hold for local ones too.
TEST(ValidateEntry, RulesAndTheirOrder) {
  Fixture f;
  UncachedKeys keys;
  const uint64_t now = 1'700'000'000'000'000;
  const InsertOrigin remote = SyncOrigin{{0x01, 0x23, 0x45, 0x67, 0x89}, ContentStatus::Complete};
  const InsertOrigin local = LocalOrigin{};
  const std::array<uint8_t, 1> key = {'a'};
  auto signed_at = [&](uint64_t ts) { return f.entry(key, ts).sign(f.ns, f.author); };
  SignedEntry bad_sig = signed_at(now);
  // Changed after signing, from 5 to 99, so neither signature covers the entry any more.
  bad_sig.entry.record.len = 99;
  const NamespaceId other(std::array<uint8_t, 32>{7});
  // An id whose bytes are no point: its entries can never verify.
  const auto not_point = *base::from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const NamespaceId bad_ns = NamespaceId::from_bytes(std::span<const uint8_t, 32>(not_point.data(), 32));
  SignedEntry no_point = signed_at(now);
  // The expected namespace in this case is bad_ns as well, so the namespace comparison passes and
  // the refusal has to come from the signature step.
  no_point.entry.id = RecordIdentifier::make(bad_ns, f.author.id(), key);
  SignedEntry empty_len_with_hash = signed_at(now);
  empty_len_with_hash.entry.record.len = 0;
  // Signed again after the change; otherwise the case would fail on its signature and say nothing
  // about len 0 with a non-empty hash.
  empty_len_with_hash = empty_len_with_hash.entry.sign(f.ns, f.author);

  struct Case {
    const char* name;
    SignedEntry entry;
    NamespaceId expected_ns;
    InsertOrigin origin;
    std::optional<ValidationFailure> result;
  };
  const Case cases[] = {
      {"valid from a peer", signed_at(now), f.ns.id(), remote, std::nullopt},
      {"exactly ten minutes ahead", signed_at(now + 600'000'000), f.ns.id(), remote, std::nullopt},
      {"one microsecond more", signed_at(now + 600'000'001), f.ns.id(), remote, ValidationFailure::TooFarInTheFuture},
      {"far in the past", signed_at(0), f.ns.id(), remote, std::nullopt},
      {"bad signature from a peer", bad_sig, f.ns.id(), remote, ValidationFailure::BadSignature},
      {"bad signature, local", bad_sig, f.ns.id(), local, std::nullopt},
      {"local, too far ahead", signed_at(now + 600'000'001), f.ns.id(), local, ValidationFailure::TooFarInTheFuture},
      {"other namespace first", bad_sig, other, remote, ValidationFailure::InvalidNamespace},
      {"other namespace, local", signed_at(now + 700'000'000), other, local, ValidationFailure::InvalidNamespace},
      {"namespace no point", no_point, bad_ns, remote, ValidationFailure::BadSignature},
      {"len 0 with a hash", empty_len_with_hash, f.ns.id(), remote, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_entry(now, keys, c.expected_ns, c.entry, c.origin);
    if (!c.result) {
      // The streamed part is evaluated only when the expectation fails, which is exactly when r
      // holds an error to read.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << debug(r.error());
    } else {
      // Fatal because the next line reads r.error(), which requires that r holds no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.result) << c.name;
    }
  }
  EXPECT_EQ(message(ValidationFailure::TooFarInTheFuture), "Entry timestamp is too far in the future.");
  EXPECT_EQ(debug(remote), "Sync { from: 0123456789, remote_content_status: Complete }");
  EXPECT_EQ(debug(local), "Local");
}

// The byte is the enumerator's value, so reordering ContentStatus would change the wire format.
TEST(ContentStatus, SerialisedAsItsIndexAndThreeRefused) {
  base::codec::Writer w;
  encode(w, ContentStatus::Missing);
  EXPECT_EQ(w.buf(), std::vector<uint8_t>{0x02});
  for (uint8_t b : {0, 1, 2}) {
    const std::array<uint8_t, 1> in = {b};
    base::codec::Reader r(in);
    EXPECT_EQ(static_cast<uint8_t>(*decode_content_status(r)), b);
  }
  const std::array<uint8_t, 1> three = {0x03};
  base::codec::Reader r(three);
  EXPECT_FALSE(decode_content_status(r));
}

// A time before 1970 must give an error instead of wrapping to a huge unsigned timestamp.
TEST(Timestamps, BeforeTheEpochIsTimeDriftNotACrash) {
  using namespace std::chrono;
  auto before = timestamp_of(system_clock::time_point(seconds(-1)));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "time drift");
  // 2 s and 3'999 ns are 2'000'003.999 µs; the fraction is cut off, not rounded.
  EXPECT_EQ(*timestamp_of(system_clock::time_point(seconds(2) + nanoseconds(3'999))), 2'000'003u);

  Fixture f;
  // new_empty reads the clock itself, so its timestamp can only be bracketed between two readings.
  // The bounds are inclusive because all three may fall in the same microsecond.
  const uint64_t lo = *system_time_now();
  auto e = Entry::new_empty(RecordIdentifier::make(f.ns.id(), f.author.id(), {}));
  const uint64_t hi = *system_time_now();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->record.len, 0u);
  EXPECT_EQ(e->record.hash, Hash::empty());
  EXPECT_GE(e->record.timestamp, lo);
  EXPECT_LE(e->record.timestamp, hi);
}

TEST(SignedEntry, DebugForms) {
  Fixture f;
  // A quote, which must come out escaped, and 0xff, which is never valid UTF-8 and must come out
  // as U+FFFD (ef bf bd).
  const std::array<uint8_t, 4> key = {'a', '"', 0xff, 'b'};
  const SignedEntry s = f.entry(key).sign(f.ns, f.author);
  const std::string d = s.signature.debug();
  EXPECT_EQ(d, "EntrySignature { namespace_signature: \"" + base::to_hex(s.signature.namespace_signature.to_bytes()) +
                   "\", author_signature: \"" + base::to_hex(s.signature.author_signature.to_bytes()) + "\" }");
  // The literal is split before b because a hex escape takes every hex digit that follows: \xbdb
  // would be read as one escape.
  EXPECT_NE(s.entry.id.debug().find("key: \"a\\\"\xef\xbf\xbd" "b\""), std::string::npos) << s.entry.id.debug();
  EXPECT_NE(s.debug().find("SignedEntry { signature: EntrySignature"), std::string::npos);
}

}  // namespace
}  // namespace pemu::docs
