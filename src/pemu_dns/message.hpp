// DNS messages in the standard wire format: header, questions and resource records with compressed names;
// A, AAAA and TXT data decoded, every other type kept as raw bytes. The decoder reads bytes from strangers.
#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pemu_dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxNameLen = 255;   // wire length, the root's zero byte included
inline constexpr std::size_t kMaxLabelLen = 63;
inline constexpr std::size_t kMaxPointers = 32;   // compression pointers followed within one name
inline constexpr std::size_t kMaxMessageLen = 65535;

enum class MessageErrorKind {
  Truncated,        // a count or length reaches past the end
  LabelTooLong,
  NameTooLong,
  BadPointer,       // a compression pointer that does not point backwards, or too many of them
  BadLabelType,     // the reserved label types 01 and 10
  BadRdata,         // A/AAAA data of the wrong size, TXT strings that overrun the record
  StringTooLong,    // a TXT character string over 255 bytes when encoding
  MessageTooLong,
  EmptyLabel,       // an empty label inside a name when encoding
};
std::string_view describe(MessageErrorKind kind);
struct MessageError : base::Error<MessageErrorKind> {
  using Error::Error;
  using enum MessageErrorKind;
};

// A domain name as its labels, the root last label left out; compared byte for byte.
struct Name {
  std::vector<std::string> labels;
  // Splits at "." (one final "." allowed); "" and "." are the root.
  static Name from_text(std::string_view text);
  // The labels joined by "." (no final dot); "" for the root.
  std::string text() const;
  friend bool operator==(const Name&, const Name&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

// Character strings of a TXT record, each at most 255 bytes.
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct RawData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
using Rdata = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>, TxtData, RawData>;

struct Record {
  Name name;
  std::uint16_t type = kTypeTxt;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  Rdata data;  // the A/AAAA/TXT alternative when type is 1/28/16 and class is IN, else RawData
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, rcode as in the header's second word
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  std::uint8_t rcode() const { return flags & 0x0f; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Wire bytes with names compressed against earlier names of the message (whole-suffix matches).
std::expected<std::vector<std::uint8_t>, MessageError> encode(const Message& m);
// Every count is checked against the bytes left before anything is sized by it.
std::expected<Message, MessageError> decode(std::span<const std::uint8_t> bytes);

}  // namespace pemu_dns
