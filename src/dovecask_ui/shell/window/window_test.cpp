// The window shell in a real GTK window and web view under Xvfb, which the test starts itself (with a session bus).
// Each test runs the shell once, with a scripted command handler, and drives the page with scripts.
#include "dovecask_ui/shell/window/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.hpp"

namespace {

using dovecask::ui::shell::FrontEndAssets;
using namespace dovecask::ui::shell::window;
using nlohmann::json;

// Starts `argv` with `fd` (a pipe's write end) left open in the child; reads its first line from the pipe.
pid_t spawn_reading(std::vector<std::string> argv, std::string& line) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The descriptor number goes in before the fork, so with a write end of 5,
  // "--print-address={fd}" becomes "--print-address=5". One placeholder per argument is replaced.
  for (auto& a : argv)
    if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  const pid_t pid = fork();
  if (pid == 0) {
    // The child keeps just the write end. pipe() sets no close-on-exec flag, so that end stays
    // open across execvp under the same number.
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    // Standard output and error are discarded; what the parent wants to read comes through the
    // pipe alone.
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp needs the argument array to end in a null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails. _exit skips the exit handlers and buffered output copied from the
    // parent, and closing the pipe gives the parent an empty line.
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file when the
  // child dies without writing a line.
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  return pid;
}

// Sets up one display and one session bus for the whole test program. If either cannot start,
// `available` stays false and the tests that need a window skip with `skip_reason` instead of
// failing.
class DisplayEnvironment : public ::testing::Environment {
 public:
  static inline bool available = false;
  static inline std::string skip_reason;
  static inline std::string home;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/dc-window-test-XXXXXX";
    home = mkdtemp(tmpl);
    for (const char* sub : {"data", "cache", "config", "runtime"}) std::filesystem::create_directory(home + "/" + sub);
    // The XDG rules want the runtime folder to be accessible to its owner alone.
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    // Forces X11, so a Wayland session on the developer's machine is not used in place of Xvfb.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    // Xvfb has no GPU: no compositing, no DMA-BUF renderer.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // The web process sandbox needs user namespaces, which a root test container does not give.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

