// The strict JSON reader: nlohmann's SAX parser feeding a document builder that checks keys, integers and depth.
#include "dovecask_ui/json/read.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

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

class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& lexeme) {
    // The lexer hands over integers that fit neither 64-bit type as doubles; a lexeme without fraction or
    // exponent is such an integer.
    if (lexeme.find_first_of(".eE") == string_t::npos) return fail(ReadError::IntegerRange);
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(ReadError::Syntax); }

  bool start_object(size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    auto& obj = *stack_.back();
    auto [it, inserted] = obj.get_ref<Json::object_t&>().try_emplace(std::move(k));
    if (!inserted) return fail(ReadError::DuplicateKey);
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(size_t position, const std::string&, const Exception&) {
    if (!error_) {
      error_.emplace(ReadErrorKind::Syntax);
      error_offset_ = position;
    }
    return false;
  }

  // Syntax errors carry the parser's offset; the builder's own refusals carry 0.
  std::optional<ReadError>& error() { return error_; }
  size_t error_offset() const { return error_offset_; }
  Json& root() { return root_; }

 private:
  // Places a finished value where the document expects the next one; returns that place.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json::value_t type) {
    if (stack_.size() >= kMaxDepth) return fail(ReadError::TooDeep);
    stack_.push_back(place(Json(type)));
    return true;
  }
  bool fail(ReadErrorKind kind) {
    if (!error_) error_.emplace(kind);
    return false;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::optional<ReadError> error_;
  size_t error_offset_ = 0;
};

}  // namespace

std::expected<nlohmann::json, ReadError> read_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return std::move(builder.root());
  ReadError e = builder.error() ? *builder.error() : ReadError(ReadError::Syntax);
  e.offset = builder.error_offset();
  return std::unexpected(std::move(e));
}

}  // namespace dovecask::ui::json
