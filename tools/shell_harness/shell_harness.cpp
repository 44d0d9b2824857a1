// shell_harness --script <file.json> [--calls <file.jsonl>] [--automation] [--url <address>]
//
// Runs the window shell with a scripted application command handler. The script is one JSON object:
//   {"commands": {"<name>": {"answer": <any JSON>} | {"sentence": "<text>"}, ... optionally "delay_ms": <n>}}
// A command answers its "answer" as the value or its "sentence" as the failure, after "delay_ms" milliseconds on a
// thread of its own. A command may also name a list of such entries, answered in turn; the last one repeats. Every call received is written to the calls file as one JSON line {"cmd", "args"}.
// "dialog_answers": [[paths...] | null, ...] are queued for the file dialogs and the page's confirm; a command entry
// with "drop": [paths...] also drops those paths on the view (enter, over, drop) before it answers.
// --bench-assets adds files to the page's store for the benchmarks, "/one.txt" (one byte), "/blank.html" and
// "/dot.html" (a blank page drawing one character), and
// serves the pages without their content security policy (which allows no fetch of the page's own origin).
// --automation lets WebDriver attach (webkitgtk:browserOptions {binary: this program, args: [..., "--automation"]}).
// --assistant answers the assistant's six commands (ai_status, ai_settings, ai_save_settings, ai_detect_local,
// ai_ask, ai_forget) with the real ones, over an in-memory vault and one conversation; a scripted "lock" then
// forgets the conversation before it answers, as closing the vault does. The calls file shows API keys only by
// their length. In test builds --ai-root <file.der> adds a trust root for the assistant's TLS connections and
// --ai-cloud <https://host:port> stands in for both cloud providers.
// --log <file> appends the program's standard error (its log) to the file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant_mode.hpp"
#include "dovecask_ui/shell/context.hpp"
#include "dovecask_ui/shell/window/window.hpp"

namespace window = dovecask::ui::shell::window;
namespace shell = dovecask::ui::shell;

namespace {

// Brotli streams of "x" and of "<!doctype html><title>blank</title>".
constexpr unsigned char kOneByte[] = {0x0b, 0x00, 0x80, 0x78, 0x03};
constexpr unsigned char kBlankPage[] = {0x1b, 0x22, 0x00, 0xf8, 0xa5, 0x5e, 0x78, 0x7a, 0x90, 0x42, 0x28,
                                        0x11, 0x46, 0x37, 0x80, 0x81, 0x0a, 0xc4, 0x38, 0x8d, 0xad, 0x00};
// Brotli stream of "<!doctype html><title>blank</title><p>.</p>": a blank page that draws one character.
constexpr unsigned char kDotPage[] = {0x1b, 0x2a, 0x00, 0xb8, 0x8c, 0xd3, 0x25, 0xb2, 0xf5, 0x6a, 0x53, 0xf2,
                                      0xb8, 0xc0, 0xd5, 0x8b, 0x0f, 0x4c, 0xe4, 0xc0, 0xa1, 0x05, 0x16, 0xd0,
                                      0x09, 0xdf, 0x0d, 0x30, 0xa8, 0xe0, 0xe3, 0x69, 0x0c, 0x82, 0x79, 0x3f};

shell::FrontEndAssets bench_assets() {
  static const std::vector<shell::StoredFile> files = [] {
    std::vector<shell::StoredFile> all(shell::embedded::files, shell::embedded::files + shell::embedded::file_count);
    all.push_back({"/one.txt", kOneByte});
    all.push_back({"/blank.html", kBlankPage});
    all.push_back({"/dot.html", kDotPage});
    return all;
  }();
  static const std::vector<shell::HashSource> shared = shell::FrontEndAssets::embedded().page_hashes("/index.html");
  return shell::FrontEndAssets(files, shared, {});
}

}  // namespace
using nlohmann::json;

