// TXT attributes of endpoint records.
#include "pemu_dns/txt_attrs.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pemu_dns {

// Converts endpoint records between EndpointInfo, the attribute lists of TxtAttrs, and `key=value`
// texts carried by a signed packet or by looked-up TXT records. Reading runs from the container
// through parse_text into TxtAttrs and then endpoint_info_from_attrs; writing runs through
// to_attrs and to_txt_strings into a packet. The two reading steps differ in strictness: a text
// without `=` or with an unknown key fails the whole parse, while a value that is no usable
// address is dropped when the EndpointInfo is built. Writer and parser both take the key spelling
// from attr_key, so they stay in step.
std::string_view attr_key(PemuAttr attr) {
  switch (attr) {
    case PemuAttr::Relay: return "relay";
    case PemuAttr::Addr: return "addr";
    case PemuAttr::UserData: return "user-data";
  }
  return "";
}

// The general text of a kind. attr_from_string passes no message of its own, so its errors show
// the text given here and the offending key is found only in `field`.
std::string_view describe(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::UnexpectedFormat: return "Expected format `key=value`";
    case ParseErrorKind::AttrFromString: return "Could not convert key to Attr";
    case ParseErrorKind::NumLabels: return "Expected 2 labels";
    case ParseErrorKind::NotAnPemuRecord: return "Record is not an `pemu` record";
    case ParseErrorKind::DecodingError: return "";  // transparent
  }
  return "parse error";
}

ParseError ParseError::unexpected_format(std::string_view s) {
  ParseError e(UnexpectedFormat, "Expected format `key=value`, received `" + std::string(s) + "`");
  e.field = s;
  return e;
}
ParseError ParseError::attr_from_string(std::string_view key) {
  ParseError e(AttrFromString);
  e.field = key;
  return e;
}
ParseError ParseError::num_labels(std::size_t n) {
  ParseError e(NumLabels, "Expected 2 labels, received " + std::to_string(n));
  e.num_labels_value = n;
  return e;
}
ParseError ParseError::not_an_pemu_record(std::string_view label) {
  ParseError e(NotAnPemuRecord, "Record is not an `pemu` record, expected `_pemu`, got `" + std::string(label) + "`");
  e.field = label;
  return e;
}

std::string_view describe(EncodingErrorKind) { return ""; }

// Values are stored unchecked, and repeats and their order within one attribute are kept.
TxtAttrs TxtAttrs::from_parts(pemu_base::PublicKey id, std::span<const std::pair<PemuAttr, std::string>> parts) {
  TxtAttrs a(id);
  for (const auto& [attr, value] : parts) a.push(attr, value);
  return a;
}

std::vector<std::string> TxtAttrs::to_txt_strings() const {
  std::vector<std::string> out;
  // A new attribute has to be added to this list, to the same list in parse_text, to attr_key and
  // to the size of `attrs_`, which is indexed by the enum value.
  for (PemuAttr a : {PemuAttr::Relay, PemuAttr::Addr, PemuAttr::UserData})
    for (const auto& v : values(a)) {
      std::string t(attr_key(a));
      t += '=';
      t += v;
      out.push_back(std::move(t));
    }
  return out;
}

namespace {

// "key=value": the value is everything after the first "=", so that a value may itself hold "=".
std::expected<void, ParseError> parse_text(TxtAttrs& attrs, std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected(ParseError::unexpected_format(text));
  const std::string_view key = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  // Keys match exactly and by case: `Relay=x` is refused, and so is `=x`, whose key is empty.
  for (PemuAttr a : {PemuAttr::Relay, PemuAttr::Addr, PemuAttr::UserData})
    if (key == attr_key(a)) {
      attrs.push(a, std::string(value));
      return {};
    }
  return std::unexpected(ParseError::attr_from_string(key));
}

}  // namespace

// The id is the packet's own public key, so no name has to be decoded. A packet without matching
// texts gives empty attributes, not an error.
std::expected<TxtAttrs, ParseError> TxtAttrs::from_signed_packet(const SignedPacket& packet) {
  TxtAttrs attrs(packet.public_key());
  for (const auto& text : packet.txt_records(kPemuTxtName))
    if (auto ok = parse_text(attrs, text); !ok) return std::unexpected(ok.error());
  return attrs;
}

std::expected<TxtAttrs, ParseError> TxtAttrs::from_txt_lookup(std::string_view name,
                                                              std::span<const TxtRecordData> records) {
  // The name is decoded before the records are looked at, so a bad name is reported even if a
  // record is malformed too.
  auto id = endpoint_id_from_txt_name(name);
  if (!id) return std::unexpected(id.error());
  TxtAttrs attrs(*id);
  for (const auto& r : records)
    if (auto ok = parse_text(attrs, r.text()); !ok) return std::unexpected(ok.error());
  return attrs;
}

