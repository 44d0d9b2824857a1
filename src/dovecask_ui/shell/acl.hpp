// Which calls of the page the shell admits: the allowed-command table of the plugin commands, written as resolved
// data, and the admission of one call.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dovecask::ui::shell {

// One grant: local pages only, in the windows whose label matches one of `windows` (glob patterns), or in a web
// view whose label matches one of `webviews`; no scope. `handled` tells whether this shell carries out the
// command; an admitted command without a handler answers kUnavailable's sentence.
struct AllowedEntry {
  std::string_view bridge_name;  // "plugin:" + plugin + "|" + command
  bool handled;
};

inline constexpr std::string_view kMainWindow = "main";
// The shell's own version query, granted with the app plugin's defaults.
inline constexpr std::string_view kShellVersionCommand = "plugin:app|shell_version";
// The bridge's internal command that hands channel data to the page; never refused.
inline constexpr std::string_view kFetchChannelCommand = "plugin:bridge|fetch_channel_data";

// The allowed-command table, sorted by bridge name (byte order): 95 entries.
std::span<const AllowedEntry> allowed_commands();
// The denied-command table: empty.
std::span<const AllowedEntry> denied_commands();
// The entry of `bridge_name`, compared byte for byte; nullptr when the table has none.
const AllowedEntry* find_allowed(std::string_view bridge_name);

// Glob patterns of window and web view labels: "*" any run of characters, "?" any one character.
bool label_matches(std::string_view pattern, std::string_view label);

struct Caller {
  std::string_view webview_label;
  std::string_view window_label;
  bool local_page;  // the page's address uses the shell's own scheme
};

// Whether a page address is local: it uses the shell's asset scheme.
bool is_local_page(std::string_view page_url);

enum class Verdict {
  Application,  // a bare name from a local page that the application's handler takes
  Plugin,       // an admitted plugin command that this shell carries out
  Unavailable,  // admitted, but without a handler in this shell: the call answers unavailable_message(name)
  Refused,      // `message` is "Command <name> not allowed by ACL" or "Command <name> not found"
};

struct Admission {
  Verdict verdict;
  std::string message;                // set for Refused only
  const AllowedEntry* entry = nullptr;  // the matching grant of an admitted plugin command
};

// `has_app_command` tells whether the application's handler takes a bare name.
Admission admit(std::string_view name, const Caller& caller, bool (*has_app_command)(std::string_view));

std::string not_allowed_message(std::string_view name);
std::string not_found_message(std::string_view name);
std::string unavailable_message(std::string_view name);

}  // namespace dovecask::ui::shell
