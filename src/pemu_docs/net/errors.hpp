// The errors of a sync exchange: ConnectError for the side that dials, AcceptError for the side that accepts.
// They live apart from the endpoint's errors of the same names.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "pemu_base/key.hpp"
#include "pemu_docs/keys.hpp"
#include "pemu_docs/net/codec.hpp"

namespace pemu::docs::net {

using codec::AbortReason;

class ConnectError {
 public:
  enum class Kind { Connect, RemoteAbort, Sync, Close };
  static ConnectError connect(base::AnyError e) { return ConnectError(Kind::Connect, std::move(e), {}); }
  static ConnectError remote_abort(AbortReason r) { return ConnectError(Kind::RemoteAbort, std::nullopt, r); }
  static ConnectError sync(base::AnyError e) { return ConnectError(Kind::Sync, std::move(e), {}); }
  static ConnectError close(base::AnyError e) { return ConnectError(Kind::Close, std::move(e), {}); }

  Kind kind() const { return kind_; }
  AbortReason reason() const { return reason_; }
  std::string message() const;
  // The error of Connect, Sync and Close; RemoteAbort has none.
  const base::AnyError* cause() const { return error_ ? &*error_ : nullptr; }
  std::string debug() const;

 private:
  ConnectError(Kind k, std::optional<base::AnyError> e, AbortReason r) : kind_(k), error_(std::move(e)), reason_(r) {}
  Kind kind_;
  std::optional<base::AnyError> error_;
  AbortReason reason_;
};

class AcceptError {
 public:
  enum class Kind { Connect, Open, Abort, Sync, Close };
  static AcceptError connect(base::AnyError e);
  static AcceptError open(pemu_base::PublicKey peer, base::AnyError e);
  static AcceptError abort(pemu_base::PublicKey peer, NamespaceId ns, AbortReason r);
  static AcceptError sync(pemu_base::PublicKey peer, std::optional<NamespaceId> ns, base::AnyError e);
  static AcceptError close(pemu_base::PublicKey peer, std::optional<NamespaceId> ns, base::AnyError e);

  Kind kind() const { return kind_; }
  const std::optional<pemu_base::PublicKey>& peer() const { return peer_; }
  const std::optional<NamespaceId>& namespace_id() const { return namespace_; }
  AbortReason reason() const { return reason_; }
  std::string message() const;
  // The error of every variant but Abort.
  const base::AnyError* cause() const { return error_ ? &*error_ : nullptr; }
  std::string debug() const;

 private:
  AcceptError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<pemu_base::PublicKey> peer_;
  std::optional<NamespaceId> namespace_;
  AbortReason reason_ = AbortReason::NotFound;
  std::optional<base::AnyError> error_;
};

}  // namespace pemu::docs::net
