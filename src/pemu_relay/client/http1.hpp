// HTTP/1.1 message heads, both directions: requests and responses written and parsed (status or request line and
// header fields, 16 KiB at most), and reading a head off a byte stream with the bytes after it kept.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pemu_relay/client/byte_stream.hpp"

namespace pemu::relay::client::http1 {

// The longest head (start line, header fields and the empty line) read or written.
inline constexpr std::size_t kMaxHeadLen = 16 * 1024;

enum class HttpErrorKind {
  HeadTooLarge,   // "HTTP head exceeds 16 KiB"
  Malformed,      // "malformed HTTP head" (caused by what was wrong)
  UnexpectedEnd,  // "connection closed before the end of the HTTP head"
  Io,             // "i/o error", caused by the stream's error
};
std::string_view describe(HttpErrorKind kind);
struct HttpError : base::Error<HttpErrorKind> {
  using Error::Error;
  using enum HttpErrorKind;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The fields in order as written or received; names compared without regard to ASCII case.
struct Headers {
  std::vector<Header> fields;
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value) { fields.push_back({std::move(name), std::move(value)}); }
  // Whether a field of that name holds `token` in its comma-separated list (ASCII case ignored).
  bool has_token(std::string_view name, std::string_view token) const;
};

struct RequestHead {
  std::string method;  // "GET", "CONNECT"
  std::string target;  // "/relay", "host:443"
  Headers headers;

  // "METHOD target HTTP/1.1\r\n", the fields, "\r\n". Fails with Malformed for a method, target, name or value
  // that cannot be written (control characters, line breaks, a non-token name).
  std::expected<std::string, HttpError> encode() const;
  // Method and target only: header values (credentials, tokens) never reach a log line.
  std::string log_form() const;
};

struct ResponseHead {
  int status = 0;      // 100 to 999
  std::string reason;  // may be empty
  Headers headers;

  std::expected<std::string, HttpError> encode() const;
  // Status and reason only.
  std::string log_form() const;
};

// A head parsed from the start of a buffer and how many bytes it took (the empty line included).
template <class Head>
struct Parsed {
  Head head;
  std::size_t consumed = 0;
};

// The head at the start of `buf`: nothing while the empty line has not arrived (and the buffer is shorter than
// kMaxHeadLen), HeadTooLarge when no head ends within kMaxHeadLen bytes, Malformed for anything else wrong. Lines
// end in CRLF (a bare LF is accepted); obsolete line folding, spaces before a field's colon and a version other
// than HTTP/1.0 or HTTP/1.1 are refused.
std::expected<std::optional<Parsed<ResponseHead>>, HttpError> parse_response_head(std::span<const std::uint8_t> buf);
std::expected<std::optional<Parsed<RequestHead>>, HttpError> parse_request_head(std::span<const std::uint8_t> buf);

// Reads from `stream` until a whole head has arrived. The bytes that arrived after the head are left in `rest`
// (cleared first) for the next reader.
asio::awaitable<std::expected<ResponseHead, HttpError>> read_response_head(ByteStream& stream,
                                                                           std::vector<std::uint8_t>& rest);
asio::awaitable<std::expected<RequestHead, HttpError>> read_request_head(ByteStream& stream,
                                                                         std::vector<std::uint8_t>& rest);

// A field name: a token of RFC 9110 (visible ASCII without delimiters), not empty.
bool valid_header_name(std::string_view name);
// A field value: visible ASCII, spaces, tabs and bytes 0x80 and above; no other control character (no CR, LF,
// NUL or DEL).
bool valid_header_value(std::string_view value);

}  // namespace pemu::relay::client::http1
