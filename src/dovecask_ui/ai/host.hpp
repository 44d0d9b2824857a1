// What the assistant needs of the shell: the running node's application secrets, reached through one narrow
// interface. The shell state implements it with the node; tests use the in-memory fake of dovecask_ui's testing
// library.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/secret.hpp"
#include "dovecask_node/error.hpp"
#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

// The open vault's application secrets (the node's meta entries "app/<name>"). Failures are node errors: a
// storage problem (Storage), a sealed value without a passphrase (KeyFileProtected), a passphrase that does not
// open the value (WrongBootPin).
class AppSecrets {
 public:
  virtual ~AppSecrets() = default;
  // Nothing when no such secret is stored; otherwise its plaintext.
  virtual std::expected<std::optional<base::SecretVec>, node::NodeError> load_app_secret(std::string_view name) = 0;
  // Replaces the secret; on failure the previous value stays.
  virtual std::expected<void, node::NodeError> save_app_secret(std::string_view name,
                                                               std::span<const std::uint8_t> bytes) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // A handle of the running node, or sentences::kLocked when no vault is open. Changes nothing.
  virtual std::expected<std::shared_ptr<AppSecrets>, UiError> open_node() = 0;
};

}  // namespace dovecask::ui::ai
