// Errors as values: per-component error kinds with fixed messages, chained to their causes.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// A type-erased error: what a component keeps as the cause of its own error. Cheap to copy.
class AnyError {
 public:
  // A plain error with a message and an optional cause.
  explicit AnyError(std::string message);
  AnyError(std::string message, AnyError cause);

  template <class E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string_view>;
      { e.cause() } -> std::same_as<const AnyError*>;
    }
  AnyError(E error) : node_(std::make_shared<Holder<E>>(std::move(error))) {}

  // This error's own message (without its causes).
  std::string message() const { return node_->message(); }
  const AnyError* cause() const { return node_->cause(); }

  // The whole chain on one line: "outer: inner: innermost". An error with an empty message is transparent
  // and shows its cause unchanged.
  std::string to_string() const;

  // The typed error, when this one was made from an E.
  template <class E>
  const E* as() const {
    auto* h = dynamic_cast<const Holder<E>*>(node_.get());
    return h ? &h->error : nullptr;
  }
  // The first error of type E along the chain, this one included.
  template <class E>
  const E* find() const {
    for (const AnyError* e = this; e; e = e->cause())
      if (auto* found = e->as<E>()) return found;
    return nullptr;
  }

 private:
  struct Node {
    virtual ~Node() = default;
    virtual std::string message() const = 0;
    virtual const AnyError* cause() const = 0;
  };
  template <class E>
  struct Holder final : Node {
    explicit Holder(E e) : error(std::move(e)) {}
    std::string message() const override { return std::string(error.message()); }
    const AnyError* cause() const override { return error.cause(); }
    E error;
  };
  struct Plain;
  std::shared_ptr<const Node> node_;
};

std::string join_chain(std::string_view message, const AnyError* cause);

// A component's error: one case of the enumeration Kind, whose fixed English message comes from
// `describe(Kind)` (found by argument-dependent lookup), optionally with a formatted text in place of the
// fixed one (for messages with parameters), optionally chained to a cause.
//
//   enum class KeyErrorKind { Random, Unwrap };
//   std::string_view describe(KeyErrorKind);
//   struct KeyError : base::Error<KeyErrorKind> { using Error::Error; using enum KeyErrorKind; };
template <class Kind>
  requires std::is_enum_v<Kind>
class Error {
 public:
  using kind_type = Kind;

  Error(Kind kind) : kind_(kind) {}  // NOLINT: a case converts to its error
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(Kind kind, AnyError cause) : kind_(kind), cause_(std::make_shared<AnyError>(std::move(cause))) {}
  Error(Kind kind, std::string text, AnyError cause)
      : kind_(kind), text_(std::move(text)), cause_(std::make_shared<AnyError>(std::move(cause))) {}

  Kind kind() const { return kind_; }
  std::string_view message() const { return text_ ? std::string_view(*text_) : describe(kind_); }
  const AnyError* cause() const { return cause_.get(); }
  std::string to_string() const { return join_chain(message(), cause()); }

  friend bool operator==(const Error& e, Kind k) { return e.kind_ == k; }

 private:
  Kind kind_;
  std::optional<std::string> text_;
  std::shared_ptr<const AnyError> cause_;
};

}  // namespace base
