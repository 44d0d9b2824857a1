// The harness's assistant mode: the assistant's six real commands, with the vault's secrets faked in memory and one
// conversation, answered on a run time of the mode's own. The window's lock is still scripted; it forgets the
// conversation first, as closing the vault does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dovecask_ui/shell/window/window.hpp"

namespace shell_harness {

class AssistantMode {
 public:
  struct Options {
    std::string extra_root_der_path;  // a DER certificate the assistant's TLS connections also trust (test builds)
    std::string cloud_base;           // "https://host:port" standing in for both cloud providers (test builds)
  };
  // Nothing when the run time cannot start or a file cannot be read; `error` says why.
  static std::unique_ptr<AssistantMode> start(const Options& options, std::string& error);
  ~AssistantMode();

  bool has(std::string_view name) const;
  // Runs the command and answers through `done` from the mode's run time.
  void call(std::string name, std::string args, dovecask::ui::shell::window::ReplyFn done);
  // What closing the vault does to the assistant: the conversation is forgotten.
  void lock();

  struct Impl;

 private:
  explicit AssistantMode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The call's arguments as they go to the calls file: API keys replaced by "<key of N characters>" (an empty key,
// the removal of a saved one, stays empty).
std::string redact_keys(const std::string& args_json);

}  // namespace shell_harness
