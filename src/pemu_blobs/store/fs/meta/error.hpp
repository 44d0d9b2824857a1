// The metadata actor's error and its conversions into the store's I/O and client errors.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pemu_blobs/api/error.hpp"

namespace pemu::blobs::store::fs::meta {

// Table, Database, Transaction, Commit and Storage carry the engine's error as their cause; Inconsistent carries
// a text; Other is transparent and shows the error it carries.
enum class ActorErrorKind : uint8_t { Table, Database, Transaction, Commit, Storage, Inconsistent, Other };
// "table error", "database error", "transaction error", "commit error", "storage error", "inconsistent database
// state", "" (Other).
std::string_view describe(ActorErrorKind kind);
// "Table", "Database", ...
std::string_view variant_name(ActorErrorKind kind);

class ActorError {
 public:
  ActorError(ActorErrorKind kind, base::AnyError cause, std::source_location at = std::source_location::current());
  // "inconsistent database state: " + msg.
  static ActorError inconsistent(std::string msg, std::source_location at = std::source_location::current());
  static ActorError other(std::string text, std::source_location at = std::source_location::current());

  ActorErrorKind kind() const { return kind_; }
  std::string_view message() const { return message_; }
  const base::AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }
  const std::source_location& meta() const { return meta_; }
  // The message with its chain of causes.
  std::string to_string() const { return base::join_chain(message(), cause()); }
  // The variant with its fields: "Inconsistent { msg: \"...\", meta: file:line }".
  std::string alternate() const;

 private:
  ActorError(ActorErrorKind kind, std::string message, std::optional<base::AnyError> cause, std::source_location at)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)), meta_(at) {}
  ActorErrorKind kind_;
  std::string message_;
  std::optional<base::AnyError> cause_;
  std::source_location meta_;
};

// The form the store's other parts pass on: an I/O error of kind other that shows the actor's error.
api::IoError to_io_error(const ActorError& e);
// The client error for replies to store requests: an I/O error of kind other carrying the error.
api::Error to_api_error(const ActorError& e);
// The same for an engine error of any kind (a storage error in the client's replies).
api::Error api_error_from(base::AnyError engine_error);

}  // namespace pemu::blobs::store::fs::meta
