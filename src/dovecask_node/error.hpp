// The node's error: 25 variants in a fixed order (the shell turns each into a sentence by its index), with the
// node's own texts; variants 0 to 5 pass a vault-cryptography error on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "dovecask_core/ids.hpp"

namespace dovecask::core {
struct VaultError;
struct RecordError;
struct IdentityError;
struct SealError;
struct RecoveryError;
struct PairingError;
}  // namespace dovecask::core

namespace dovecask::node {

// In index order; the numbers are part of the interface with the shell.
enum class NodeErrorKind : uint8_t {
  Vault = 0,
  Record = 1,
  Identity = 2,
  Seal = 3,
  Recovery = 4,
  Pairing = 5,
  NotMember = 6,
  Io = 7,
  Storage = 8,
  KeyFileProtected = 9,
  WrongBootPin = 10,
  AlreadyMember = 11,
  NotSetUp = 12,
  NotPrimary = 13,
  BadInvite = 14,
  CodeMismatch = 15,
  InviteExpired = 16,
  PairingCancelled = 17,
  PairingBusy = 18,
  PairingFailed = 19,
  Network = 20,
  NoVault = 21,
  NoSuchFolder = 22,
  NoSuchFile = 23,
  FileTimeout = 24,
};
inline constexpr size_t kNodeErrorVariants = 25;
std::string_view describe(NodeErrorKind kind);

// One node failure. Its text (to_string) is the table's: a wrapped vault-cryptography error (0 to 5) is carried
// as the cause of a transparent error, so its own text shows unchanged and `cause()->as<core::VaultError>()`
// (and so on) gives the typed value back; Io keeps the operating system's error code; the id variants keep the
// id.
struct NodeError : base::Error<NodeErrorKind> {
  using Error::Error;
  using enum NodeErrorKind;

  static NodeError vault(const core::VaultError& e);
  static NodeError record(const core::RecordError& e);
  static NodeError identity(const core::IdentityError& e);
  static NodeError seal(const core::SealError& e);
  static NodeError recovery(const core::RecoveryError& e);
  static NodeError pairing(const core::PairingError& e);
  static NodeError io(std::error_code ec);
  static NodeError storage(std::string_view text);
  static NodeError network(std::string_view text);
  static NodeError no_such_folder(const core::FolderId& id);
  static NodeError no_such_file(const core::FileId& id);
  static NodeError file_timeout(const core::FileId& id);

  size_t index() const { return static_cast<size_t>(kind()); }

  std::error_code io_error;          // Io only
  std::array<uint8_t, 16> id{};      // NoSuchFolder, NoSuchFile, FileTimeout only
};

// Any failure on the network side (connections, streams, the endpoint, joining a task, the documents service) as
// NodeError::Network with the cause's text.
template <class E>
NodeError net_err(const E& e) {
  if constexpr (requires { e.to_string(); }) return NodeError::network(e.to_string());
  else if constexpr (requires { e.message(); }) return NodeError::network(e.message());
  else return NodeError::network(e.what());
}

}  // namespace dovecask::node
