// The translation of lower layers' errors into sentences.
#include "dovecask_ui/error.hpp"

#include <optional>

#include "base/log.hpp"
#include "dovecask_core/recovery.hpp"
#include "dovecask_node/error.hpp"
#include "dovecask_ui/json/write.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui {

namespace {

namespace s = sentences;

// Both members are views, so a row must be built from text that outlives it, such as string
// literals.
struct Row {
  std::string_view sentence;
  std::optional<std::string_view> log;  // the warning's phrase, or nothing to log
};

// The logger is looked up on the first warning and kept for later ones. A line reads like "storage
// problem err=" followed by the cause.
void warn(std::string_view phrase, std::string_view cause) {
  static const auto logger = base::log::logger("dovecask_ui::desktop::error");
  logger->warn("{} err={}", phrase, cause);
}

// Random, Identity and Seal share one general sentence and are logged. The other listed kinds have
// a sentence of their own and no log phrase.
Row recovery_row(core::RecoveryErrorKind kind) {
  using K = core::RecoveryErrorKind;
  // With no default label, compilers that check enum switches can point out a kind added later
  // without a row.
  switch (kind) {
    case K::Random:
    case K::Identity:
    case K::Seal: return {s::kRecoveryFailed, "recovery failed"};
    case K::NotACard: return {s::kNotACard, std::nullopt};
    case K::Checksum: return {s::kCardTypo, std::nullopt};
    case K::Damaged: return {s::kShareDamaged, std::nullopt};
    case K::SameShare: return {s::kSameShare, std::nullopt};
    case K::DifferentVaults: return {s::kDifferentVaults, std::nullopt};
    case K::Mismatch: return {s::kSharesMismatch, std::nullopt};
    case K::PinTooShort: return {s::kPinTooShort, std::nullopt};
    case K::WrongPin: return {s::kWrongRecoveryPin, std::nullopt};
  }
  return {s::kRecoveryFailed, "recovery failed"};
}

Row node_row(node::NodeErrorKind kind) {
  using K = node::NodeErrorKind;
  switch (kind) {
    case K::Vault:
    case K::Io:
    case K::Storage: return {s::kStorage, "storage problem"};
    case K::Record:
    case K::Identity:
    case K::Seal:
    case K::Pairing: return {s::kInternal, "internal error"};
    // to_ui_error handles this kind before it calls node_row, so the case only completes the
    // switch.
    case K::Recovery: break;  // by the wrapped recovery error's case, below
    case K::NotMember: return {s::kNotMember, std::nullopt};
    case K::KeyFileProtected: return {s::kLocked, std::nullopt};
    case K::WrongBootPin: return {s::kWrongPin, std::nullopt};
    case K::AlreadyMember: return {s::kAlreadySetUp, std::nullopt};
    case K::NotSetUp: return {s::kNotSetUp, std::nullopt};
    case K::NotPrimary: return {s::kNotPrimary, std::nullopt};
    case K::BadInvite: return {s::kBadInvite, std::nullopt};
    case K::CodeMismatch: return {s::kCodeMismatch, std::nullopt};
    case K::InviteExpired: return {s::kInviteExpired, std::nullopt};
    case K::PairingCancelled: return {s::kPairingCancelled, std::nullopt};
    case K::PairingBusy: return {s::kPairingBusy, std::nullopt};
    // Both give the same sentence, so the logged cause is what tells them apart.
    case K::PairingFailed:
    case K::Network: return {s::kUnreachable, "connection problem"};
    case K::NoVault: return {s::kNotOpen, std::nullopt};
    case K::NoSuchFolder: return {s::kNoFolder, std::nullopt};
    case K::NoSuchFile:
    case K::FileTimeout: return {s::kNoFile, std::nullopt};
  }
  return {s::kInternal, "internal error"};
}

// The returned error holds the sentence alone. The cause text goes no further than the log, and
// only when the row has a phrase.
UiError finish(const Row& row, std::string_view cause) {
  if (row.log) warn(*row.log, cause);
  return UiError(row.sentence);
}

}  // namespace

std::string UiError::to_json() const { return json::write_string(sentence_); }

UiError to_ui_error(node::NodeError error) {
  if (error.kind() == node::NodeErrorKind::Recovery) {
    // The pointer leads into error, which this function owns by value, so it stays valid until the
    // return. A missing cause and a cause of another type both end up as null below.
    const auto* cause = error.cause();
    // Passing the inner error on makes the log show its own text, not the wrapper's.
    if (const auto* recovery = cause ? cause->as<core::RecoveryError>() : nullptr) return to_ui_error(*recovery);
    // A recovery variant always wraps a recovery error; should one not, it is still a failure of recovery.
    return finish({s::kRecoveryFailed, "recovery failed"}, error.to_string());
  }
  return finish(node_row(error.kind()), error.to_string());
}

UiError to_ui_error(const core::RecoveryError& error) { return finish(recovery_row(error.kind()), error.to_string()); }

// Each code gets the same sentence and a warning; the system's message appears only there.
UiError to_ui_error(std::error_code io_error) { return finish({s::kFileProblem, "file problem"}, io_error.message()); }

}  // namespace dovecask::ui
