// HTTP/1.1 heads: writing, parsing and reading them off a stream.
#include "pemu_relay/client/http1.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pemu::relay::client::http1 {

namespace {

// Turns request and response heads into text and back, and reads them off a byte stream. Both
// parsers go through parse_head, which finds the empty line, splits the lines, gives the first one
// to a lambda for that kind of head and the others to parse_fields. A parse has three results: an
// error, nothing yet (more bytes are needed), or a head with the number of bytes it used.
// read_head repeats that parse as bytes arrive and hands back whatever followed the head. Encoding
// applies the same character checks as parsing, so both directions refuse the same malformed
// names, values and targets.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z', so one range test covers both cases. The
  // neighbours stay out: '@' becomes '`' and '[' becomes '{'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating zero, so a NUL byte would pass without the second
  // test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HttpError malformed(std::string what) { return HttpError(HttpErrorKind::Malformed, base::AnyError(std::move(what))); }

// A request target or reason phrase: no control characters (tab allowed in a reason).
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // The space is refused too, since the request line is split on spaces. Bytes from 0x80 up
    // pass, which needs the unsigned cast: as a signed char they would be negative.
    return c > 0x20 && c != 0x7F;
  });
}
bool valid_reason(std::string_view r) {
  return std::all_of(r.begin(), r.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Appends to a start line already in `out`, so the size limit covers the whole head, including the
// final empty line. On an error `out` holds a partial head, which both encode methods discard.
std::expected<void, HttpError> encode_headers(std::string& out, const Headers& h) {
  for (const auto& f : h.fields) {
    if (!valid_header_name(f.name)) return std::unexpected(malformed("invalid header name"));
    // A CR or LF in a value would end its line early and turn the remainder into another header.
    if (!valid_header_value(f.value)) return std::unexpected(malformed("invalid header value"));
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  if (out.size() > kMaxHeadLen) return std::unexpected(HttpError(HttpErrorKind::HeadTooLarge));
  return {};
}

// The end of the head in `buf` (the index after the empty line), or nothing.
std::optional<std::size_t> find_head_end(std::string_view buf) {
  // Looks for an LF followed by an empty line, with or without CR. For "A\r\n\r\n" the LF at index
  // 2 is followed by CR LF, so the result is 5, the length of the head.
  for (std::size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    // "\n\n" or "\n\r\n"
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

// Splits the head (without its final empty line) into lines; a CR must come right before an LF.
std::expected<std::vector<std::string_view>, HttpError> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    // Only one CR is taken off, so "x\r\r\n" still has one left and is refused by the next check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::unexpected(malformed("bare CR in the head"));
    lines.push_back(line);
    start = nl + 1;
  }
  // The head ends with a line break before the empty line; the last split piece is empty.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Repeated names are kept as separate fields in the order they came; nothing is merged or
// replaced.
std::expected<void, HttpError> parse_fields(std::span<const std::string_view> lines, Headers& out) {
  for (std::string_view line : lines) {
    if (line.empty()) return std::unexpected(malformed("empty line inside the head"));
    // A line starting with a blank would be a continuation of the previous value; it is refused
    // rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return std::unexpected(malformed("obsolete line folding"));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(malformed("header line without a colon"));
    std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Host : x" fails here: a space is not a token character. Only
    // the value loses its surrounding blanks.
    if (!valid_header_name(name)) return std::unexpected(malformed("invalid header name"));
    // Cut at the first colon, so a value such as "host:443" keeps its own.
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (!valid_header_value(value)) return std::unexpected(malformed("invalid header value"));
    out.add(std::string(name), std::string(value));
  }
  return {};
}

bool valid_version(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// `parse` takes the first line and fills the head's own fields; the headers are filled here. An
// empty optional means the head is incomplete, which is not an error.
template <class Head, class ParseFn>
std::expected<std::optional<Parsed<Head>>, HttpError> parse_head(std::span<const std::uint8_t> buf, ParseFn parse) {
  // The search stops at kMaxHeadLen even if the buffer is longer, so body bytes after a short head
  // do no harm, while a head whose end lies beyond the limit is not found.
  std::string_view text(reinterpret_cast<const char*>(buf.data()), std::min(buf.size(), kMaxHeadLen));
  auto end = find_head_end(text);
  if (!end) {
    // With the limit's worth of bytes and no end found, more input cannot help. A head of exactly
    // kMaxHeadLen bytes is still accepted, as its end was found above.
    if (buf.size() >= kMaxHeadLen) return std::unexpected(HttpError(HttpErrorKind::HeadTooLarge));
    return std::nullopt;
  }
  auto lines = split_lines(text.substr(0, *end));
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return std::unexpected(malformed("empty head"));
  Parsed<Head> p;
  if (auto r = parse((*lines)[0], p.head); !r) return std::unexpected(r.error());
  if (auto r = parse_fields(std::span(*lines).subspan(1), p.head.headers); !r) return std::unexpected(r.error());
  // `text` starts where `buf` does, so this index is also the offset of the first byte after the
  // head.
  p.consumed = *end;
  return p;
}

// Reads in chunks, so it can take more from the stream than the head. Those bytes are moved to
// `rest`, and the caller must use them before reading the stream again. On any error `rest` is
// left empty.
template <class Head, class ParseFn>
asio::awaitable<std::expected<Head, HttpError>> read_head(ByteStream& stream, std::vector<std::uint8_t>& rest,
                                                          ParseFn parse) {
  std::vector<std::uint8_t> buf;
  rest.clear();
  std::size_t scanned = 0;
  for (;;) {
    // A head ends with an empty line; look again only when new bytes could complete one.
    if (buf.size() > scanned) {
      auto r = parse(std::span<const std::uint8_t>(buf));
      if (!r) co_return std::unexpected(r.error());
      if (*r) {
        rest.assign(buf.begin() + static_cast<std::ptrdiff_t>((*r)->consumed), buf.end());
        co_return std::move((*r)->head);
      }
      // Each attempt parses the buffer from its start; this only records that the present bytes
      // have been tried.
      scanned = buf.size();
    }
    const std::size_t old = buf.size();
    // A buffer of kMaxHeadLen bytes or more has already ended in a head or an error, so `old` is
    // below the limit here and the read always has 4096 bytes of room.
    buf.resize(std::min(old + 4096, kMaxHeadLen + 4096));
    auto n = co_await stream.read_some(std::span(buf).subspan(old));
    if (!n) co_return std::unexpected(HttpError(HttpErrorKind::Io, base::AnyError(n.error())));
    // Shrinks the buffer to what was really read; otherwise the zero bytes added by the resize
    // would be parsed as input.
    buf.resize(old + *n);
    // A complete head would have returned before this read, so end of stream here means it was cut
    // short or never came.
    if (*n == 0) co_return std::unexpected(HttpError(HttpErrorKind::UnexpectedEnd));
  }
}

}  // namespace

std::string_view describe(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::HeadTooLarge: return "HTTP head exceeds 16 KiB";
    case HttpErrorKind::Malformed: return "malformed HTTP head";
    case HttpErrorKind::UnexpectedEnd: return "connection closed before the end of the HTTP head";
    case HttpErrorKind::Io: return "i/o error";
  }
  return "HTTP error";
}

// Gives the first field with that name, ignoring case. The view points into `fields`, so it must
// not outlive them or a change to them.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Searches every field of that name, not just the first, and treats each value as a
// comma-separated list. With "keep-alive, Upgrade" the token "upgrade" matches the second item;
// "up" does not, since whole items are compared.
bool Headers::has_token(std::string_view name, std::string_view token) const {
  for (const auto& f : fields) {
    if (!iequals(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = trim_ows(v.substr(0, comma));
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// An empty value is valid, as all_of over nothing is true; an empty name is not.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::expected<std::string, HttpError> RequestHead::encode() const {
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return std::unexpected(malformed("invalid method"));
  // An empty target is refused too: it would leave two spaces in a row, which parse_request_head
  // rejects.
  if (!valid_target(target)) return std::unexpected(malformed("invalid request target"));
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  if (auto r = encode_headers(out, headers); !r) return std::unexpected(r.error());
  return out;
}

// Leaves the headers out but gives the target whole, including any query string.
std::string RequestHead::log_form() const { return method + " " + target; }

std::expected<std::string, HttpError> ResponseHead::encode() const {
  // Keeps the code at exactly three digits without a leading zero, which is what
  // parse_response_head demands.
  if (status < 100 || status > 999) return std::unexpected(malformed("invalid status"));
  if (!valid_reason(reason)) return std::unexpected(malformed("invalid reason phrase"));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (auto r = encode_headers(out, headers); !r) return std::unexpected(r.error());
  return out;
}

std::string ResponseHead::log_form() const { return std::to_string(status) + " " + reason; }

// For "HTTP/1.1 101 Switching Protocols" the text after the first space gives status 1*100 + 0*10
// + 1 = 101 and the rest as the reason. Later spaces belong to the reason, so the line is not
// split any further.
std::expected<std::optional<Parsed<ResponseHead>>, HttpError> parse_response_head(std::span<const std::uint8_t> buf) {
  return parse_head<ResponseHead>(buf, [](std::string_view line, ResponseHead& h) -> std::expected<void, HttpError> {
    // "HTTP/1.1 101 Switching Protocols"; the reason may be empty (and its space left out).
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !valid_version(line.substr(0, sp)))
      return std::unexpected(malformed("invalid status line"));
    std::string_view rest = line.substr(sp + 1);
    if (rest.size() < 3) return std::unexpected(malformed("invalid status code"));
    std::string_view code = rest.substr(0, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0')
      return std::unexpected(malformed("invalid status code"));
    h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    rest.remove_prefix(3);
    if (!rest.empty()) {
      // A fourth digit is caught here: "2000 OK" reads as 200 and leaves "0 OK", which does not
      // start with a space.
      if (rest.front() != ' ') return std::unexpected(malformed("invalid status code"));
      rest.remove_prefix(1);
    }
    if (!valid_reason(rest)) return std::unexpected(malformed("invalid reason phrase"));
    h.reason = std::string(rest);
    return {};
  });
}

std::expected<std::optional<Parsed<RequestHead>>, HttpError> parse_request_head(std::span<const std::uint8_t> buf) {
  return parse_head<RequestHead>(buf, [](std::string_view line, RequestHead& h) -> std::expected<void, HttpError> {
    std::size_t sp1 = line.find(' ');
    // Passes npos on when there is no first space; npos + 1 would wrap to 0 and search the line
    // from its start.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. In "GET /relay HTTP/1.1" they are at 3 and 10, so the target
    // is the 10 - 3 - 1 = 6 characters from index 4.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return std::unexpected(malformed("invalid request line"));
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
      return std::unexpected(malformed("invalid method"));
    if (!valid_target(target)) return std::unexpected(malformed("invalid request target"));
    if (!valid_version(line.substr(sp2 + 1))) return std::unexpected(malformed("invalid HTTP version"));
    // The head is filled only after every part has passed its check.
    h.method = std::string(method);
    h.target = std::string(target);
    return {};
  });
}

asio::awaitable<std::expected<ResponseHead, HttpError>> read_response_head(ByteStream& stream,
                                                                           std::vector<std::uint8_t>& rest) {
  co_return co_await read_head<ResponseHead>(stream, rest, [](std::span<const std::uint8_t> b) { return parse_response_head(b); });
}

asio::awaitable<std::expected<RequestHead, HttpError>> read_request_head(ByteStream& stream,
                                                                         std::vector<std::uint8_t>& rest) {
  co_return co_await read_head<RequestHead>(stream, rest, [](std::span<const std::uint8_t> b) { return parse_request_head(b); });
}

}  // namespace pemu::relay::client::http1