    std::string display;
    // With -displayfd the server picks a free display number and writes it once it is ready, so
    // reading the line also waits for startup. The screen leaves room for the 1200 x 800 window at
    // scale 2, which is 2400 x 1600.
    xvfb_ = spawn_reading({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "2600x1800x24", "-nolisten", "tcp",
                           "-noreset"},
                          display);
    // The process id is positive even if the program is not installed, because the fork itself
    // succeeded; the empty line is what reveals that.
    if (xvfb_ <= 0 || display.empty()) {
      skip_reason = "Xvfb could not be started (install xvfb)";
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    std::string bus;
    // --nofork keeps the daemon under the process id returned here, which TearDown needs to stop
    // it.
    dbus_ = spawn_reading({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, bus);
    if (dbus_ <= 0 || bus.empty()) {
      skip_reason = "dbus-daemon could not be started (install dbus-daemon)";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // This initialises GTK in the test process, so it has to come after every variable set above.
    available = display_available();
    if (!available) skip_reason = "GTK could not open the display";
  }

  void TearDown() override {
    for (pid_t pid : {dbus_, xvfb_}) {
      // An id of -1 means the process was never started. The check matters: kill with -1 would
      // signal every process the user is permitted to signal.
      if (pid > 0) {
        kill(pid, SIGTERM);
        // Collects the ended child, so that none is left as a zombie and the X server is stopped
        // only after the bus has gone.
        waitpid(pid, nullptr, 0);
      }
    }
    // The error-code overload keeps a failed deletion from throwing during teardown.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

 private:
  pid_t xvfb_ = -1, dbus_ = -1;
};

// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A macro and not a function, since GTEST_SKIP returns from the function it stands in and so must
// expand inside the test body.
#define REQUIRE_DISPLAY()                                                   \
  do {                                                                      \
    if (!DisplayEnvironment::available)                                     \
      GTEST_SKIP() << "no display for the window shell: " << DisplayEnvironment::skip_reason; \
  } while (0)

// The scripted application commands: answers by name, on a thread of their own like the run time's tasks.
struct Scripted {
  // Fill this before the shell runs: it is read without the lock. The transparent comparison
  // allows lookups by string_view.
  std::map<std::string, BridgeReply, std::less<>> answers;
  // Guards `calls` only, not `answers` or `workers`.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
  std::vector<std::thread> workers;

  AppCommands commands() {
    return {[this](std::string_view name) { return answers.contains(name); },
            [this](std::string name, std::string args, ReplyFn done) {
              {
                std::lock_guard lock(mutex);
                calls.emplace_back(name, args);
              }
              // The lookup is not checked, so `call` may be used only for names that `has`
              // accepts. The reply is copied for the worker thread, which then needs nothing from
              // this object.
              BridgeReply answer = answers.find(name)->second;
              // Answering from another thread exercises the shell's hand-over of replies to its
              // main loop.
              workers.emplace_back([answer, done = std::move(done)] { done(answer); });
            }};
  }
  ~Scripted() {
    // Destroying a thread that is still joinable ends the program, so each worker is joined first.
    // Tests declare this object before calling run_shell, so it outlives the shell.
    for (auto& t : workers) t.join();
  }
};

// Runs the shell; `body` runs on the main loop once the page has loaded, then the shell quits.
int run_shell(ShellOptions options, std::function<void(ShellHandle)> body) {
  auto context = dovecask::ui::shell::build_context(FrontEndAssets::embedded());
  ShellHandle handle;
  // The handle arrives before the page loads, so it is filled in by the time the step below uses
  // it.
  options.on_ready = [&](ShellHandle h) { handle = h; };
  // g_idle_add passes its callback a single pointer, so the body and the handle travel together.
  // Both live in this frame, which lasts until run() returns.
  struct Step {
    std::function<void(ShellHandle)>* body;
    ShellHandle* handle;
  };
  Step step{&body, &handle};
  options.seams.on_loaded = [&] {
    // Deferring to an idle callback lets on_loaded return before the body starts. That matters
    // because the body spins the main loop itself while waiting for scripts.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Step*>(data);
          (*s->body)(*s->handle);
          // Called only after the body has returned, so the handle is valid throughout the body;
          // run() then ends.
          s->handle->quit();
          // Removes the idle source, so one scheduling runs the body once.
          return G_SOURCE_REMOVE;
        },
        &step);
  };
  return run(context, std::move(options));
}

// Spins the main loop until `done` holds.
void spin_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Runs an async function body in the page and answers its value.
json eval(ShellHandle h, const std::string& body) {
  // Empty until the callback has run, which tells "no answer yet" from an answer of empty text.
  std::optional<std::string> out;
  // Capturing the local by reference works because spin_until holds this frame until the answer
  // has been stored. A script that throws comes back as an object with "error", so a following
  // get<std::string>() would throw.
  h.evaluate(body, [&](std::string text) { out = std::move(text); });
  spin_until([&] { return out.has_value(); });
  return json::parse(*out);
}

// A page-side call of the bridge as the page's client makes it: {"ok": value} or {"err": text}.
json call(ShellHandle h, std::string_view cmd, const json& args = json::object()) {
  // dump() quotes the command as a script string and writes the arguments as an object literal, so
  // quotes inside them cannot break the script. The bridge replies with JSON text, which the page
  // parses before returning it.
  const std::string script = "const text = await window.webkit.messageHandlers.dovecask.postMessage({cmd: " +
                             json(std::string(cmd)).dump() + ", args: " + args.dump() + "}); return JSON.parse(text);";
  return eval(h, script);
}

// A loopback listener that counts the connections it sees (non-blocking accept).
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0, so the system picks a free one; getsockname below reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The system completes connections into this backlog by itself, so an attempt is still counted
    // if accepted() is called later.
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int accepted() {
    int n = 0;
    // Takes connections until accept finds none waiting and returns -1. Each is counted once, so a
    // second call reports only those that came since, and callers must add up the results.
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }
  // The trailing slash matters: the browser reports the address in that normal form, and the test
  // compares it with the refused address exactly.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

std::string build_folder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

TEST(WindowShell, OneMainWindowWithItsSettingsAndFolders) {
  REQUIRE_DISPLAY();
  const char* scale = std::getenv("GDK_SCALE");
  // The scale is 1 unless the environment sets it; the child started by the next test arrives here
  // with 2.
  const int expected_scale = scale != nullptr ? std::atoi(scale) : 1;
  ShellHandle::Geometry before{}, shrunk{};
  std::string href;
  run_shell({}, [&](ShellHandle h) {
    before = h.geometry();
    href = eval(h, "return location.href;").get<std::string>();
    h.resize(100, 100);
    // The resize takes effect later, through window system events, so the loop turns until either
    // dimension differs from the first reading.
    spin_until([&] {
      shrunk = h.geometry();
      return shrunk.width != before.width || shrunk.height != before.height;
    });
  });
  EXPECT_EQ(before.windows, 1);
  EXPECT_EQ(before.label, "main");
  EXPECT_EQ(before.title, "DoveCask");
  EXPECT_EQ(before.width, 1200);
  EXPECT_EQ(before.height, 800);
  EXPECT_EQ(before.scale, expected_scale);
  // At scale 2 this is 1200 * 2 = 2400 device pixels, while the logical width stays 1200.
  EXPECT_EQ(before.width * before.scale, 1200 * expected_scale);  // device pixels
  EXPECT_TRUE(before.resizable);
  EXPECT_TRUE(before.maximizable);
  EXPECT_EQ(before.icon_width, 32);
  EXPECT_EQ(before.icon_height, 32);
  // A smaller size is held at the minimum.
  EXPECT_EQ(shrunk.width, 880);
  EXPECT_EQ(shrunk.height, 600);
  EXPECT_EQ(href, "dovecask://localhost/index.html");

  // The expected paths follow from the XDG variables that the environment set: `data` and
  // `local_data` share the data folder, and `cache` has its own.
  const auto folders = app_folders("org.dovecask.desktop");
  const std::string home = DisplayEnvironment::home;
  EXPECT_EQ(folders.data, home + "/data/org.dovecask.desktop");
  EXPECT_EQ(folders.cache, home + "/cache/org.dovecask.desktop");
  EXPECT_EQ(folders.local_data, home + "/data/org.dovecask.desktop");
  // The web view keeps its own data there.
  EXPECT_TRUE(std::filesystem::is_directory(folders.local_data));
}

// With GDK_SCALE=2 the same window is 2400 x 1600 device pixels: the case above, in a child with that scale.
TEST(WindowShell, DoubleScaleGivesTwiceTheDevicePixels) {
  REQUIRE_DISPLAY();
  // Stops a run that already has a scale set from starting another scaled child.
  if (std::getenv("GDK_SCALE") != nullptr) GTEST_SKIP() << "already the scaled child";
  // This process has already opened its display at its own scale, so the other scale needs a new
  // process. After execl the child runs its own environment, with its own X server and bus.
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("GDK_SCALE", "2", 1);
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=WindowShell.OneMainWindowWithItsSettingsAndFolders",
          nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The status printed is the raw wait value: an exit code of 1 shows as 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scaled run failed: " << status;
}

TEST(WindowShell, PageStaysInTheApplicationOrigin) {
  REQUIRE_DISPLAY();
  // A real listener shows whether a request left the page, which the page's own error messages
  // could not prove.
  Listener outside;
  std::vector<std::string> refused;
  json fetched, images, opened;
  std::string href_after;
  int windows_after = 0;
  int connections = 0;
  ShellOptions options;
  options.seams.on_refused = [&](std::string_view uri) { refused.emplace_back(uri); };
  run_shell(std::move(options), [&](ShellHandle h) {
    fetched = eval(h, "try { await fetch(" + json(outside.url()).dump() +
                          "); return 'fetched'; } catch (e) { return 'failed'; }");
    // The inline image is the control: it shows that images load at all, so "blocked" for the
    // second one comes from its outside address.
    images = eval(h, R"(
      const load = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok('shown');
                                                  i.onerror = () => ok('blocked'); i.src = src; });
      const data = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
      return [await load(data), await load(')" + outside.url() + R"(x.png')];)");
    // New windows: neither window.open nor a link to a new window opens one.
    opened = eval(h, "return window.open('dovecask://localhost/index.html') === null;");
    auto refused_after = [&](const std::string& script) {
      // The count is taken before the script runs, because the refusal may arrive while eval is
      // still spinning the loop.
      const size_t before = refused.size();
      eval(h, script);
      // Refused, or (were it let through) seen by the listener or by the new-window count.
      spin_until([&] { return refused.size() > before || (connections += outside.accepted()) > 0 ||
                              h.geometry().windows > 1; });
    };
    // A click on a link with target _blank asks for a new window by another route than
    // window.open.
    refused_after("const a = document.createElement('a'); a.href = 'dovecask://localhost/index.html'; a.target = "
                  "'_blank'; document.body.append(a); a.click(); return null;");
    // WebKit itself stops a page of this scheme from loading a file URL; were it asked, the shell would refuse.
    eval(h, "location.href = 'file:///etc/hostname'; return null;");
    // An ordinary link would replace the page in the same window; the refusal must name the
    // outside address.
    refused_after("const a = document.createElement('a'); a.href = " + json(outside.url()).dump() +
                  "; document.body.append(a); a.click(); return null;");
    href_after = eval(h, "return location.href;").get<std::string>();
    windows_after = h.geometry().windows;
  });
  EXPECT_EQ(fetched, "failed");
  EXPECT_EQ(images, json({"shown", "blocked"}));
  EXPECT_EQ(opened, true);
  // window.open, the link to a new window, the link to an outside address.
  EXPECT_EQ(refused, (std::vector<std::string>{"dovecask://localhost/index.html", "dovecask://localhost/index.html",
                                                outside.url()}));
  EXPECT_EQ(href_after, "dovecask://localhost/index.html");
  EXPECT_EQ(windows_after, 1);
  // Connections already drained inside the loop are in `connections`; the last call adds those
  // that arrived afterwards.
  EXPECT_EQ(connections + outside.accepted(), 0);
}

