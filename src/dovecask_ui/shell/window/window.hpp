// The window shell: one GtkApplication with the window "main", whose web view shows the page from the asset
// scheme and passes the page's calls through admission to the application's commands or to the few plugin commands
// the page uses. This header is free of toolkit headers; only window.cpp includes GTK and WebKit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovecask_ui/shell/context.hpp"

namespace dovecask::ui::shell::window {

// The bridge's answer to one call: {"ok": value} or {"err": text}.
struct BridgeReply {
  bool ok = false;
  std::string json;  // the value as JSON text, or the failure as a JSON string
};

using ReplyFn = std::function<void(BridgeReply)>;

// The application's command handler. `call` may answer on any thread, at most once; the shell hands the answer back
// to the page from its own main loop.
struct AppCommands {
  std::function<bool(std::string_view)> has;
  std::function<void(std::string name, std::string args_json, ReplyFn done)> call;
};

// The drag-and-drop events the page listens to, with the paths of the dropped files (enter and drop) and the
// pointer's position in the view.
inline constexpr std::string_view kDragEnterEvent = "dovecask://drag-enter";
inline constexpr std::string_view kDragOverEvent = "dovecask://drag-over";
inline constexpr std::string_view kDragDropEvent = "dovecask://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "dovecask://drag-leave";

// Dropped URIs as paths: file URIs only, percent-decoded; every other URI is left out.
std::vector<std::string> file_uri_paths(std::string_view uri_list);

// Per-user folders: the XDG base folder joined with the identifier.
struct AppFolders {
  std::string data, cache, local_data;
};
AppFolders app_folders(std::string_view identifier);

#if DC_TEST_SEAMS
// Test-build automation of the shell.
struct TestSeams {
  // WebDriver may attach (the web context allows automation).
  bool automation = false;
  // Called on the main loop once the page's load has finished.
  std::function<void()> on_loaded;
  // Called once for every bridge call with its name and outcome ("ok", "err", "refused").
  std::function<void(std::string_view name, std::string_view outcome)> on_call;
  // Called for every navigation or new window the shell refuses, with its address.
  std::function<void(std::string_view uri)> on_refused;
};

// One queued answer of a file dialog or a script dialog: the chosen paths, or nothing for a cancel; for a confirm,
// any answer with paths is "yes".
using DialogAnswer = std::optional<std::vector<std::string>>;

class Shell;
// Live handle on a running shell; valid from on_loaded until run() returns. Main-loop calls only.
struct ShellHandle {
  Shell* shell = nullptr;
  // Runs `script` in the page as an async function body and answers its returned value as JSON text (or
  // {"error": text} when it throws).
  void evaluate(std::string script, std::function<void(std::string json)> done);
  void queue_dialog_answer(DialogAnswer answer);
  void simulate_drop(std::vector<std::string> paths);
  // The window's inner size in logical pixels, its scale factor and its minimum size from the geometry hints.
  struct Geometry {
    int width, height, scale, min_width, min_height;
    bool resizable, maximizable;
    std::string title, label;
    int icon_width, icon_height;
    int windows;
  };
  Geometry geometry() const;
  // Asks for a new inner size, as the user dragging an edge would.
  void resize(int width, int height);
  // A PNG of the web view's visible content.
  void snapshot(std::string png_path, std::function<void(bool)> done);
  void quit();
};
#endif

struct ShellOptions {
  AppCommands commands;
  // The address the window opens; empty: the configured page under the asset scheme.
  std::string start_url;
#if DC_TEST_SEAMS
  TestSeams seams;
  std::function<void(ShellHandle)> on_ready;  // once the window exists, before the page loads
#endif
};

// Runs the application until its window closes. Returns the process's exit status.
int run(const ShellContext& context, ShellOptions options);

// Whether a display can be opened (GTK initialised).
bool display_available();

}  // namespace dovecask::ui::shell::window
