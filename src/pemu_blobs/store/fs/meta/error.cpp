// The metadata actor's error.
#include "pemu_blobs/store/fs/meta/error.hpp"

namespace pemu::blobs::store::fs::meta {

// Builds the metadata actor's error and wraps it for the layers above. A kind's fixed text becomes
// the message, while an engine error stays behind it as the cause. The wrapping goes one way,
// actor error into I/O error into client error, and keeps the inner error whole as the cause, so
// its text still reaches the caller.
std::string_view describe(ActorErrorKind kind) {
  switch (kind) {
    case ActorErrorKind::Table: return "table error";
    case ActorErrorKind::Database: return "database error";
    case ActorErrorKind::Transaction: return "transaction error";
    case ActorErrorKind::Commit: return "commit error";
    case ActorErrorKind::Storage: return "storage error";
    case ActorErrorKind::Inconsistent: return "inconsistent database state";
    case ActorErrorKind::Other: return "";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case; this line
  // serves a value outside the enumerators.
  return "";
}

std::string_view variant_name(ActorErrorKind kind) {
  switch (kind) {
    case ActorErrorKind::Table: return "Table";
    case ActorErrorKind::Database: return "Database";
    case ActorErrorKind::Transaction: return "Transaction";
    case ActorErrorKind::Commit: return "Commit";
    case ActorErrorKind::Storage: return "Storage";
    case ActorErrorKind::Inconsistent: return "Inconsistent";
    case ActorErrorKind::Other: return "Other";
  }
  return "";
}

ActorError::ActorError(ActorErrorKind kind, base::AnyError cause, std::source_location at)
    : ActorError(kind, std::string(describe(kind)), std::move(cause), at) {}

// The prefix here and the one alternate() measures must stay the same text, since alternate() cuts
// it off by length: 29 characters, the last of them a space.
ActorError ActorError::inconsistent(std::string msg, std::source_location at) {
  return ActorError(ActorErrorKind::Inconsistent, "inconsistent database state: " + msg, std::nullopt, at);
}

// The message stays empty and the text travels as the cause.
ActorError ActorError::other(std::string text, std::source_location at) {
  return ActorError(ActorErrorKind::Other, "", base::AnyError(std::move(text)), at);
}

std::string ActorError::alternate() const {
  std::string out(variant_name(kind_));
  out += " { ";
  if (kind_ == ActorErrorKind::Inconsistent)
    out += "msg: \"" + message_.substr(std::string_view("inconsistent database state: ").size()) + "\"";
  else
    out += "source: " + (cause_ ? cause_->to_string() : std::string());
  out += ", meta: " + std::string(meta_.file_name()) + ":" + std::to_string(meta_.line()) + " }";
  return out;
}

api::IoError to_io_error(const ActorError& e) { return api::IoError(api::IoKind::Other, "", base::AnyError(e)); }

api::Error to_api_error(const ActorError& e) { return api::Error(to_io_error(e)); }

api::Error api_error_from(base::AnyError engine_error) {
  return api::Error(api::IoError(api::IoKind::Other, "", std::move(engine_error)));
}

}  // namespace pemu::blobs::store::fs::meta
