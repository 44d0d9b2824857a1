/*
 * Runs the assistant's commands for the harness without a real vault. Starting builds a run time,
 * a fake host and one conversation, applies the optional test overrides, and registers the
 * commands in a table that shares the host and the conversation. A call becomes a coroutine on the
 * run time, which awaits the table's reply and hands it to the caller's callback. Locking clears
 * the shared conversation but leaves the commands usable. A separate helper masks API keys in
 * arguments before they are logged.
 */
#include "assistant_mode.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <vector>

#include "base/async/runtime.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/conversation.hpp"
#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/commands/table.hpp"
#include "dovecask_ui/testing/fake_host.hpp"

namespace shell_harness {

namespace window = dovecask::ui::shell::window;
namespace commands = dovecask::ui::commands;
namespace ai = dovecask::ui::ai;

struct AssistantMode::Impl {
  std::unique_ptr<base::async::Runtime> rt;
  std::shared_ptr<dovecask::ui::testing::FakeHost> host = std::make_shared<dovecask::ui::testing::FakeHost>();
  std::shared_ptr<ai::Conversation> history = std::make_shared<ai::Conversation>();
  commands::Table table;
};

namespace {

// The strings and the callback are taken by value so that they live in the coroutine's frame. The
// table is only referenced and must outlive the coroutine.
asio::awaitable<void> run_command(const commands::Table& table, std::string name, std::string args,
                                  window::ReplyFn done) {
  auto calling = table.call(std::move(name), std::move(args));
  const commands::Reply reply = co_await std::move(calling);
  done(window::BridgeReply{reply.ok, reply.json});
}

}  // namespace

std::unique_ptr<AssistantMode> AssistantMode::start(const Options& options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  auto rt = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "harness-ai", .worker_threads = 2, .blocking_threads = 2});
  if (!rt) {
    error = "the assistant's run time did not start";
    return nullptr;
  }
  impl->rt = std::move(*rt);
#ifdef DC_HARNESS_AI_SEAMS
  if (!options.extra_root_der_path.empty()) {
    std::ifstream in(options.extra_root_der_path, std::ios::binary);
    std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the buffer directly, so the flags still tell whether the file opened. An
    // unreadable file and an empty one both end in the error below.
    if (!in.good() && !in.eof()) der.clear();
    if (der.empty()) {
      error = "cannot read the trust root " + options.extra_root_der_path;
      return nullptr;
    }
    ai::test_seams::set_extra_root(std::move(der));
  }
  if (!options.cloud_base.empty()) ai::test_seams::set_cloud_bases(options.cloud_base, options.cloud_base);
#else
  if (!options.extra_root_der_path.empty() || !options.cloud_base.empty()) {
    error = "the cloud overrides need a build with -DDC_TEST_SEAMS=ON";
    return nullptr;
  }
#endif
  ai::add_commands(impl->table, impl->host, impl->history);
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<AssistantMode>(new AssistantMode(std::move(impl)));
}

AssistantMode::AssistantMode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssistantMode::~AssistantMode() {
  // The run time must go first, while the table its coroutines refer to still exists; member order
  // alone would destroy it last.
  impl_->rt.reset();
#ifdef DC_HARNESS_AI_SEAMS
  ai::test_seams::reset();
#endif
}

bool AssistantMode::has(std::string_view name) const { return impl_->table.has(name); }

void AssistantMode::call(std::string name, std::string args, window::ReplyFn done) {
  impl_->rt->spawn(run_command(impl_->table, std::move(name), std::move(args), std::move(done)));
}

void AssistantMode::lock() { impl_->history->forget(); }

std::string redact_keys(const std::string& args_json) {
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  // Text that does not parse is dropped whole, since it could not be searched for keys.
  if (args.is_discarded()) return "null";
  if (args.is_object() && args.contains("settings") && args["settings"].is_object()) {
    for (const char* name : {"openaiKey", "anthropicKey"}) {
      auto& settings = args["settings"];
      // Checking first also keeps operator[] from inserting a null entry for an absent key.
      if (!settings.contains(name) || !settings[name].is_string()) continue;
      // Counts bytes, and is taken before the value is overwritten: "abcde" becomes "<key of 5
      // characters>".
      const auto n = settings[name].get_ref<const std::string&>().size();
      if (n > 0) settings[name] = "<key of " + std::to_string(n) + " characters>";
    }
  }
  return args.dump();
}

}  // namespace shell_harness
