/*
 * Holds the allowed-command table and the admission rules to literal expectations. The first test
 * fixes the table's size, order and content per plugin. The next feeds admit a name, a caller and
 * a small application handler, and compares the verdict and the refusal text. The last two tie the
 * handled flag to the Unavailable verdict and try the label and address matchers on their own. The
 * tests share just a constant caller and a stateless handler, so their order does not matter.
 */
#include "dovecask_ui/shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace dovecask::ui::shell {
namespace {

// Plays the application's handler. admit takes a plain function pointer, so this must stay a
// function or a lambda without captures. Its two names separate Application ("app_status") from
// "not found" ("no_such_command").
bool acl_app_commands(std::string_view name) { return name == "app_status" || name == "list_files"; }

// The fields are web view label, window label, local page, in that order. Two neighbouring strings
// are easily swapped, and the cases below depend on which of them is "main".
constexpr Caller kMainPage{"main", "main", true};

TEST(ShellAcl, TableHas95SortedKeysAllForTheMainWindow) {
  const auto table = allowed_commands();
  ASSERT_EQ(table.size(), 95u);
  // is_sorted lets equal neighbours pass, so this line alone does not rule out a name listed
  // twice.
  EXPECT_TRUE(std::ranges::is_sorted(table, {}, &AllowedEntry::bridge_name));
  for (const AllowedEntry& e : table) {
    EXPECT_TRUE(e.bridge_name.starts_with("plugin:")) << e.bridge_name;
    // Compares addresses, not names: of two entries with one name the lookup could return just
    // one, so this also proves that every name is unique.
    EXPECT_EQ(find_allowed(e.bridge_name), &e) << e.bridge_name;
  }
  EXPECT_TRUE(denied_commands().empty());
  // Per plugin, as the grant resolves.
  const std::pair<std::string_view, size_t> counts[] = {
      {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1},
      {"tray", 12}, {"webview", 4}, {"window", 28}, {"dialog", 2}, {"opener", 1}};
  // The counts add up to 95, the size asserted above, so no entry can belong to a plugin that is
  // not listed here.
  for (const auto& [plugin, n] : counts) {
    // The closing "|" ends the plugin's name, so a longer name with the same beginning would not
    // be counted.
    const std::string prefix = "plugin:" + std::string(plugin) + "|";
    EXPECT_EQ(std::ranges::count_if(table, [&](const AllowedEntry& e) { return e.bridge_name.starts_with(prefix); }),
              static_cast<long>(n))
        << plugin;
  }
  EXPECT_NE(find_allowed(kShellVersionCommand), nullptr);
}

TEST(ShellAcl, AdmissionTable) {
  struct Case {
    std::string_view name;
    Caller caller;
    Verdict verdict;
  };
  // Three outcomes for plugin names: "window|title" is granted but has no handler (Unavailable),
  // "event|listen" has both (Plugin), and "window|close" has no grant (Refused). The last row is
  // admitted without a table entry, since the counts above leave no room for a "bridge" plugin.
  const Case cases[] = {
      {"plugin:window|title", kMainPage, Verdict::Unavailable},
      {"plugin:event|listen", kMainPage, Verdict::Plugin},
      {"plugin:event|unlisten", kMainPage, Verdict::Plugin},
      {"plugin:dialog|open", kMainPage, Verdict::Plugin},
      {"plugin:dialog|save", kMainPage, Verdict::Plugin},
      {"plugin:opener|open_path", kMainPage, Verdict::Unavailable},
      {"plugin:webview|set_webview_zoom", kMainPage, Verdict::Refused},
      {"plugin:app|exit", kMainPage, Verdict::Refused},
      {"plugin:webview|create_webview_window", kMainPage, Verdict::Refused},
      {"plugin:window|close", kMainPage, Verdict::Refused},
      {"plugin:window|set_title", kMainPage, Verdict::Refused},
      {"plugin:dialog|message", kMainPage, Verdict::Refused},
      {"plugin:dialog|confirm", kMainPage, Verdict::Refused},
      {"plugin:opener|open_url", kMainPage, Verdict::Refused},
      {"plugin:opener|reveal_item_in_dir", kMainPage, Verdict::Refused},
      // By window label: "main" only, whatever the web view's label.
      {"plugin:dialog|open", {"main", "main2", true}, Verdict::Refused},
      {"plugin:dialog|open", {"main", "Main", true}, Verdict::Refused},
      {"plugin:dialog|open", {"preview", "main", true}, Verdict::Plugin},
      // Byte for byte, and the form "plugin:<plugin>|<command>".
      {"plugin:Window|title", kMainPage, Verdict::Refused},
      {"plugin:window", kMainPage, Verdict::Refused},
      {"plugin:windowtitle", kMainPage, Verdict::Refused},
      // Remote pages reach neither plugin nor application commands.
      {"plugin:event|listen", {"main", "main", false}, Verdict::Refused},
      {"app_status", {"main", "main", false}, Verdict::Refused},
      // The application's own commands from the local page.
      {"app_status", kMainPage, Verdict::Application},
      {"app_status", {"other", "other", true}, Verdict::Application},
      {"no_such_command", kMainPage, Verdict::Refused},
      {kFetchChannelCommand, kMainPage, Verdict::Plugin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.caller.window_label));
    const Admission a = admit(c.name, c.caller, acl_app_commands);
    EXPECT_EQ(a.verdict, c.verdict);
    if (c.verdict == Verdict::Refused) {
      // The wording depends on the caller too. "no_such_command" from the local page is "not
      // found", but "app_status" from a remote page is "not allowed by ACL", although the handler
      // knows that name.
      const bool bare = !c.name.starts_with("plugin:");
      const std::string expected = bare && c.caller.local_page
                                       ? "Command " + std::string(c.name) + " not found"
                                       : "Command " + std::string(c.name) + " not allowed by ACL";
      EXPECT_EQ(a.message, expected);
    }
  }
  // The loop assembles its expected text from parts; these two sentences are written out whole, so
  // an error in that assembly would show here.
  EXPECT_EQ(admit("plugin:webview|set_webview_zoom", kMainPage, acl_app_commands).message,
            "Command plugin:webview|set_webview_zoom not allowed by ACL");
  EXPECT_EQ(admit("no_such_command", kMainPage, acl_app_commands).message, "Command no_such_command not found");
}

