// The strict JSON reader: a small recursive-descent reader of its own that builds the nlohmann document directly.
//
// Texts read here hold secrets (the settings record, the settings form with a typed key), so the reader keeps no
// token buffer of its own: each string is decoded straight into the string that becomes part of the document,
// reserved once at its final size so that it never grows (a growing buffer frees its old copy unwiped), and
// numbers are converted from the input text in place. What the reader built before a failure is wiped before it
// is released. (nlohmann's own lexer copies every token into two buffers of its own and frees them unwiped.)
//
// What it accepts is what nlohmann's parser accepts (RFC 8259, a leading UTF-8 byte order mark skipped, strings
// checked as UTF-8, surrogate escapes paired), minus the refusals listed in read.hpp, with one difference: a NUL
// byte outside a string is an error here like any other character that is not JSON, where nlohmann's parser
// takes it for the end of the input and ignores what follows.
#include "dovecask_ui/json/read.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <optional>

#include "base/secret.hpp"

namespace dovecask::ui::json {

std::string_view describe(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::Syntax: return "invalid JSON";
    case ReadErrorKind::DuplicateKey: return "duplicate key";
    case ReadErrorKind::IntegerRange: return "integer out of range";
    case ReadErrorKind::TooDeep: return "nested too deeply";
  }
  return "invalid JSON";
}

namespace {

using Json = nlohmann::json;

// Overwrites every string of a document, member names included, and empties it.
void wipe_all(Json& value) {
  if (value.is_string()) {
    base::secure_clear(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& child : value) wipe_all(child);
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    while (!members.empty()) {
      auto node = members.extract(members.begin());
      base::secure_clear(node.key());
      wipe_all(node.mapped());
    }
  }
  value = nullptr;
}

// A string that is wiped when it goes, unless it was handed on (moved from).
struct WipedString {
  std::string text;
  ~WipedString() { base::secure_clear(text); }
};

locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<Json, ReadError> run() {
    Json root;
    bool ok = skip_bom();
    if (ok) {
      skip_ws();
      ok = value(root, 0);
    }
    if (ok) {
      skip_ws();
      if (i_ != s_.size()) ok = fail(ReadError::Syntax);
    }
    if (ok) return root;
    wipe_all(root);
    ReadError e = error_ ? *error_ : ReadError(ReadError::Syntax);
    e.offset = error_offset_;
    return std::unexpected(std::move(e));
  }

 private:
  bool fail(ReadErrorKind kind) {
    if (!error_) {
      error_.emplace(kind);
      error_offset_ = i_;
    }
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // A leading byte order mark is skipped; a partial one is an error.
  bool skip_bom() {
    if (at_end() || peek() != 0xEF) return true;
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF) {
      i_ = 3;
      return true;
    }
    return fail(ReadError::Syntax);
  }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  bool value(Json& out, std::size_t depth) {
    if (at_end()) return fail(ReadError::Syntax);
    switch (s_[i_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        WipedString text;
        if (!string(text.text)) return false;
        out = std::move(text.text);
        return true;
      }
      case 't': return literal("true", out, Json(true));
      case 'f': return literal("false", out, Json(false));
      case 'n': return literal("null", out, Json(nullptr));
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Json& out, Json v) {
    if (s_.substr(i_, word.size()) != word) return fail(ReadError::Syntax);
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(ReadError::TooDeep);
    ++i_;  // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_ws();
    if (!at_end() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (at_end() || s_[i_] != '"') return fail(ReadError::Syntax);
      WipedString key;
      if (!string(key.text)) return false;
      if (members.find(key.text) != members.end()) return fail(ReadError::DuplicateKey);
      skip_ws();
      if (at_end() || s_[i_] != ':') return fail(ReadError::Syntax);
      ++i_;
      skip_ws();
      auto [it, inserted] = members.try_emplace(std::move(key.text));
      if (!value(it->second, depth + 1)) return false;
      switch (after_item('}')) {
        case Next::More: continue;
        case Next::End: return true;
        case Next::Bad: return fail(ReadError::Syntax);
      }
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(ReadError::TooDeep);
    ++i_;  // '['
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (!at_end() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // A growing array moves its elements (strings keep their buffers), it copies no text.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      switch (after_item(']')) {
        case Next::More: continue;
        case Next::End: return true;
        case Next::Bad: return fail(ReadError::Syntax);
      }
    }
  }

  // After a member or an item: a comma means another follows, `close` ends the container, anything else is
  // a syntax error.
  enum class Next { More, End, Bad };
  Next after_item(char close) {
    skip_ws();
    if (at_end()) return Next::Bad;
    if (s_[i_] == ',') {
      ++i_;
      skip_ws();
      return Next::More;
    }
    if (s_[i_] != close) return Next::Bad;
    ++i_;
    return Next::End;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int code_unit() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex(s_[i_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The bytes of one well-formed UTF-8 sequence of 2 to 4 bytes starting at the lead byte; 0 when it is not.
  std::size_t utf8_sequence() const {
    const unsigned char b0 = peek();
    auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
      if (i_ + k >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      return b >= lo && b <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // A string token (at its opening quote) decoded into `out`, which is reserved once at the token's raw length
  // (no decoded string is longer) so that it never reallocates. On failure `out` is wiped.
  bool string(std::string& out) {
    ++i_;  // '"'
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, s_.size()) - i_);
    auto failed = [&] {
      base::secure_clear(out);
      return fail(ReadError::Syntax);
    };
    for (;;) {
      if (at_end()) return failed();
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return failed();
      if (c == '\\') {
        ++i_;
        if (at_end()) return failed();
        const char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            const int u1 = code_unit();
            if (u1 < 0) return failed();
            std::uint32_t cp = static_cast<std::uint32_t>(u1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return failed();
              i_ += 2;
              const int u2 = code_unit();
              if (u2 < 0xDC00 || u2 > 0xDFFF) return failed();
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(u2) - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return failed();
            }
            put_utf8(out, cp);
            break;
          }
          default: return failed();
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const std::size_t n = utf8_sequence();
      if (n == 0) return failed();
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // A number as JSON writes it: an integer that fits 64 bits (unsigned when not negative), or a finite double.
  bool number(Json& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    auto digit = [&] { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit()) return fail(ReadError::Syntax);
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    bool integral = true;
    if (!at_end() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return fail(ReadError::Syntax);
      while (digit()) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return fail(ReadError::Syntax);
      while (digit()) ++i_;
    }
    const std::string lexeme(s_.substr(start, i_ - start));  // a number: no secret
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        const auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
        if (ec != std::errc() || p != lexeme.data() + lexeme.size()) return fail(ReadError::IntegerRange);
        out = v;
      } else {
        std::uint64_t v = 0;
        const auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
        if (ec != std::errc() || p != lexeme.data() + lexeme.size()) return fail(ReadError::IntegerRange);
        out = v;
      }
      return true;
    }
    // strtod in the "C" locale, whatever the program's locale: a value too small becomes 0 or a subnormal, one
    // too large (infinite) is refused.
    const double v = ::strtod_l(lexeme.c_str(), nullptr, c_locale());
    if (!std::isfinite(v)) return fail(ReadError::Syntax);
    out = v;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<ReadError> error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

std::expected<nlohmann::json, ReadError> read_strict(std::string_view text) { return Reader(text).run(); }

}  // namespace dovecask::ui::json