std::expected<SignedPacket, EncodingError> TxtAttrs::to_signed_packet(const pemu_base::SecretKey& key,
                                                                      std::uint32_t ttl,
                                                                      const WallClock& clock) const {
  const auto texts = to_txt_strings();
  // The texts carry no id, so a reader of the packet gets the id from the packet's public key. To
  // read back the same endpoint_id(), `key` must be the secret key belonging to it.
  auto p = SignedPacket::from_txt_strings(key, kPemuTxtName, texts, ttl, clock);
  if (!p) return std::unexpected(EncodingError(EncodingError::FailedBuildingPacket, p.error()));
  return std::move(*p);
}

std::expected<pemu_base::PublicKey, ParseError> endpoint_id_from_txt_name(std::string_view name) {
  std::vector<std::string_view> pieces;
  // Empty labels are kept: "" gives one empty piece, and "_pemu.abc." gives "_pemu", "abc" and "".
  // After a trailing dot `at` equals name.size(), which find and substr both accept.
  for (std::size_t at = 0;;) {
    const auto dot = name.find('.', at);
    pieces.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Count, then label, then id: "_other" alone is reported as one label, not as a wrong one.
  // Pieces after the second are ignored, so any origin is accepted.
  if (pieces.size() < 2) return std::unexpected(ParseError::num_labels(pieces.size()));
  if (pieces[0] != kPemuTxtName) return std::unexpected(ParseError::not_an_pemu_record(pieces[0]));
  auto id = pemu_base::PublicKey::from_z32(pieces[1]);
  if (!id) return std::unexpected(ParseError(ParseError::DecodingError, id.error()));
  return *id;
}


// Socket and custom addresses share the Addr key, while relays go to a list of their own. The
// order between relays and other addresses is therefore lost: ip, relay, custom is read back as
// relay, ip, custom.
TxtAttrs to_attrs(const pemu_base::EndpointInfo& info) {
  TxtAttrs a(info.endpoint_id);
  for (const auto& addr : info.data.addrs()) {
    if (const auto* r = addr.relay()) a.push(PemuAttr::Relay, r->to_string());
    else if (const auto* ip = addr.ip()) a.push(PemuAttr::Addr, ip->to_string());
    else if (const auto* c = addr.custom()) a.push(PemuAttr::Addr, c->to_string());
  }
  if (const auto& u = info.data.user_data()) a.push(PemuAttr::UserData, u->as_str());
  return a;
}

// Cannot report a failure: values that do not parse are left out, so one odd address does not cost
// the caller the rest. Repeated values are handed on as they are, and EndpointData keeps one of
// them.
pemu_base::EndpointInfo endpoint_info_from_attrs(const TxtAttrs& attrs) {
  std::vector<pemu_base::TransportAddr> addrs;
  for (const auto& v : attrs.values(PemuAttr::Relay))
    if (auto url = pemu_base::RelayUrl::parse(v)) addrs.emplace_back(std::move(*url));
  for (const auto& v : attrs.values(PemuAttr::Addr)) {
    if (auto sa = pemu_base::SocketAddr::parse(v)) addrs.emplace_back(*sa);
    else if (auto c = pemu_base::CustomAddr::parse(v)) addrs.emplace_back(std::move(*c));
  }
  pemu_base::EndpointData data(std::move(addrs));
  // Only the first user-data value counts. If try_from refuses it, the info has no user data, even
  // when a later value would be valid.
  const auto& users = attrs.values(PemuAttr::UserData);
  if (!users.empty())
    if (auto u = pemu_base::UserData::try_from(users.front())) data.set_user_data(std::move(*u));
  return pemu_base::EndpointInfo{attrs.endpoint_id(), std::move(data)};
}

std::expected<SignedPacket, EncodingError> to_signed_packet(const pemu_base::EndpointInfo& info,
                                                            const pemu_base::SecretKey& key, std::uint32_t ttl) {
  return to_attrs(info).to_signed_packet(key, ttl);
}

std::expected<pemu_base::EndpointInfo, ParseError> endpoint_info_from_signed_packet(const SignedPacket& packet) {
  auto a = TxtAttrs::from_signed_packet(packet);
  if (!a) return std::unexpected(a.error());
  return endpoint_info_from_attrs(*a);
}

std::expected<pemu_base::EndpointInfo, ParseError> endpoint_info_from_txt_lookup(
    std::string_view name, std::span<const TxtRecordData> records) {
  auto a = TxtAttrs::from_txt_lookup(name, records);
  if (!a) return std::unexpected(a.error());
  return endpoint_info_from_attrs(*a);
}

}  // namespace pemu_dns