int main(int argc, char** argv) {
  std::string script_path, calls_path, url, log_path;
  bool automation = false, extra_assets = false, assistant = false;
  shell_harness::AssistantMode::Options ai_options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) script_path = argv[++i];
    else if (a == "--calls" && i + 1 < argc) calls_path = argv[++i];
    else if (a == "--url" && i + 1 < argc) url = argv[++i];
    else if (a == "--automation") automation = true;
    else if (a == "--bench-assets") extra_assets = true;
    else if (a == "--assistant") assistant = true;
    else if (a == "--log" && i + 1 < argc) log_path = argv[++i];
    else if (a == "--ai-root" && i + 1 < argc) ai_options.extra_root_der_path = argv[++i];
    else if (a == "--ai-cloud" && i + 1 < argc) ai_options.cloud_base = argv[++i];
  }
  if (!log_path.empty() && std::freopen(log_path.c_str(), "a", stderr) == nullptr) return 2;
  json script = json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    script = json::parse(in, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      std::cerr << "shell_harness: the script is not a JSON object\n";
      return 2;
    }
  }
  const json commands = script.value("commands", json::object());
  std::unique_ptr<shell_harness::AssistantMode> ai;
  if (assistant) {
    std::string error;
    ai = shell_harness::AssistantMode::start(ai_options, error);
    if (!ai) {
      std::cerr << "shell_harness: " << error << "\n";
      return 2;
    }
  }
  const json empty_entry = json::object();
  std::mutex mutex;
  std::ofstream calls;
  if (!calls_path.empty()) calls.open(calls_path, std::ios::app);
  std::vector<std::thread> workers;
  std::map<std::string, size_t> turns;  // per command, the entries of its list answered so far
  window::ShellHandle handle;

  window::ShellOptions options;
  options.start_url = url;
  options.commands.has = [&](std::string_view name) {
    return (ai && ai->has(name)) || commands.contains(std::string(name));
  };
  options.commands.call = [&](std::string name, std::string args, window::ReplyFn done) {
    if (ai && ai->has(name)) {
      {
        std::lock_guard lock(mutex);
        if (calls.is_open()) {
          calls << "{\"cmd\":" << json(name).dump() << ",\"args\":" << shell_harness::redact_keys(args) << "}\n";
          calls.flush();
        }
      }
      return ai->call(std::move(name), std::move(args), std::move(done));
    }
    if (ai && name == "lock") ai->lock();
    const json* chosen = &commands[name];
    {
      std::lock_guard lock(mutex);
      if (chosen->is_array() && !chosen->empty()) {
        const size_t turn = turns[name]++;
        chosen = &(*chosen)[std::min(turn, chosen->size() - 1)];
      }
      if (calls.is_open()) {
        calls << json{{"cmd", name}, {"args", json::parse(args, nullptr, false)}}.dump() << "\n";
        calls.flush();
      }
    }
    const json& entry = chosen->is_object() ? *chosen : empty_entry;
    if (entry.contains("drop") && handle.shell != nullptr)
      handle.simulate_drop(entry["drop"].get<std::vector<std::string>>());
    window::BridgeReply reply;
    if (entry.contains("sentence")) {
      reply = {false, json(entry["sentence"]).dump()};
    } else {
      reply = {true, entry.value("answer", json(nullptr)).dump()};
    }
    const int delay = entry.value("delay_ms", 0);
    if (delay <= 0) return done(reply);
    std::lock_guard lock(mutex);
    workers.emplace_back([reply, delay, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      done(reply);
    });
  };
  options.seams.automation = automation;
  options.on_ready = [&](window::ShellHandle h) {
    handle = h;
    for (const auto& answer : script.value("dialog_answers", json::array())) {
      if (answer.is_null()) handle.queue_dialog_answer(std::nullopt);
      else handle.queue_dialog_answer(answer.get<std::vector<std::string>>());
    }
  };
  auto context = shell::build_context(extra_assets ? bench_assets() : shell::FrontEndAssets::embedded());
  // The page's policy allows no fetch of its own origin; the benchmark's pages are served without one.
  if (extra_assets) context.config.security.policy = {};
  const int status = window::run(context, std::move(options));
  for (auto& t : workers) t.join();
  ai.reset();
  return status;
}

// Allocations that the toolkit's libraries keep until exit (the font cache, the script engine's own tables).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
