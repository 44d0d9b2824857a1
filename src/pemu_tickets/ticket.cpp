// The shared ticket text form and parse error.
#include "pemu_tickets/ticket.hpp"

namespace pemu::tickets {

// Keeps just the expected word; message() puts the sentence around it. There is no cause.
ParseError ParseError::wrong_kind(std::string expected, pemu_base::Meta meta) {
  return ParseError(ParseErrorKind::Kind, std::move(expected), nullptr, meta);
}
// The decoder's error becomes the cause and the detail stays empty. Copies of the ParseError share
// that one immutable cause.
ParseError ParseError::binary(base::codec::CodecError source, pemu_base::Meta meta) {
  return ParseError(ParseErrorKind::Binary, "", std::make_shared<const base::AnyError>(std::move(source)), meta);
}
ParseError ParseError::encoding(base::base32::Base32Error source, pemu_base::Meta meta) {
  return ParseError(ParseErrorKind::Encoding, "", std::make_shared<const base::AnyError>(std::move(source)), meta);
}
// Takes the part after "verification failed: ", which message() adds.
ParseError ParseError::verification_failed(std::string message, pemu_base::Meta meta) {
  return ParseError(ParseErrorKind::Verify, std::move(message), nullptr, meta);
}

// The empty text for Binary and Encoding lets to_string() show the cause alone.
std::string ParseError::message() const {
  switch (kind_) {
    case ParseErrorKind::Kind: return "wrong prefix, expected " + detail_;
    case ParseErrorKind::Verify: return "verification failed: " + detail_;
    case ParseErrorKind::Binary:
    case ParseErrorKind::Encoding: return "";
  }
  return "";
}

std::string to_text(std::string_view kind, std::span<const uint8_t> bytes) {
  std::string out(kind);
  // The encoder's letters are upper-case; its digits pass through unchanged.
  for (char c : base::base32::encode(bytes, base::base32::Alphabet::Rfc4648))
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

// A text that is just the kind word yields empty bytes, not an error; refusing those is left to
// the ticket's decoder.
std::expected<std::vector<uint8_t>, ParseError> bytes_from_text(std::string_view kind, std::string_view text) {
  if (!text.starts_with(kind)) return std::unexpected(ParseError::wrong_kind(std::string(kind)));
  std::string rest(text.substr(kind.size()));
  // Other characters stay as they are, for the decoder to refuse. Its error positions count from
  // after the kind word.
  for (char& c : rest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = base::base32::decode(rest, base::base32::Alphabet::Rfc4648);
  if (!bytes) return std::unexpected(ParseError::encoding(bytes.error()));
  return std::move(*bytes);
}

}  // namespace pemu::tickets