// Admitted is not implemented: of the granted commands only the page's four have a handler; image's from_path
// (which would read any file) and the devtools toggle never do.
TEST(ShellAcl, OnlyThePagesFourCommandsAreHandled) {
  std::vector<std::string_view> handled;
  for (const AllowedEntry& e : allowed_commands()) {
    if (e.handled) handled.push_back(e.bridge_name);
  }
  // Comparing whole vectors fixes the number and the order as well: the names come in table order,
  // "dialog" before "event".
  EXPECT_EQ(handled, (std::vector<std::string_view>{"plugin:dialog|open", "plugin:dialog|save",
                                                    "plugin:event|listen", "plugin:event|unlisten"}));
  for (std::string_view name : {"plugin:image|from_path", "plugin:webview|internal_toggle_devtools"}) {
    const Admission a = admit(name, kMainPage, acl_app_commands);
    EXPECT_EQ(a.verdict, Verdict::Unavailable) << name;
    EXPECT_EQ(unavailable_message(name), "Command " + std::string(name) + " is not available in DoveCask");
    // Must stop the test on failure, because the next line reads through the pointer.
    ASSERT_NE(a.entry, nullptr);
    EXPECT_FALSE(a.entry->handled);
  }
}

TEST(ShellAcl, LabelPatternsAndLocalPages) {
  // A pattern has to cover the whole label, with case respected: "main" does not match "main2",
  // while "main*" does. "*" also stands for an empty run.
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", "Main"));
  EXPECT_FALSE(label_matches("main", ""));
  EXPECT_TRUE(label_matches("main*", "main2"));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(is_local_page("dovecask://localhost/index.html"));
  EXPECT_FALSE(is_local_page("https://example.invalid/"));
  // Shares its first eight letters with the shell's scheme, so a test of the bare prefix
  // "dovecask" would wrongly take it as local.
  EXPECT_FALSE(is_local_page("dovecaskx://localhost/"));
}

}  // namespace
}  // namespace dovecask::ui::shell
