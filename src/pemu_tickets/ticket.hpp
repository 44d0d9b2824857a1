// The scheme every ticket kind shares: a lower-case kind word followed by the unpadded base32 of the ticket's
// bytes, and the parse error of all kinds.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base32.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "pemu_base/meta.hpp"

namespace pemu::tickets {

enum class ParseErrorKind { Kind, Binary, Encoding, Verify };

// Kind: "wrong prefix, expected {expected}"; Verify: "verification failed: {message}"; Binary and Encoding are
// transparent and show their cause (the compact decoder's or the base32 decoder's error).
class ParseError {
 public:
  static ParseError wrong_kind(std::string expected, pemu_base::Meta meta = pemu_base::Meta::here());
  static ParseError binary(base::codec::CodecError source, pemu_base::Meta meta = pemu_base::Meta::here());
  static ParseError encoding(base::base32::Base32Error source, pemu_base::Meta meta = pemu_base::Meta::here());
  static ParseError verification_failed(std::string message, pemu_base::Meta meta = pemu_base::Meta::here());

  ParseErrorKind kind() const { return kind_; }
  // The expected kind word (Kind) or the fixed text (Verify).
  const std::string& detail() const { return detail_; }
  // Empty for the transparent cases.
  std::string message() const;
  const base::AnyError* cause() const { return cause_.get(); }
  std::string to_string() const { return base::join_chain(message(), cause()); }
  pemu_base::Meta meta;

 private:
  ParseError(ParseErrorKind kind, std::string detail, std::shared_ptr<const base::AnyError> cause,
             pemu_base::Meta meta)
      : meta(meta), kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}
  ParseErrorKind kind_;
  std::string detail_;
  std::shared_ptr<const base::AnyError> cause_;
};

// A ticket kind: a kind word, its bytes, and a decoder of them (bytes after the value are ignored).
template <class T>
concept Ticket = requires(const T& t, std::span<const uint8_t> bytes) {
  { T::kKind } -> std::convertible_to<std::string_view>;
  { t.encode_bytes() } -> std::same_as<std::vector<uint8_t>>;
  { T::decode_bytes(bytes) } -> std::same_as<std::expected<T, ParseError>>;
};

// The kind word followed by the lower-case unpadded base32 of the bytes.
std::string to_text(std::string_view kind, std::span<const uint8_t> bytes);
// Checks the kind word (exact, case-sensitive), upper-cases the rest and decodes it strictly.
std::expected<std::vector<uint8_t>, ParseError> bytes_from_text(std::string_view kind, std::string_view text);

// The byte buffers in between are wiped: a ticket may carry a secret.
template <Ticket T>
std::string serialize(const T& ticket) {
  std::vector<uint8_t> bytes = ticket.encode_bytes();
  std::string text = to_text(T::kKind, bytes);
  base::secure_zero(bytes);
  return text;
}

template <Ticket T>
std::expected<T, ParseError> deserialize(std::string_view text) {
  auto bytes = bytes_from_text(T::kKind, text);
  if (!bytes) return std::unexpected(bytes.error());
  auto ticket = T::decode_bytes(*bytes);
  base::secure_zero(*bytes);
  return ticket;
}

}  // namespace pemu::tickets
