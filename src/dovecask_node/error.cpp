// The node error's texts and constructors.
#include "dovecask_node/error.hpp"

#include <algorithm>

#include "dovecask_core/identity.hpp"
#include "dovecask_core/pairing.hpp"
#include "dovecask_core/records.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_core/sealing.hpp"
#include "dovecask_core/vault_error.hpp"

namespace dovecask::node {

// Supplies the fixed text of each error kind and builds the errors that carry more than a kind.
// Errors of the core library go through wrap, which keeps the typed value as the cause. Errors
// about one folder or file go through with_id, which stores the id twice, as hex in the text and
// as bytes in the field. I/O, storage and network errors join a fixed prefix to a detail known
// only at run time.
std::string_view describe(NodeErrorKind kind) {
  switch (kind) {
    // 0 to 5 are transparent: the wrapped error's own text.
    case NodeErrorKind::Vault:
    case NodeErrorKind::Record:
    case NodeErrorKind::Identity:
    case NodeErrorKind::Seal:
    case NodeErrorKind::Recovery:
    case NodeErrorKind::Pairing: return "";
    case NodeErrorKind::NotMember: return "this device is not a member of the account";
    case NodeErrorKind::Io: return "i/o error";
    case NodeErrorKind::Storage: return "state storage error";
    case NodeErrorKind::KeyFileProtected: return "the key file is protected: set DOVECASK_BOOT_PIN";
    case NodeErrorKind::WrongBootPin: return "wrong boot PIN";
    case NodeErrorKind::AlreadyMember: return "this device already belongs to a vault";
    case NodeErrorKind::NotSetUp: return "not set up yet: run `init` or `pair-join` first";
    case NodeErrorKind::NotPrimary: return "only the vault's first device can pair or revoke devices";
    case NodeErrorKind::BadInvite: return "invalid pairing invite: expected `<6 digits>-<ticket>`";
    case NodeErrorKind::CodeMismatch: return "the pairing code did not match";
    case NodeErrorKind::InviteExpired: return "the pairing invitation expired or was used up";
    case NodeErrorKind::PairingCancelled: return "the pairing invitation was cancelled";
    case NodeErrorKind::PairingBusy: return "another device is pairing right now; try again";
    case NodeErrorKind::PairingFailed: return "pairing failed";
    case NodeErrorKind::Network: return "network error";
    case NodeErrorKind::NoVault: return "no vault: create or join one first";
    case NodeErrorKind::NoSuchFolder: return "unknown folder";
    case NodeErrorKind::NoSuchFile: return "unknown file";
    case NodeErrorKind::FileTimeout: return "timed out waiting for file";
  }
  // Reached only by a value outside the enumeration, such as a cast integer. With no default in
  // the switch, a compiler can warn about a kind that has no text.
  return "node error";
}

namespace {

template <class E>
NodeError wrap(NodeErrorKind kind, const E& e) {
  // The text stays empty so that nothing is put in front of the cause's own words. E must be
  // complete here, while the header only forward-declares the core errors.
  return NodeError(kind, std::string(), base::AnyError(e));
}

// The span's fixed extent of 16 equals the size of the id field, so the copy fills it exactly.
// Bytes a0 to af after the prefix "unknown file " give "unknown file a0a1...af", with 32 hex
// digits.
NodeError with_id(NodeErrorKind kind, std::string_view prefix, std::span<const uint8_t, 16> bytes) {
  NodeError e(kind, std::string(prefix) + core::detail::id_to_hex(bytes));
  std::copy(bytes.begin(), bytes.end(), e.id.begin());
  return e;
}

}  // namespace

NodeError NodeError::vault(const core::VaultError& e) { return wrap(Vault, e); }
NodeError NodeError::record(const core::RecordError& e) { return wrap(Record, e); }
NodeError NodeError::identity(const core::IdentityError& e) { return wrap(Identity, e); }
NodeError NodeError::seal(const core::SealError& e) { return wrap(Seal, e); }
NodeError NodeError::recovery(const core::RecoveryError& e) { return wrap(Recovery, e); }
NodeError NodeError::pairing(const core::PairingError& e) { return wrap(Pairing, e); }

// The code is kept beside its message because the message is only wording; telling ENOENT from
// EACCES takes the value and its category.
NodeError NodeError::io(std::error_code ec) {
  NodeError e(Io, "i/o error: " + ec.message());
  e.io_error = ec;
  return e;
}

// The text is copied into the error, so the caller's buffer need only last for the call.
NodeError NodeError::storage(std::string_view text) { return NodeError(Storage, "state storage error: " + std::string(text)); }
NodeError NodeError::network(std::string_view text) { return NodeError(Network, "network error: " + std::string(text)); }

// Folder and file ids are different types but end as the same kind of raw bytes in the error, so
// the kind must be read before the id is used.
NodeError NodeError::no_such_folder(const core::FolderId& id) { return with_id(NoSuchFolder, "unknown folder ", id.bytes()); }
NodeError NodeError::no_such_file(const core::FileId& id) { return with_id(NoSuchFile, "unknown file ", id.bytes()); }
NodeError NodeError::file_timeout(const core::FileId& id) {
  return with_id(FileTimeout, "timed out waiting for file ", id.bytes());
}

}  // namespace dovecask::node
