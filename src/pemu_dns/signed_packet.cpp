// Signed packets: building, verifying, reading their TXT records.
#include "pemu_dns/signed_packet.hpp"

#include "base/endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "pemu_dns/message.hpp"

#include <atomic>

namespace pemu_dns {

// Builds, checks and reads a byte string that holds a key, a signature, a timestamp and a DNS
// message. Building encodes the texts, takes the next value of a timestamp counter shared by the
// whole process, then signs; parsing checks size, key, signature and message in that order. Both
// get the signed form from signable_bytes, so a change there alters what is signed and what
// verifies together. Fields sit at fixed offsets: key at 0, signature at 32, timestamp at 96,
// message at 104.
std::string_view describe(SignedPacketBuildErrorKind kind) {
  switch (kind) {
    case SignedPacketBuildErrorKind::PacketTooLarge: return "DNS packet too large";
    case SignedPacketBuildErrorKind::DnsError: return "DNS encoding error";
    case SignedPacketBuildErrorKind::SystemTimeBeforeEpoch: return "system time before UNIX epoch";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "signed packet build error";
}

SignedPacketBuildError SignedPacketBuildError::too_large(std::size_t len) {
  return SignedPacketBuildError(PacketTooLarge, "DNS packet too large: " + std::to_string(len) + " bytes (max " +
                                                    std::to_string(kMaxBuiltMessageLen) + ")");
}

std::string_view describe(SignedPacketVerifyErrorKind kind) {
  switch (kind) {
    case SignedPacketVerifyErrorKind::TooShort: return "Signed packet too short";
    case SignedPacketVerifyErrorKind::TooLarge: return "Signed packet too large";
    case SignedPacketVerifyErrorKind::SignatureError: return "Invalid signature";
    case SignedPacketVerifyErrorKind::DnsError: return "DNS decoding error";
    case SignedPacketVerifyErrorKind::InvalidKey: return "Invalid public key";
  }
  return "signed packet verify error";
}

// The last label decides, after one trailing dot is dropped. With origin "k", "a.b" ends in "b"
// and becomes "a.b.k", while "a.k." is already absolute and becomes "a.k". The origin must be a
// single label: one with a dot in it could not equal the last label and would be appended again.
std::string normalize_name(std::string_view origin, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last == origin) return std::string(name);
  if (last.empty() || last == "@") return std::string(origin);
  std::string out(name);
  out += '.';
  out += origin;
  return out;
}

std::vector<std::uint8_t> signable_bytes(std::uint64_t timestamp, std::span<const std::uint8_t> message) {
  // Timestamp 42 and a 12-byte message give "3:seqi42e1:v12:" followed by the raw message bytes.
  const std::string head = "3:seqi" + std::to_string(timestamp) + "e1:v" + std::to_string(message.size()) + ":";
  std::vector<std::uint8_t> out;
  out.reserve(head.size() + message.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

namespace {

// Shared by packets of all keys; only next_timestamp writes it.
std::atomic<std::uint64_t> g_last_timestamp{0};

const auto& logger() {
  static const auto log = base::log::logger("pemu_dns::signed_packet");
  return log;
}

// Microseconds since the epoch, or nothing for a clock before it.
std::optional<std::uint64_t> wall_micros(const WallClock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Checked while the value is still signed: a negative count cast to unsigned would become a huge
  // timestamp, and the counter would never come back down from it.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// With 100 as the last value, a clock at 50 gives 101 and a clock at 200 gives 200. A failed
// exchange reloads `last`, so two threads cannot be given the same value.
std::uint64_t next_timestamp(std::uint64_t now) {
  std::uint64_t last = g_last_timestamp.load();
  for (;;) {
    const std::uint64_t next = std::max(now, last + 1);
    if (g_last_timestamp.compare_exchange_weak(last, next)) return next;
  }
}

}  // namespace

std::uint64_t last_timestamp() { return g_last_timestamp.load(); }

std::expected<SignedPacket, SignedPacketBuildError> SignedPacket::from_txt_strings(const pemu_base::SecretKey& key,
                                                                                   std::string_view name,
                                                                                   std::span<const std::string> texts,
                                                                                   std::uint32_t ttl,
                                                                                   const WallClock& clock) {
  const pemu_base::PublicKey& pub = key.public_key();
  const Name owner = Name::from_text(normalize_name(pub.to_z32(), name));
  Message m;
  m.flags = 0x8000;
  m.answers.reserve(texts.size());
  // Each text becomes one character string, which DNS limits to 255 bytes; a longer text is not
  // split but makes encode fail.
  for (const auto& t : texts) m.answers.push_back(Record{owner, kTypeTxt, kClassIn, ttl, TxtData{{t}}});
  auto wire = encode(m);
  if (!wire) return std::unexpected(SignedPacketBuildError(SignedPacketBuildError::DnsError, wire.error()));
  // The size is checked before the timestamp is taken, so an oversized message uses up no value.
  // The limit of 1000 plus the 104-byte header is the 1104 that from_bytes accepts.
  if (wire->size() > kMaxBuiltMessageLen) return std::unexpected(SignedPacketBuildError::too_large(wire->size()));

  // A clock before the epoch is refused before the timestamp sequence moves.
  const auto now = wall_micros(clock);
  if (!now) {
    logger()->error("system time before UNIX epoch");
    return std::unexpected(SignedPacketBuildError::SystemTimeBeforeEpoch);
  }
  // No error return follows this line, so a value taken here ends up in a packet.
  const std::uint64_t ts = next_timestamp(*now);

  const auto sig = key.sign(signable_bytes(ts, *wire));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kPacketHeaderLen + wire->size());
  bytes.insert(bytes.end(), pub.as_bytes().begin(), pub.as_bytes().end());
  const auto sig_bytes = sig.to_bytes();
  bytes.insert(bytes.end(), sig_bytes.begin(), sig_bytes.end());
  // Key and signature fill 32 + 64 = 96 bytes; the timestamp goes into the 8 bytes added here.
  bytes.resize(bytes.size() + 8);
  base::endian::store_be<std::uint64_t>(bytes.data() + 96, ts);
  bytes.insert(bytes.end(), wire->begin(), wire->end());
  return SignedPacket(pub, std::move(bytes));
}

std::expected<SignedPacket, SignedPacketVerifyError> SignedPacket::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come first: the reads below use fixed offsets up to byte 104.
  if (bytes.size() < kPacketHeaderLen)
    return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::TooShort,
                                                   "Signed packet too short: " + std::to_string(bytes.size()) +
                                                       " bytes (min " + std::to_string(kPacketHeaderLen) + ")"));
  if (bytes.size() > kMaxPacketLen)
    return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::TooLarge,
                                                   "Signed packet too large: " + std::to_string(bytes.size()) +
                                                       " bytes (max " + std::to_string(kMaxPacketLen) + ")"));
  // A bad key is reported before the signature is looked at, whatever the signature holds.
  auto key = pemu_base::PublicKey::from_bytes(bytes.first<32>());
  if (!key) return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::InvalidKey, key.error()));
  const auto sig = pemu_base::Signature::try_from(bytes.subspan(32, 64));
  if (!sig) return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::SignatureError, sig.error()));
  const std::uint64_t ts = base::endian::load_be<std::uint64_t>(bytes.data() + 96);
  const auto message = bytes.subspan(kPacketHeaderLen);
  if (auto ok = key->verify(signable_bytes(ts, message), *sig); !ok)
    return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::SignatureError, ok.error()));
  // Only whether the message parses matters here; the decoded form is dropped, and txt_records
  // decodes again.
  if (auto m = decode(message); !m)
    return std::unexpected(SignedPacketVerifyError(SignedPacketVerifyError::DnsError, m.error()));
  return SignedPacket(*key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<SignedPacket, SignedPacketVerifyError> SignedPacket::from_relay_payload(
    const pemu_base::PublicKey& key, std::span<const std::uint8_t> payload) {
  // The payload lacks the key, so it is put in front and the whole goes through the full check.
  // Size errors count those 32 bytes: a 10-byte payload is reported as 42 bytes.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(32 + payload.size());
  bytes.insert(bytes.end(), key.as_bytes().begin(), key.as_bytes().end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return from_bytes(bytes);
}

// In bounds because the builder writes the 104-byte header and from_bytes refuses anything
// shorter.
std::uint64_t SignedPacket::timestamp() const { return base::endian::load_be<std::uint64_t>(bytes_.data() + 96); }

std::vector<std::string> SignedPacket::txt_records(std::string_view name) const {
  const std::string z32 = key_.to_z32();
  const std::string owner = normalize_name(z32, name);
  // The name with the key appended unconditionally. It equals `owner` for "_pemu", but differs for
  // "@", where `owner` is the bare key and this is "@." plus the key.
  std::string alt(name);
  alt += '.';
  alt += z32;
  std::vector<std::string> out;
  auto m = decode(message());
  if (!m) return out;
  for (const auto& r : m->answers) {
    const auto* txt = std::get_if<TxtData>(&r.data);
    if (r.type != kTypeTxt || !txt) continue;
    const std::string rname = r.name.text();
    if (rname != owner && rname != alt) continue;
    std::string text;
    for (const auto& s : txt->strings) text += s;
    // Checked after joining, since a multi-byte character may be split across two character
    // strings.
    if (!base::is_valid_utf8(text)) continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace pemu_dns
