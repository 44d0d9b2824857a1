// An endpoint's address record as "key=value" texts (relay, addr, user-data), its two containers (a signed packet,
// DNS TXT records under "_pemu.<z32 id>.<origin>") and the conversions to and from EndpointInfo.
#pragma once

#include "base/error.hpp"
#include "pemu_base/endpoint_data.hpp"
#include "pemu_dns/signed_packet.hpp"
#include "pemu_dns/txt_record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu_dns {

inline constexpr std::string_view kPemuTxtName = "_pemu";

// In the order they are written.
enum class PemuAttr { Relay, Addr, UserData };
std::string_view attr_key(PemuAttr attr);

enum class ParseErrorKind { UnexpectedFormat, AttrFromString, NumLabels, NotAnPemuRecord, DecodingError };
std::string_view describe(ParseErrorKind kind);
struct ParseError : base::Error<ParseErrorKind> {
  using Error::Error;
  using enum ParseErrorKind;
  static ParseError unexpected_format(std::string_view s);
  static ParseError attr_from_string(std::string_view key);
  static ParseError num_labels(std::size_t n);
  static ParseError not_an_pemu_record(std::string_view label);
  // UnexpectedFormat: the text; AttrFromString: the key; NotAnPemuRecord: the label.
  std::string field;
  std::size_t num_labels_value = 0;
};

// Transparent: shows its SignedPacketBuildError.
enum class EncodingErrorKind { FailedBuildingPacket };
std::string_view describe(EncodingErrorKind kind);
struct EncodingError : base::Error<EncodingErrorKind> {
  using Error::Error;
  using enum EncodingErrorKind;
};

class TxtAttrs {
 public:
  TxtAttrs(pemu_base::PublicKey id) : id_(id) {}  // NOLINT
  static TxtAttrs from_parts(pemu_base::PublicKey id, std::span<const std::pair<PemuAttr, std::string>> parts);
  static std::expected<TxtAttrs, ParseError> from_signed_packet(const SignedPacket& packet);
  // `name` is the queried name; each record's strings are decoded lossily and joined.
  static std::expected<TxtAttrs, ParseError> from_txt_lookup(std::string_view name,
                                                             std::span<const TxtRecordData> records);

  std::expected<SignedPacket, EncodingError> to_signed_packet(const pemu_base::SecretKey& key, std::uint32_t ttl,
                                                              const WallClock& clock = {}) const;
  // "relay=..", then "addr=..", then "user-data=..", each list in its order.
  std::vector<std::string> to_txt_strings() const;

  const pemu_base::PublicKey& endpoint_id() const { return id_; }
  const std::vector<std::string>& values(PemuAttr a) const { return attrs_[static_cast<std::size_t>(a)]; }
  void push(PemuAttr a, std::string value) { attrs_[static_cast<std::size_t>(a)].push_back(std::move(value)); }
  friend bool operator==(const TxtAttrs&, const TxtAttrs&) = default;

 private:
  pemu_base::PublicKey id_;
  std::array<std::vector<std::string>, 3> attrs_;
};

// "_pemu.<z32>[.anything]" gives the id.
std::expected<pemu_base::PublicKey, ParseError> endpoint_id_from_txt_name(std::string_view name);

// EndpointInfo record conversions.
TxtAttrs to_attrs(const pemu_base::EndpointInfo& info);
pemu_base::EndpointInfo endpoint_info_from_attrs(const TxtAttrs& attrs);
std::expected<SignedPacket, EncodingError> to_signed_packet(const pemu_base::EndpointInfo& info,
                                                            const pemu_base::SecretKey& key, std::uint32_t ttl);
std::expected<pemu_base::EndpointInfo, ParseError> endpoint_info_from_signed_packet(const SignedPacket& packet);
std::expected<pemu_base::EndpointInfo, ParseError> endpoint_info_from_txt_lookup(
    std::string_view name, std::span<const TxtRecordData> records);

}  // namespace pemu_dns