TEST(WindowShell, BridgeAdmitsAnswersAndLogsNoArguments) {
  REQUIRE_DISPLAY();
  Scripted app;
  app.answers["list_files"] = {true, R"([{"id":"f1","name":"SECRET-ANSWER.pdf"}])"};
  // A failure has to be a JSON string, so dump() adds the quotes to the text.
  app.answers["unlock"] = {false, json("Wrong PIN.").dump()};
  // Created before the shell starts, so that its whole run is captured.
  base::testing::LogCapture logs({"dovecask_ui::shell::window"});
  ShellOptions options;
  options.commands = app.commands();
  std::vector<json> replies;
  run_shell(std::move(options), [&](ShellHandle h) {
    // The word SECRET appears in the arguments and in the first command's answer, so one search of
    // the log covers both directions.
    replies.push_back(call(h, "list_files", {{"pin", "SECRET-PIN-4711"}}));
    replies.push_back(call(h, "unlock", {{"pin", "SECRET-PIN-4711"}}));
    replies.push_back(call(h, "no_such_command"));
    replies.push_back(call(h, "plugin:webview|set_webview_zoom", {{"value", 2}}));
    replies.push_back(call(h, "plugin:app|version"));
    // Unlike the zoom and message calls, this one is turned down for its path and not for its
    // command name, as the expected texts show.
    replies.push_back(call(h, "plugin:opener|open_path", {{"path", "/etc/passwd"}}));
    replies.push_back(call(h, "plugin:dialog|message", {{"message", "hi"}}));
  });
  const std::vector<json> expected = {
      {{"ok", {{{"id", "f1"}, {"name", "SECRET-ANSWER.pdf"}}}}},
      {{"err", "Wrong PIN."}},
      {{"err", "Command no_such_command not found"}},
      {{"err", "Command plugin:webview|set_webview_zoom not allowed by ACL"}},
      {{"err", dovecask::ui::shell::unavailable_message("plugin:app|version")}},
      {{"err", "Not allowed to open this path"}},
      {{"err", "Command plugin:dialog|message not allowed by ACL"}},
  };
  EXPECT_EQ(replies, expected);
  // Of the seven calls only the two known commands reach the handler; the shell answers the other
  // five itself.
  ASSERT_EQ(app.calls.size(), 2u);
  EXPECT_EQ(app.calls[0].first, "list_files");
  EXPECT_EQ(json::parse(app.calls[0].second), json({{"pin", "SECRET-PIN-4711"}}));
  // Names and outcomes are logged; arguments and answers never are.
  EXPECT_GE(logs.count("list_files"), 1u);
  EXPECT_GE(logs.count("unlock"), 1u);
  // Matches both SECRET-PIN-4711 and SECRET-ANSWER.pdf.
  EXPECT_EQ(logs.count("SECRET"), 0u);
  EXPECT_EQ(logs.count("Wrong PIN"), 0u);
}

