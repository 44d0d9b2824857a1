// The error of every front-end command: one sentence for the user, and the fixed translation of the node's,
// the recovery module's and the operating system's errors into such sentences.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace dovecask::core {
struct RecoveryError;
}
namespace dovecask::node {
struct NodeError;
}

namespace dovecask::ui {

// One owned sentence; nothing else (no code, no cause).
class UiError {
 public:
  explicit UiError(std::string_view sentence) : sentence_(sentence) {}

  const std::string& sentence() const { return sentence_; }
  // The command bridge's form: a JSON string holding the sentence.
  std::string to_json() const;

  friend bool operator==(const UiError&, const UiError&) = default;

 private:
  std::string sentence_;
};

// The translations. Where the cause is something the user cannot act on, each writes one warning at target
// "dovecask_ui::desktop::error": a short phrase and the field err with the cause's text.
UiError to_ui_error(node::NodeError error);
UiError to_ui_error(const core::RecoveryError& error);
UiError to_ui_error(std::error_code io_error);

}  // namespace dovecask::ui
