// Errors as values: the type-erased chain.
#include "base/error.hpp"

namespace base {

// Defined here because std::optional<AnyError> needs AnyError complete, which it is not yet inside
// its own class body.
struct AnyError::Plain final : AnyError::Node {
  Plain(std::string m, std::optional<AnyError> c) : msg(std::move(m)), inner(std::move(c)) {}
  std::string message() const override { return msg; }
  // The pointer leads into this node, so it lasts only while some AnyError still shares the node.
  const AnyError* cause() const override { return inner ? &*inner : nullptr; }
  std::string msg;
  std::optional<AnyError> inner;
};

AnyError::AnyError(std::string message) : node_(std::make_shared<Plain>(std::move(message), std::nullopt)) {}

AnyError::AnyError(std::string message, AnyError cause)
    : node_(std::make_shared<Plain>(std::move(message), std::move(cause))) {}

std::string AnyError::to_string() const { return join_chain(message(), cause()); }

std::string join_chain(std::string_view message, const AnyError* cause) {
  std::string out(message);
  for (const AnyError* c = cause; c; c = c->cause()) {
    std::string m = c->message();
    // Skipping empty messages avoids doubled separators: "a", "" and "b" join as "a: b".
    if (m.empty()) continue;
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace base
