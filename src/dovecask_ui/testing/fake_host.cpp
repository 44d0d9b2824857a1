/*
 * Stands in for the application's host with an in-memory secret store whose failures a test can
 * switch on. The host and each secrets object it opens share one locked state, so a change made
 * through the host also affects objects opened earlier. Tests seed and inspect the store directly,
 * while the code under test goes through open_node and then loads or saves.
 */
#include "dovecask_ui/testing/fake_host.hpp"

#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::testing {

struct FakeHost::State {
  mutable std::mutex mu;
  bool open = true;
  std::map<std::string, base::SecretVec, std::less<>> secrets;
  std::optional<node::NodeError> load_error, save_error;
  int saves = 0;
  std::function<void()> load_hook;
};

namespace {

class FakeSecrets : public ai::AppSecrets {
 public:
  explicit FakeSecrets(std::shared_ptr<FakeHost::State> s) : s_(std::move(s)) {}

  std::expected<std::optional<base::SecretVec>, node::NodeError> load_app_secret(std::string_view name) override {
    // Starts as a success holding no value, which is the answer for a name that is not stored.
    std::expected<std::optional<base::SecretVec>, node::NodeError> out;
    std::function<void()> hook;
    {
      std::lock_guard l(s_->mu);
      // The hook is copied under the lock but run after it is released, so it may call the host's
      // methods without deadlock. The result is already fixed by then: a secret the hook replaces
      // shows up only in the next load.
      hook = s_->load_hook;
      if (s_->load_error) {
        out = std::unexpected(*s_->load_error);
      } else if (const auto it = s_->secrets.find(name); it != s_->secrets.end()) {
        out = std::optional<base::SecretVec>(it->second);
      }
    }
    if (hook) hook();
    return out;
  }

  std::expected<void, node::NodeError> save_app_secret(std::string_view name,
                                                       std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(s_->mu);
    // A failing save leaves both the stored secrets and the count unchanged.
    if (s_->save_error) return std::unexpected(*s_->save_error);
    s_->secrets.insert_or_assign(std::string(name), base::SecretVec(bytes));
    ++s_->saves;
    return {};
  }

 private:
  std::shared_ptr<FakeHost::State> s_;
};

}  // namespace

FakeHost::FakeHost() : state_(std::make_shared<State>()) {}

std::expected<std::shared_ptr<ai::AppSecrets>, UiError> FakeHost::open_node() {
  std::lock_guard l(state_->mu);
  // Closing the host refuses new objects only; one already handed out keeps working.
  if (!state_->open) return std::unexpected(UiError(sentences::kLocked));
  return std::make_shared<FakeSecrets>(state_);
}

void FakeHost::set_open(bool open) {
  std::lock_guard l(state_->mu);
  state_->open = open;
}

void FakeHost::put(const std::string& name, std::string_view bytes) {
  std::lock_guard l(state_->mu);
  // Replaces an existing value, ignores a save error that has been set, and does not count as a
  // save.
  state_->secrets.insert_or_assign(
      name, base::SecretVec(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

std::optional<std::string> FakeHost::stored(const std::string& name) const {
  std::lock_guard l(state_->mu);
  const auto it = state_->secrets.find(name);
  if (it == state_->secrets.end()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(it->second.data()), it->second.size());
}

void FakeHost::fail_loads(std::optional<node::NodeError> error) {
  std::lock_guard l(state_->mu);
  // The error stays in force for each load until it is cleared with an empty optional.
  state_->load_error = std::move(error);
}

void FakeHost::fail_saves(std::optional<node::NodeError> error) {
  std::lock_guard l(state_->mu);
  state_->save_error = std::move(error);
}

void FakeHost::on_load(std::function<void()> hook) {
  std::lock_guard l(state_->mu);
  state_->load_hook = std::move(hook);
}

int FakeHost::saves() const {
  std::lock_guard l(state_->mu);
  return state_->saves;
}

}  // namespace dovecask::ui::testing