TEST(WindowShell, DialogsAnswerFromTheQueue) {
  REQUIRE_DISPLAY();
  std::vector<json> replies;
  run_shell({}, [&](ShellHandle h) {
    const json open = {{"options", {{"multiple", true}, {"title", "Add files to DoveCask"}}}};
    const json save = {{"options", {{"defaultPath", "tax 2025.pdf"}, {"title", "Save a copy"}}}};
    // Each answer is queued before the call that uses it, so no real dialog has to be operated.
    h.queue_dialog_answer(std::vector<std::string>{"/home/u/a.pdf", "/home/u/b c.pdf"});
    replies.push_back(call(h, "plugin:dialog|open", open));
    // A cancelled dialog is a success with a null value, not an error.
    h.queue_dialog_answer(std::nullopt);
    replies.push_back(call(h, "plugin:dialog|open", open));
    h.queue_dialog_answer(std::vector<std::string>{"/home/u/out.pdf"});
    // The save dialog answers with one path as a string, where the open dialog with `multiple`
    // answers with an array.
    replies.push_back(call(h, "plugin:dialog|save", save));
    h.queue_dialog_answer(std::nullopt);
    replies.push_back(call(h, "plugin:dialog|save", save));
    // The page's confirm and alert, outside the permission tables.
    h.queue_dialog_answer(std::vector<std::string>{});
    replies.push_back(eval(h, "return confirm('Remove this device?');"));
    // No value means "no" here, while the empty list queued above still counts as an answer and so
    // means "yes".
    h.queue_dialog_answer(std::nullopt);
    replies.push_back(eval(h, "return confirm('Remove this device?');"));
    h.queue_dialog_answer(std::nullopt);
    // Returning 'after' proves that the alert came back and the script went on.
    replies.push_back(eval(h, "alert('Done'); return 'after';"));
  });
  const std::vector<json> expected = {{{"ok", {"/home/u/a.pdf", "/home/u/b c.pdf"}}},
                                      {{"ok", nullptr}},
                                      {{"ok", "/home/u/out.pdf"}},
                                      {{"ok", nullptr}},
                                      true,
                                      false,
                                      "after"};
  EXPECT_EQ(replies, expected);
}

