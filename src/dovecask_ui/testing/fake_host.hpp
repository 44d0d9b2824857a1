// An in-memory Host for tests: a vault that is open or locked, secrets kept by name, and each node error
// injectable on loads and saves.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "dovecask_ui/ai/host.hpp"

namespace dovecask::ui::testing {

class FakeHost : public ai::Host {
 public:
  FakeHost();

  std::expected<std::shared_ptr<ai::AppSecrets>, UiError> open_node() override;

  // A locked vault: open_node fails.
  void set_open(bool open);
  // Stores text as the secret `name` directly (a record written by an earlier version, a damaged one).
  void put(const std::string& name, std::string_view bytes);
  // What is stored under `name` (as text), or nothing.
  std::optional<std::string> stored(const std::string& name) const;
  // The next loads (saves) fail with this error until it is cleared.
  void fail_loads(std::optional<node::NodeError> error);
  void fail_saves(std::optional<node::NodeError> error);
  int saves() const;
  // Runs after each load has read its value and before it returns it (outside the fake's lock), on the
  // loading thread; empty: nothing.
  void on_load(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovecask::ui::testing
