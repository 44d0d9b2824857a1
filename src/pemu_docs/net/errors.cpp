// Messages and debug forms of the sync exchange errors.
#include "pemu_docs/net/errors.hpp"

namespace pemu::docs::net {

namespace {
// The error's text goes between the quotes as it is, with nothing escaped.
std::string debug_of(const base::AnyError& e) { return "\"" + e.to_string() + "\""; }
// A Sync error has no namespace until the first Init has been accepted and processed, so a stream
// that ends before it gives "Failed to sync None with ..." in message().
std::string optional_ns(const std::optional<NamespaceId>& ns) { return ns ? "Some(" + ns->debug() + ")" : "None"; }
}  // namespace

// Leaves the underlying error out; a caller gets that from cause() or debug().
std::string ConnectError::message() const {
  switch (kind_) {
    case Kind::Connect: return "Failed to establish connection";
    case Kind::RemoteAbort: return "Remote peer aborted sync: " + std::string(codec::debug(reason_));
    case Kind::Sync: return "Failed to sync";
    case Kind::Close: return "Failed to close connection1";
  }
  // Reached only if kind_ holds none of the enumerators. With no default case, compilers that
  // check switches over enums can report a Kind added without its text.
  return {};
}

std::string ConnectError::debug() const {
  switch (kind_) {
    // Dereferencing error_ relies on the factories: connect, sync and close each fill it, while
    // remote_abort leaves it empty, so that case must print reason_ alone.
    case Kind::Connect: return "Connect { error: " + debug_of(*error_) + " }";
    case Kind::RemoteAbort: return "RemoteAbort(" + std::string(codec::debug(reason_)) + ")";
    case Kind::Sync: return "Sync { error: " + debug_of(*error_) + " }";
    case Kind::Close: return "Close { error: " + debug_of(*error_) + " }";
  }
  return {};
}

// peer_ stays empty here, so the Connect cases below must not dereference it.
AcceptError AcceptError::connect(base::AnyError e) {
  AcceptError a(Kind::Connect);
  a.error_ = std::move(e);
  return a;
}
AcceptError AcceptError::open(pemu_base::PublicKey peer, base::AnyError e) {
  AcceptError a(Kind::Open);
  a.peer_ = peer;
  a.error_ = std::move(e);
  return a;
}
// With no error_ set, cause() is null. handle_connection then counts the exchange as neither
// stalled nor unframed and runs the closing steps in full.
AcceptError AcceptError::abort(pemu_base::PublicKey peer, NamespaceId ns, AbortReason r) {
  AcceptError a(Kind::Abort);
  a.peer_ = peer;
  a.namespace_ = ns;
  a.reason_ = r;
  return a;
}
// handle_connection searches the stored error for DeadlineError and SyncCodecError to choose how
// to close the stream, so it must not be flattened to text.
AcceptError AcceptError::sync(pemu_base::PublicKey peer, std::optional<NamespaceId> ns, base::AnyError e) {
  AcceptError a(Kind::Sync);
  a.peer_ = peer;
  a.namespace_ = ns;
  a.error_ = std::move(e);
  return a;
}
AcceptError AcceptError::close(pemu_base::PublicKey peer, std::optional<NamespaceId> ns, base::AnyError e) {
  AcceptError a(Kind::Close);
  a.peer_ = peer;
  a.namespace_ = ns;
  a.error_ = std::move(e);
  return a;
}

std::string AcceptError::message() const {
  switch (kind_) {
    case Kind::Connect: return "Failed to establish connection";
    case Kind::Open: return "Failed to open replica with " + peer_->debug();
    case Kind::Abort:
      // Only abort() leads here and it takes a plain NamespaceId, so namespace_ is dereferenced
      // directly; Sync and Close go through optional_ns.
      return "Aborted sync of " + namespace_->debug() + " with " + peer_->debug() + ": " +
             std::string(codec::debug(reason_));
    case Kind::Sync: return "Failed to sync " + optional_ns(namespace_) + " with " + peer_->debug();
    case Kind::Close: return "Failed to close " + optional_ns(namespace_) + " with " + peer_->debug();
  }
  return {};
}

std::string AcceptError::debug() const {
  switch (kind_) {
    case Kind::Connect: return "Connect { error: " + debug_of(*error_) + " }";
    case Kind::Open: return "Open { peer: " + peer_->debug() + ", error: " + debug_of(*error_) + " }";
    case Kind::Abort:
      return "Abort { peer: " + peer_->debug() + ", namespace: " + namespace_->debug() +
             ", reason: " + std::string(codec::debug(reason_)) + " }";
    case Kind::Sync:
      return "Sync { peer: " + peer_->debug() + ", namespace: " + optional_ns(namespace_) + ", error: " +
             debug_of(*error_) + " }";
    case Kind::Close:
      return "Close { peer: " + peer_->debug() + ", namespace: " + optional_ns(namespace_) + ", error: " +
             debug_of(*error_) + " }";
  }
  return {};
}

}  // namespace pemu::docs::net
