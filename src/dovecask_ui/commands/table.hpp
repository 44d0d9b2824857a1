// The command layer of the front-end bridge: a table of named commands, each decoding its JSON arguments strictly
// before its body runs, and answering JSON or a UiError sentence.
//
// Argument rules: the arguments are one JSON object; a key given twice (at any depth), a missing argument, a
// value of the wrong JSON type or outside its enumeration is the shell's argument error, which names the argument
// and the command; keys no command reads are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dovecask_ui/error.hpp"

namespace dovecask::ui::commands {

// What the bridge hands back to the page: the result as JSON text, or the failure's text as a JSON string.
struct Reply {
  bool ok = false;
  std::string json;
};

// The shell's own argument error (not a UiError).
struct ArgError {
  std::string command;
  std::string argument;
  std::string problem;
  // "invalid argument `<argument>` of command `<command>`: <problem>"
  std::string text() const;
};

using Outcome = std::expected<nlohmann::ordered_json, UiError>;
using Body = std::function<asio::awaitable<Outcome>()>;

// One command's arguments, read by name.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  std::expected<std::string, ArgError> string(std::string_view name) const;
  std::expected<bool, ArgError> boolean(std::string_view name) const;
  std::expected<std::int64_t, ArgError> integer(std::string_view name) const;
  // Absent or null: nothing.
  std::expected<std::optional<std::string>, ArgError> optional_string(std::string_view name) const;
  // A JSON object, for decoders of nested values.
  std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> object(std::string_view name) const;
  // A JSON array, for decoders of lists.
  std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> array(std::string_view name) const;
  // A string that must be one of `choices`.
  template <class E>
  std::expected<E, ArgError> one_of(std::string_view name,
                                    std::span<const std::pair<std::string_view, E>> choices) const {
    auto text = string(name);
    if (!text) return std::unexpected(text.error());
    for (const auto& [word, value] : choices)
      if (word == *text) return value;
    return std::unexpected(error(name, "unknown variant `" + *text + "`"));
  }

  ArgError error(std::string_view argument, std::string problem) const;

 private:
  std::expected<std::reference_wrapper<const nlohmann::json>, ArgError> present(std::string_view name) const;
  std::string command_;
  const nlohmann::json& object_;
};

using Decoder = std::function<std::expected<Body, ArgError>(const Args&)>;

class Table {
 public:
  void add(std::string name, Decoder decode);
  bool has(std::string_view name) const;
  // Decodes and, when the arguments are good, runs the command. An unknown name answers
  // "Command <name> not found".
  asio::awaitable<Reply> call(std::string name, std::string args_json) const;

 private:
  std::map<std::string, Decoder, std::less<>> commands_;
};

}  // namespace dovecask::ui::commands
