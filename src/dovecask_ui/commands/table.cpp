/*
 * Runs a named command from raw JSON text and turns the outcome into a reply. Table::call finds
 * the decoder, parses the text strictly, passes the document to the decoder through Args and
 * awaits the body that the decoder built. The Args getters give back a typed value or an ArgError
 * naming the argument, so a bad argument ends the call before a body runs. The document's string
 * values are wiped between decoding and running, so a body must own copies of what it uses.
 */
#include "dovecask_ui/commands/table.hpp"

#include "base/secret.hpp"
#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/json/write.hpp"

#include <set>
#include <vector>

namespace dovecask::ui::commands {

namespace {

// The integer test comes before the general number test because is_number() is true for integers
// too: 5 gives "an integer", 1.5 gives "a number".
std::string_view type_name(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// The top-level argument holding the first key given twice (itself, or an object within its value); empty when
// there is none.
std::string duplicate_owner(std::string_view text) {
  // One open bracket. Only a level opened by a brace collects keys.
  struct Level {
    bool object = false;
    bool expecting_key = false;
    std::set<std::string> keys;
  };
  std::vector<Level> stack;
  std::string current;  // the top-level key whose value is being read
  // In {"extra":{"a":1,"a":2}} the key extra sets current at depth 1, the first a enters the inner
  // level's set and the second fails to insert there, so extra is returned. In [{"a":1,"a":2}] no
  // key sits at depth 1, so current is still empty at the duplicate.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      stack.push_back(Level{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      // After a comma the next string is a key in an object but an item in an array.
      if (!stack.empty()) stack.back().expecting_key = stack.back().object;
    } else if (c == '"') {
      std::string s;
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\') ++j;
        if (j < text.size()) s += text[j];
      }
      // Leaves i on the closing quote, so brackets and commas inside a string are not taken for
      // structure.
      i = j;
      if (stack.empty() || !stack.back().expecting_key) continue;
      stack.back().expecting_key = false;
      if (stack.size() == 1) current = s;
      if (!stack.back().keys.insert(s).second) return current;
    }
  }
  return {};
}

// Overwrites every string of a document (arguments may carry secrets, such as an API key being saved).
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    base::secure_clear(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_strings(child);
  }
}

}  // namespace

std::string ArgError::text() const {
  return "invalid argument `" + argument + "` of command `" + command + "`: " + problem;
}

ArgError Args::error(std::string_view argument, std::string problem) const {
  return ArgError{command_, std::string(argument), std::move(problem)};
}

// A key whose value is null counts as present, so the typed getters report it as a wrong type and
// not as missing.
std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> Args::present(std::string_view name) const {
  const auto it = object_.find(name);
  if (it == object_.end()) return std::unexpected(error(name, "missing required key `" + std::string(name) + "`"));
  return std::cref(*it);
}

std::expected<std::string, ArgError> Args::string(std::string_view name) const {
  auto v = present(name);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_string())
    return std::unexpected(error(name, "expected a string, found " + std::string(type_name(v->get()))));
  return v->get().get<std::string>();
}

std::expected<bool, ArgError> Args::boolean(std::string_view name) const {
  auto v = present(name);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_boolean())
    return std::unexpected(error(name, "expected a boolean, found " + std::string(type_name(v->get()))));
  return v->get().get<bool>();
}

std::expected<std::int64_t, ArgError> Args::integer(std::string_view name) const {
  auto v = present(name);
  if (!v) return std::unexpected(v.error());
  const auto& j = v->get();
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  return std::unexpected(error(name, "expected an integer, found " + std::string(type_name(j))));
}

// Looks the key up itself, since present() would turn an absent key into an error.
std::expected<std::optional<std::string>, ArgError> Args::optional_string(std::string_view name) const {
  const auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected(error(name, "expected a string or null, found " + std::string(type_name(*it))));
  return std::optional<std::string>(it->get<std::string>());
}

// The result refers into the document, which call() wipes once the decoder returns. Read nested
// values while decoding and keep copies, not the reference.
std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> Args::object(std::string_view name) const {
  auto v = present(name);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_object())
    return std::unexpected(error(name, "expected an object, found " + std::string(type_name(v->get()))));
  return v;
}

std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> Args::array(std::string_view name) const {
  auto v = present(name);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_array())
    return std::unexpected(error(name, "expected an array, found " + std::string(type_name(v->get()))));
  return v;
}

// Adding a name a second time replaces its earlier decoder.
void Table::add(std::string name, Decoder decode) { commands_.insert_or_assign(std::move(name), std::move(decode)); }

bool Table::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

// Both strings are taken by value: a coroutine keeps its parameters in its own frame, so they last
// while the body is suspended.
asio::awaitable<Reply> Table::call(std::string name, std::string args_json) const {
  // Runs on each way out, early replies included. Being a local, it is destroyed before the
  // parameter it refers to.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { base::secure_clear(text); }
  } wipe_args{args_json};
  const auto it = commands_.find(name);
  if (it == commands_.end()) co_return Reply{false, json::write_string("Command " + name + " not found")};

  // Empty text counts as no arguments, so a command that needs none can be called with "".
  auto parsed = json::read_strict(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
  if (!parsed) {
    std::string argument = "arguments";
    std::string problem(describe(parsed.error().kind()));
    // The error's kind does not tell which argument holds the duplicate, so the raw text is
    // scanned for it.
    if (parsed.error().kind() == json::ReadError::DuplicateKey) {
      const auto key = duplicate_owner(args_json);
      if (!key.empty()) argument = key;
    }
    co_return Reply{false, json::write_string(ArgError{name, argument, problem}.text())};
  }
  if (!parsed->is_object())
    co_return Reply{false, json::write_string(ArgError{name, "arguments", "expected an object"}.text())};

  // This Args is a temporary that ends with the statement, so a body must not hold a reference to
  // it.
  auto body = it->second(Args(name, *parsed));
  // The decoder has taken what it needs: the arguments' text and document go now, wiped.
  wipe_strings(*parsed);
  if (!body) co_return Reply{false, json::write_string(body.error().text())};
  // The function in body stays in this frame until the await ends. That matters for a lambda
  // coroutine, which reads its captures through the lambda object.
  auto running = (*body)();
  Outcome out = co_await std::move(running);
  if (!out) co_return Reply{false, out.error().to_json()};
  co_return Reply{true, json::write_ordered(*out)};
}

}  // namespace dovecask::ui::commands