TEST(WindowShell, DropReachesThePageListenerOnce) {
  REQUIRE_DISPLAY();
  json seen;
  run_shell({}, [&](ShellHandle h) {
    eval(h, R"(
      window.seen = [];
      addEventListener('dovecask:event', (e) => window.seen.push(e.detail));
      return null;)");
    // Both registrations are made before the drop is simulated; the page-side collector above is
    // installed first for the same reason.
    call(h, "plugin:event|listen", {{"event", "dovecask://drag-drop"}});
    call(h, "plugin:event|listen", {{"event", "dovecask://drag-enter"}});
    // One path has a space and the other a non-ASCII letter, so wrong escaping on the way to the
    // page would show.
    h.simulate_drop({"/tmp/a b.pdf", "/tmp/ü.txt"});
    seen = eval(h, "return window.seen;");
  });
  // Exactly two entries means one per event. The assertion stops the test before the entries are
  // indexed.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["event"], "dovecask://drag-enter");
  EXPECT_EQ(seen[1]["event"], "dovecask://drag-drop");
  EXPECT_EQ(seen[1]["payload"]["paths"], json({"/tmp/a b.pdf", "/tmp/ü.txt"}));
}

TEST(WindowShell, DroppedUrisBecomePaths) {
  // In the first list %20 becomes a space and the bytes %C3%BC become the single letter ü.
  // Comments, web and data addresses and a relative file URI yield no path, and a localhost host
  // part is dropped.
  const struct {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a%20b.pdf\r\nfile:///tmp/%C3%BC.txt\r\n", {"/tmp/a b.pdf", "/tmp/ü.txt"}},
      {"# a comment\r\nhttp://example.invalid/x.pdf\r\nfile:///ok\r\n", {"/ok"}},
      {"file://localhost/x", {"/x"}},
      {"data:text/plain,hi\nfile:relative", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_paths(c.list), c.paths) << c.list;
}

TEST(WindowShell, ScreenshotOfTheSkeletonPage) {
  REQUIRE_DISPLAY();
  const std::string path = build_folder() + "/window_skeleton.png";
  // Removes the picture of an earlier run, which could otherwise make a failed snapshot look like
  // a success.
  std::filesystem::remove(path);
  std::optional<bool> written;
  std::string brand;
  // The page's first screen comes from app_status: on a new computer, the welcome screen under the brand.
  Scripted scripted;
  scripted.answers["app_status"] = {true, R"({"stage":"welcome","unlock":null})"};
  ShellOptions options;
  options.commands = scripted.commands();
  run_shell(std::move(options), [&](ShellHandle h) {
    // The page may draw its first screen some time after loading, since the answer to app_status
    // comes from another thread. The script gives an empty string until the brand element exists,
    // and the loop asks again.
    spin_until([&] {
      brand = eval(h, "return document.querySelector('.brand')?.textContent ?? '';").get<std::string>();
      return !brand.empty();
    });
    h.snapshot(path, [&](bool ok) { written = ok; });
    // The body must wait here: the callback writes to a local, and the shell quits as soon as the
    // body returns.
    spin_until([&] { return written.has_value(); });
  });
  EXPECT_EQ(brand, "DoveCask");
  ASSERT_TRUE(written.value_or(false));
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // The file must begin with the eight-byte PNG signature. A shorter file leaves zeros in `magic`
  // and fails the comparison.
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace

// Allocations that the toolkit's libraries keep until exit (the font cache, the script engine's own tables).
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by its C name. Each line suppresses leaks whose call
  // stack passes through the named library.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
