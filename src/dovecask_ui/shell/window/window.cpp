/*
 * Runs the application's GTK window with a WebKit view that shows pages from the asset store.
 * Shell::run starts the main loop, whose activate signal builds the web context, window and view
 * and loads the start page. WebKit and GTK signals arrive in free functions that get the Shell as
 * user data: page requests go to serve, script messages through handle_call to commands or
 * plugin_call, and drags become events that emit dispatches in the page. Answers that may come
 * late hop to the main loop and test a weak copy of alive_ before using the Shell.
 */
#include "dovecask_ui/shell/window/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/log.hpp"
#include "dovecask_ui/shell/acl.hpp"
#include "dovecask_ui/shell/policy.hpp"
#include "dovecask_ui/shell/serve.hpp"

namespace dovecask::ui::shell::window {

namespace {

using nlohmann::json;

constexpr const char* kBridgeHandler = "dovecask";
constexpr const char* kPageEvent = "dovecask:event";
constexpr std::string_view kAppHost = "localhost";
// The discard port on loopback, as the proxy of every network request of the view.
constexpr const char* kNoNetworkProxy = "http://127.0.0.1:9";

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = base::log::logger("dovecask_ui::shell::window");
  return logger;
}

// The page's own origin: the asset scheme with the host "localhost".
bool is_app_uri(const char* uri) {
  // A null address is refused before it can reach the parser. The host is compared as well as the
  // scheme, so an address with the asset scheme but another host, or none, does not count as the
  // application.
  if (uri == nullptr || !is_local_page(uri)) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ok = host != nullptr && kAppHost == host;
  g_uri_unref(parsed);
  return ok;
}

// Gives the text as a quoted and escaped JSON string. The result serves both as the JSON of a
// reply and as a string literal in the script that emit builds.
std::string json_string(std::string_view text) { return json(std::string(text)).dump(); }

// The admission callback is a plain function: the handler of the one running shell.
const AppCommands* g_app_commands = nullptr;
// Answers false while no handler is set, so admit can be given this function at any time.
bool has_app_command(std::string_view name) {
  return g_app_commands != nullptr && g_app_commands->has && g_app_commands->has(name);
}

}  // namespace

// Reads a text/uri-list: one URI per line, lines ending in CR LF or LF, "#" starting a comment.
// Entries that are not file URIs or cannot be converted are left out without an error, so the
// result may be shorter than the list, or empty. A name "a%20b" comes back as "a b".
std::vector<std::string> file_uri_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  size_t start = 0;
  // With "<=" a list that ends in a newline gets one more round with an empty line, which is
  // skipped. The last line sets end to the size and start to one past it, which ends the loop.
  while (start <= uri_list.size()) {
    size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (g_ascii_strncasecmp(line.c_str(), "file:", 5) != 0) continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);  // percent-decodes; file URIs only
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

AppFolders app_folders(std::string_view identifier) {
  const std::string id(identifier);
  auto join = [&](const char* base) {
    gchar* p = g_build_filename(base, id.c_str(), nullptr);
    std::string s(p);
    g_free(p);
    return s;
  };
  // On Linux the local data folder is the XDG data home, as the data folder is.
  return {join(g_get_user_data_dir()), join(g_get_user_cache_dir()), join(g_get_user_data_dir())};
}

// gtk_init_check reports a missing display by its result, where gtk_init would end the process.
bool display_available() { return gtk_init_check(nullptr, nullptr); }

// Holds the state of one running window. Its members are open because the GTK and WebKit callbacks
// are free functions that work on them directly. Widget, listener and drag state belong to the
// main loop's thread; code that may run elsewhere takes a weak copy of alive_ and hops back before
// it uses anything here. The context is held by reference and must outlive the run.
class Shell {
 public:
  Shell(const ShellContext& context, ShellOptions options) : context_(context), options_(std::move(options)) {}

  int run();

  // --- main-loop state
  const ShellContext& context_;
  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  // The window owns the view as its child. Both pointers are set to null when the window is
  // destroyed, so code that can run after that has to test them first.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // Lifetime token for late callbacks. They keep a weak_ptr, which expires when run resets this
  // one after the main loop. The reset and the checks take place on the main loop's thread, so a
  // Shell found alive there stays so for the rest of that callback.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Listener ids by event name. The transparent comparator lets emit look up a string_view without
  // building a string.
  std::map<std::string, std::set<uint64_t>, std::less<>> listeners_;
  // Ids start at 1, which leaves 0 free for plugin_call to mean "no valid id". They keep counting
  // across page loads, so an id from an earlier page does not match a listener of the current one.
  uint64_t next_listener_ = 1;
  // Prepared answers, taken in order by file dialogs and script dialogs alike in place of showing
  // a dialog. An entry without a value stands for a cancelled dialog.
  std::deque<std::optional<std::vector<std::string>>> dialog_answers_;
  // Drag state.
  bool drag_inside_ = false, drag_enter_pending_ = false, dropping_ = false;
  int drag_x_ = 0, drag_y_ = 0;
  bool loaded_ = false;

  void activate();
  WebKitWebView* make_view(bool automation);
  void emit(std::string_view event, json payload);
  void handle_call(std::string name, std::string args_json, std::function<void(BridgeReply)> reply);
  void plugin_call(std::string_view name, const json& args, std::function<void(BridgeReply)> reply);
  void file_dialog(bool save, const json& options, std::function<void(BridgeReply)> reply);
  void note(std::string_view name, std::string_view outcome) {
    // Command names and outcomes only: arguments and answers carry secrets.
    log()->debug("bridge call {}: {}", name, outcome);
#if DC_TEST_SEAMS
    if (options_.seams.on_call) options_.seams.on_call(name, outcome);
#endif
  }
  // The result says whether an answer was queued, and out says what it was: true together with an
  // empty out is a cancelled dialog, not an empty queue.
  bool pop_answer(std::optional<std::vector<std::string>>& out) {
    if (dialog_answers_.empty()) return false;
    out = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return true;
  }

  // Drops.
  void drag_over(int x, int y);
  void drag_paths(std::vector<std::string> paths);
  void drag_leave();
  void simulate_drop(std::vector<std::string> paths);
};

namespace {

// --- the asset scheme

bool has_app_command_of(const Shell* shell, std::string_view name) {
  const AppCommands& commands = shell->options_.commands;
  return commands.has && commands.call && commands.has(name);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type,
                    const std::optional<std::string>& policy, std::string_view body) {
  // g_bytes_new copies the body, so the caller's buffer may go away as soon as this returns, even
  // if WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy) soup_message_headers_append(headers, std::string(kPolicyHeader).c_str(), policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The page's first call, app_status, is made while the page itself is served, and its answer goes in the page's
// head: the page then draws its first screen as its script runs, in the page's first paint. Asked through the
// bridge, the answer reaches the page only after WebKit has finished the load and painted the empty page, and the
// screen waits a frame more.
struct PageRequest {
  WebKitURISchemeRequest* request;
  std::string html;
  std::string type;
  std::optional<std::string> policy;
  BridgeReply reply;
};

// Serves one address of the asset scheme. An address outside the application's origin ends in an
// error, a path without a file in a 404, and other files are answered at once. The main page is
// held back until app_status has answered, so that command has to call back for the page to
// appear.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an application address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "/";
  if (parsed != nullptr) g_uri_unref(parsed);
  auto served = serve(*shell->context_.assets, path, shell->context_.config.security.policy);
  if (!served) {
    finish_request(request, 404, "text/plain", std::nullopt, {});
    return;
  }
  const std::string_view body(reinterpret_cast<const char*>(served->body.data()), served->body.size());
  // The key is tested and not the path, so an unknown path that falls back to the main page gets
  // the status too.
  if (served->key != "/index.html" || !has_app_command_of(shell, "app_status")) {
    finish_request(request, 200, std::string(served->content_type), served->policy, body);
    return;
  }
  // The extra reference keeps the request valid after this handler returns. The body is copied
  // because served, which the view points into, ends with this call.
  auto* page = new PageRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                               std::string(body),
                               std::string(served->content_type),
                               std::move(served->policy),
                               {}};
  std::weak_ptr<bool> alive = shell->alive_;
  // The command may answer on another thread. That thread stores the reply in the page and leaves
  // the rest to the main loop. Each answer queues a hop that frees the page, so the callback must
  // run no more than once.
  shell->options_.commands.call("app_status", "{}", [shell, alive, page](BridgeReply answer) {
    page->reply = std::move(answer);
    // Back to the main loop: the request belongs to it. A shell that has ended finishes nothing.
    struct Hop {
      std::weak_ptr<bool> alive;
      Shell* shell;
      PageRequest* page;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* h = static_cast<Hop*>(p);
          // Tested before the Shell pointer is used. When the Shell has ended the request stays
          // unanswered, and the release function below still runs.
          if (h->alive.expired()) return G_SOURCE_REMOVE;
          PageRequest& r = *h->page;
          h->shell->note("app_status", r.reply.ok ? "ok" : "err");
          const std::string envelope = r.reply.ok ? "{\"ok\":" + r.reply.json + "}" : "{\"err\":" + r.reply.json + "}";
          finish_request(r.request, 200, r.type, r.policy, with_start_status(r.html, envelope));
          return G_SOURCE_REMOVE;
        },
        new Hop{alive, shell, page},
        [](gpointer p) {
          auto* h = static_cast<Hop*>(p);
          g_object_unref(h->page->request);
          delete h->page;
          delete h;
        });
  });
}

// --- where the view may go

void refused(gpointer data, const char* uri) {
#if DC_TEST_SEAMS
  auto* shell = static_cast<Shell*>(data);
  if (shell->options_.seams.on_refused) shell->options_.seams.on_refused(uri != nullptr ? uri : "");
#else
  (void)data;
  (void)uri;
#endif
}

// Decides where the view may go: navigation stays within the application's origin and new windows
// are refused. TRUE tells WebKit that the decision has been made here; other kinds of decision
// return FALSE and get WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log()->info("navigation away from the application refused");
        webkit_policy_decision_ignore(decision);
        refused(data, uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      log()->info("new window refused");
      webkit_policy_decision_ignore(decision);
      refused(data, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Refuses a window at the point where WebKit asks for a view to put it in. Returning null means
// that no view is created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  log()->info("new window refused");
  refused(data, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// --- the bridge

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::weak_ptr<bool> alive;
};

void send_reply(PendingReply* pending, const BridgeReply& answer) {
  // The reply's JSON is inserted as it is, so it must already be valid JSON. An ok reply with the
  // JSON 5 becomes {"ok":5}, an error with the JSON "no" becomes {"err":"no"}. The page receives
  // this as a string, which it has to parse itself.
  std::string envelope = answer.ok ? "{\"ok\":" + answer.json + "}" : "{\"err\":" + answer.json + "}";
  JSCValue* value = jsc_value_new_string(pending->js, envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

void release(PendingReply* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

// Entry point of the page's calls, which are objects with a string "cmd" and an object "args". A
// message of another shape is not rejected here: it goes on with an empty name or with "{}" as
// arguments, and handle_call still produces an answer for it.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string name;
  std::string args = "{}";
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      gchar* text = jsc_value_to_string(cmd);
      name = text;
      g_free(text);
    }
    g_object_unref(cmd);
    JSCValue* a = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_object(a)) {
      gchar* text = jsc_value_to_json(a, 0);
      // The conversion can yield null, and then the default "{}" stays. g_free accepts null, so no
      // second test is needed.
      if (text != nullptr) args = text;
      g_free(text);
    }
    g_object_unref(a);
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), shell->alive_};
  shell->handle_call(std::move(name), std::move(args), [pending](BridgeReply answer) {
    // A shell that has ended sends nothing, but the references are released in both cases. This is
    // why the callback must be called exactly once on each path through handle_call.
    if (!pending->alive.expired()) send_reply(pending, answer);
    release(pending);
  });
  // TRUE tells WebKit that the reply is handled here and may come later, through the reference
  // taken above.
  return TRUE;
}

// --- script dialogs: the page's confirm and alert

struct ScriptDialogState {
  WebKitScriptDialog* dialog;
};

void on_message_dialog_response(GtkDialog* widget, gint response, gpointer data) {
  // The result has to be set before the dialog is closed, since closing lets the page's script
  // continue. Responses other than OK, such as Cancel or closing the box, count as not confirmed.
  // The state is freed here, so the box is destroyed along with it.
  auto* state = static_cast<ScriptDialogState*>(data);
  if (webkit_script_dialog_get_dialog_type(state->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(state->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(state->dialog);
  webkit_script_dialog_unref(state->dialog);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(widget));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Under automation WebDriver's alert commands answer the page.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Other kinds, such as prompt, return FALSE and are left to WebKit.
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  std::optional<std::vector<std::string>> answer;
  if (shell->pop_answer(answer)) {
    // A queued value means OK, whatever paths it holds, and an empty one means Cancel. An alert
    // has no result to set, yet it uses up an entry as well.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, answer.has_value());
    return TRUE;
  }
  // The message is passed as an argument to "%s" because the page chooses it, and a percent sign
  // in it must not be read as a format.
  GtkWidget* box = gtk_message_dialog_new(
      shell->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(shell->context_.config.identity.product_name).c_str());
  // The reference keeps the script dialog open after this handler returns, so the page's script
  // waits until on_message_dialog_response closes it, while the main loop goes on running.
  auto* state = new ScriptDialogState{webkit_script_dialog_ref(dialog)};
  g_signal_connect(box, "response", G_CALLBACK(on_message_dialog_response), state);
  gtk_widget_show(box);
  return TRUE;
}

// --- drops: the page gets the shell's events; WebKit's own drop (which navigates to the file) never runs

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// The first motion of a drag asks for its data, because GTK has no separate enter signal and the
// page is to learn the paths on entering. With a first motion at (5, 7), drag_over stores the
// position without an event, the arriving data then sends enter at (5, 7), and later motions send
// over.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->drag_inside_) {
    shell->drag_inside_ = true;
    shell->drag_enter_pending_ = true;
    gtk_drag_get_data(widget, drag, uri_list_atom(), time);
  }
  shell->drag_over(x, y);
  // The drop target was set up without GTK's default behaviour, so each motion has to be answered
  // here for the desktop to offer a drop.
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

// Marks the drop and asks for the data once more. The drop event goes out when that data arrives
// in on_drag_data_received, which also finishes the drag.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->dropping_ = true;
  shell->drag_x_ = x;
  shell->drag_y_ = y;
  gtk_drag_get_data(widget, drag, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  // Stops the emission so that WebKit's own handler does not get the data as well.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* shell = static_cast<Shell*>(data);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection); uris != nullptr) {
    std::string list;
    // Puts the URIs back into the line format that file_uri_paths reads. A selection without URIs
    // leaves paths empty, and the event is still sent, with an empty list.
    for (gchar** u = uris; *u != nullptr; ++u) list.append(*u).append("\n");
    g_strfreev(uris);
    paths = file_uri_paths(list);
  }
  // Read before drag_paths, which clears dropping_. The drag is finished after a drop only; data
  // fetched for the enter event leaves it running. The FALSE tells the source not to delete its
  // files, as they are copied.
  const bool was_drop = shell->dropping_;
  shell->drag_paths(std::move(paths));
  if (was_drop) gtk_drag_finish(drag, TRUE, FALSE, time);
}

// Runs once the main loop is idle, when a drop that follows the leave has set dropping_. If the
// drop has already been handled by then, drag_inside_ is false and drag_leave does nothing, so a
// drop is not reported as a leave in either order.
gboolean leave_later(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->dropping_) shell->drag_leave();
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends leave before drop as well: a leave counts only when no drop follows it.
  g_idle_add(leave_later, data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A new page has no listeners.
  shell->listeners_.clear();
#if DC_TEST_SEAMS
  if (!shell->loaded_ && shell->options_.seams.on_loaded) {
    shell->loaded_ = true;
    shell->options_.seams.on_loaded();
  }
#endif
}

// The view asks to close (WebDriver ending its session): the window closes and with it the application.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(shell->window_));
}

void on_activate(GtkApplication*, gpointer data) { static_cast<Shell*>(data)->activate(); }

#if DC_TEST_SEAMS
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view_;
}
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(shell->context_.config.identity.product_name).c_str());
  const auto& v = shell->context_.package.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}
#endif

}  // namespace

WebKitWebView* Shell::make_view(bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  // The part after "::" has to equal kBridgeHandler: WebKit emits the signal with the handler's
  // name as its detail, and with a different one no message would arrive.
  g_signal_connect(content, "script-message-with-reply-received::dovecask", G_CALLBACK(on_bridge_message), this);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#if DC_TEST_SEAMS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // The context and the automation flag can be set only while the view is being constructed, hence
  // g_object_new with properties. The view takes its own references to settings and content, so
  // the two below are given up.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  // Our own drop target: file URIs, copied; the view's own handlers never see a drop.
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  // With no default flags GTK does nothing by itself: the handlers connected below have to report
  // the drag status, fetch the data and finish the drop.
  gtk_drag_dest_set(GTK_WIDGET(view), static_cast<GtkDestDefaults>(0), kTargets, 1, GDK_ACTION_COPY);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  return view;
}

// Builds the window on the first activation; a later one brings the existing window to the front.
// The order matters: proxy and scheme are set on the data manager and context before a view
// exists, and the page is loaded last, when the handlers that serve and answer it are connected.
void Shell::activate() {
  if (window_ != nullptr) {
    gtk_window_present(window_);
    return;
  }
  const auto& config = context_.config;
  const auto& w = config.main_window;
  const AppFolders folders = app_folders(config.identity.identifier);
  // WebKit's data and its cache both go under the local data folder; the separate cache folder is
  // not used here.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folders.local_data.c_str(), "base-cache-directory", folders.local_data.c_str(), nullptr);
  // The page has no business on the network, yet WebKit opens a connection to a link's server while the
  // navigation's policy is still being decided. Every network request of the view goes to a loopback port that
  // nothing serves: the refused navigation then reaches no outside server at all.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kNoNetworkProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Registered as secure, the scheme's pages are treated like pages from a secure origin and are
  // not held back as mixed content. The next call lets requests to the scheme take part in
  // cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  bool automation = false;
#if DC_TEST_SEAMS
  automation = options_.seams.automation;
  if (automation) {
    // The context has to permit automation before the view is created as controlled by it.
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  // Closing the window destroys the view with it. Clearing both pointers here makes emit,
  // on_view_close and handle_call see that they are gone. With its last window removed, the GTK
  // application leaves its main loop and run goes on to its cleanup.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell = static_cast<Shell*>(data);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                   }),
                   this);
  // The role carries the configured label, and geometry reads the label back from it.
  gtk_window_set_role(window_, std::string(w.label).c_str());
  gtk_window_set_title(window_, std::string(w.title).c_str());
  gtk_window_set_default_size(window_, static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(w.min_width);
  hints.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_decorated(window_, w.decorations);
  gtk_window_set_deletable(window_, w.closable);
  const WindowIcon& icon = context_.default_window_icon;
  // The pixels are not copied, so the context's icon data has to stay in place while the window
  // uses the icon. A row is width * 4 bytes long, for four 8-bit channels: 128 bytes for an icon
  // 32 pixels wide.
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);

  view_ = make_view(automation);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (w.focus) gtk_window_present(window_);
#if DC_TEST_SEAMS
  // Called before the page loads, so answers and checks can be set up before any of the page's
  // scripts run.
  if (options_.on_ready) options_.on_ready(ShellHandle{this});
#endif
  const std::string url = options_.start_url.empty()
                              ? scheme + "://" + std::string(kAppHost) + "/" + std::string(w.url)
                              : options_.start_url;
  webkit_web_view_load_uri(view_, url.c_str());
}

// Sends an event to the page as one DOM event on window, however many listeners are registered;
// the page hands it out by the name in detail. Without a listener or a view the event is dropped,
// not kept for later. Nothing waits for the script to finish.
void Shell::emit(std::string_view event, json payload) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty() || view_ == nullptr) return;
  json detail = {{"event", event}, {"payload", std::move(payload)}};
  const std::string script = std::string("window.dispatchEvent(new CustomEvent(") + json_string(kPageEvent) +
                             ", {detail: " + detail.dump() + "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::drag_over(int x, int y) {
  drag_x_ = x;
  drag_y_ = y;
  // While the enter event is pending the position is just stored, so the page does not see over
  // before enter.
  if (!drag_enter_pending_) emit(kDragOverEvent, {{"position", {{"x", x}, {"y", y}}}});
}

// Takes the paths that GTK delivered and sends the event they were asked for. A drop wins over a
// pending enter and resets the whole drag state, so a quick drop may reach the page without an
// enter before it. Data that arrives when neither is expected is ignored.
void Shell::drag_paths(std::vector<std::string> paths) {
  json payload = {{"paths", paths}, {"position", {{"x", drag_x_}, {"y", drag_y_}}}};
  if (dropping_) {
    dropping_ = false;
    drag_inside_ = false;
    drag_enter_pending_ = false;
    emit(kDragDropEvent, std::move(payload));
  } else if (drag_enter_pending_) {
    drag_enter_pending_ = false;
    emit(kDragEnterEvent, std::move(payload));
  }
}

void Shell::drag_leave() {
  // After a drop, or without a drag under way, there is nothing to leave. Otherwise a leave clears
  // the pending enter too, so that data still on its way does not send an enter afterwards.
  if (!drag_inside_) return;
  drag_inside_ = false;
  drag_enter_pending_ = false;
  emit(kDragLeaveEvent, nullptr);
}

void Shell::simulate_drop(std::vector<std::string> paths) {
  // The same steps as a drag from the desktop: enter, over, drop.
  drag_inside_ = true;
  drag_enter_pending_ = true;
  // Sends enter, since dropping_ is not set yet. The next steps send over at (1, 1) and then, with
  // dropping_ set, the drop at that same position.
  drag_paths(paths);
  drag_over(1, 1);
  dropping_ = true;
  drag_paths(std::move(paths));
}

// Takes one call from the page, asks admit whether it may run and passes it to an application
// command or a plugin. Each branch hands the reply on once, at once or later. The caller relies on
// this to release its pending reply, so a new branch has to do the same.
void Shell::handle_call(std::string name, std::string args_json, std::function<void(BridgeReply)> reply) {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // The page's present address is read for each call, so admission depends on what the view shows
  // now. Without a view or an address the page counts as not local.
  const Caller caller{context_.config.main_window.label, context_.config.main_window.label, is_app_uri(uri)};
  // admit accepts a plain function without user data, so the commands are passed through this
  // global. It points into options_, and run clears it before the Shell goes away.
  g_app_commands = &options_.commands;
  const Admission admission = admit(name, caller, has_app_command);
  switch (admission.verdict) {
    case Verdict::Refused:
      note(name, "refused");
      reply({false, json_string(admission.message)});
      return;
    case Verdict::Unavailable:
      if (name == "plugin:opener|open_path") {
        // Granted without a scope: the opener runs and refuses the path.
        plugin_call(name, json::object(), [this, name, reply = std::move(reply)](BridgeReply answer) {
          note(name, answer.ok ? "ok" : "err");
          reply(std::move(answer));
        });
        return;
      }
      note(name, "unavailable");
      reply({false, json_string(unavailable_message(name))});
      return;
    case Verdict::Application: {
      std::weak_ptr<bool> alive = alive_;
      // finish moves the name and the reply into the hop, which is why it is mutable, and why a
      // command may call it just once.
      auto finish = [this, alive, name, reply = std::move(reply)](BridgeReply answer) mutable {
        // Back to the main loop: the reply touches the web view.
        struct Hop {
          std::weak_ptr<bool> alive;
          Shell* shell;
          std::string name;
          std::function<void(BridgeReply)> reply;
          BridgeReply answer;
        };
        auto* hop = new Hop{alive, this, std::move(name), std::move(reply), std::move(answer)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* h = static_cast<Hop*>(p);
              // Just the note needs the Shell. The reply is called even when the Shell has ended,
              // because it then releases the pending reply without sending anything.
              if (!h->alive.expired()) h->shell->note(h->name, h->answer.ok ? "ok" : "err");
              h->reply(std::move(h->answer));
              return G_SOURCE_REMOVE;
            },
            hop, [](gpointer p) { delete static_cast<Hop*>(p); });
      };
      // The arguments go to the command as the JSON text received; they are parsed here for
      // plugins only.
      options_.commands.call(std::move(name), std::move(args_json), std::move(finish));
      return;
    }
    case Verdict::Plugin: {
      // Parsing without exceptions marks bad input as discarded. That, and JSON that is not an
      // object, becomes an empty object, so plugin_call can look up keys without checking the type
      // first.
      json args = json::parse(args_json, nullptr, false);
      if (args.is_discarded() || !args.is_object()) args = json::object();
      plugin_call(name, args, [this, name, reply = std::move(reply)](BridgeReply answer) {
        note(name, answer.ok ? "ok" : "err");
        reply(std::move(answer));
      });
      return;
    }
  }
}

// Runs the plugin commands that the shell implements itself. Listener and opener calls reply
// before this returns; a file dialog replies when the user closes it, or at once with a queued
// answer. A name that matches no branch gets the unavailable message, so the page receives an
// answer for it too.
void Shell::plugin_call(std::string_view name, const json& args, std::function<void(BridgeReply)> reply) {
  if (name == "plugin:event|listen") {
    const auto event = args.value("event", std::string());
    if (event.empty()) return reply({false, json_string("invalid args `event` for command `listen`")});
    const uint64_t id = next_listener_++;
    // The id is the command's result, and the page has to give it back to unlisten.
    listeners_[event].insert(id);
    return reply({true, json(id).dump()});
  }
  if (name == "plugin:event|unlisten") {
    const auto event = args.value("event", std::string());
    // A missing id, or one that is not an unsigned number, becomes 0, which no listener has.
    // Unlisten then removes nothing and still succeeds, as it does for an unknown event.
    const auto id = args.contains("eventId") && args["eventId"].is_number_unsigned() ? args["eventId"].get<uint64_t>()
                                                                                      : 0;
    if (auto it = listeners_.find(event); it != listeners_.end()) it->second.erase(id);
    return reply({true, "null"});
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    const json options = args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
    return file_dialog(name == "plugin:dialog|save", options, std::move(reply));
  }
  if (name == "plugin:opener|open_path") {
    // Granted without any scope: no path matches an allowed entry, so none opens.
    return reply({false, json_string("Not allowed to open this path")});
  }
  reply({false, json_string(unavailable_message(name))});
}

namespace {
// Keeps the chooser and the reply alive while the dialog is open; on_file_dialog_response frees
// it.
struct FileDialogState {
  GtkFileChooserNative* chooser;
  bool save, multiple;
  std::function<void(BridgeReply)> reply;
};

// Shapes the answer as the page expects it. Cancelling gives null. With "/tmp/a" chosen, a save or
// a single choice gives the string "/tmp/a", and a multiple choice gives the array ["/tmp/a"],
// even for one file.
BridgeReply dialog_result(bool save, bool multiple, const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return {true, "null"};
  if (save || !multiple) return {true, paths->empty() ? "null" : json((*paths)[0]).dump()};
  return {true, json(*paths).dump()};
}

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileDialogState*>(data);
  std::optional<std::vector<std::string>> paths;
  // Any response other than accept leaves paths without a value, which dialog_result reports as
  // cancelled. That differs from an accepted but empty choice when several files may be chosen:
  // the result is then an empty array.
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths->emplace_back(static_cast<char*>(f->data));
      // GTK hands over both the names and the list, so each name is freed after it is copied and
      // the list itself afterwards.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  state->reply(dialog_result(state->save, state->multiple, paths));
  // A native chooser is not a widget that its parent window owns. The reference from its creation
  // is held by this state and has to be dropped here.
  g_object_unref(state->chooser);
  delete state;
}
}  // namespace

void Shell::file_dialog(bool save, const json& options, std::function<void(BridgeReply)> reply) {
  // A save names one file, so "multiple" is ignored for it, also when a queued answer is used.
  const bool multiple = !save && options.value("multiple", false);
  std::optional<std::vector<std::string>> answer;
  if (pop_answer(answer)) return reply(dialog_result(save, multiple, answer));
  const std::string title = options.value("title", std::string());
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), window_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    const std::string path = options.value("defaultPath", std::string());
    if (!path.empty()) {
      // A full path such as "/tmp/a.json" sets folder and file; a bare "a.json" only proposes a
      // name and leaves the folder to the chooser. An open dialog does not read "defaultPath".
      if (g_path_is_absolute(path.c_str())) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
      } else {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), path.c_str());
      }
    }
  } else {
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  }
  auto* state = new FileDialogState{chooser, save, multiple, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Showing returns at once. The options may be gone by the time the user answers, so the state
  // holds what the response needs.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Runs the main loop until the application ends, then cleans up. The token expires first, so that
// late answers find the Shell gone. The global pointer is cleared next, and the GTK objects are
// released last.
int Shell::run() {
  const std::string id(context_.config.identity.identifier);
  // Without uniqueness each process gets its own window; a second start does not activate the
  // first one.
  app_ = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  *alive_ = false;
  alive_.reset();
  g_app_commands = nullptr;
  // The context is still null if activate did not get to run.
  if (web_context_ != nullptr) g_object_unref(web_context_);
  g_object_unref(app_);
  return status;
}

// Blocks until the window's application has ended and returns its status. The Shell lives on this
// stack frame, so what reaches it later has to go through the expired token.
int run(const ShellContext& context, ShellOptions options) {
  Shell shell(context, std::move(options));
  return shell.run();
}

#if DC_TEST_SEAMS
// Runs the script as the body of an asynchronous function, so it needs a "return" to give a value,
// and a promise is awaited. done gets JSON text: the value, "null" for undefined or a value
// without JSON, or an object with "error" if the script failed. The state is freed after that one
// call.
void ShellHandle::evaluate(std::string script, std::function<void(std::string)> done) {
  struct State {
    std::function<void(std::string)> done;
  };
  auto* state = new State{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      shell->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string out;
        if (value == nullptr) {
          out = json{{"error", error != nullptr ? error->message : "no value"}}.dump();
          if (error != nullptr) g_error_free(error);
        } else {
          gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        s->done(std::move(out));
        delete s;
      },
      state);
}

void ShellHandle::queue_dialog_answer(DialogAnswer answer) { shell->dialog_answers_.push_back(std::move(answer)); }
void ShellHandle::simulate_drop(std::vector<std::string> paths) { shell->simulate_drop(std::move(paths)); }

// Reads the window as GTK reports it, apart from the minimum size, which comes from the
// configuration. The window must still exist. Fields that are not filled, such as the icon size
// when there is no icon, stay zero.
ShellHandle::Geometry ShellHandle::geometry() const {
  Geometry g{};
  gtk_window_get_size(shell->window_, &g.width, &g.height);
  g.scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell->window_));
  g.min_width = static_cast<int>(shell->context_.config.main_window.min_width);
  g.min_height = static_cast<int>(shell->context_.config.main_window.min_height);
  g.resizable = gtk_window_get_resizable(shell->window_);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell->window_));
  // Derived rather than read: the window counts as maximizable if it can be resized, is realized
  // and has the normal type hint.
  g.maximizable = g.resizable && gdk != nullptr && (gdk_window_get_type_hint(gdk) == GDK_WINDOW_TYPE_HINT_NORMAL);
  g.title = gtk_window_get_title(shell->window_);
  g.label = gtk_window_get_role(shell->window_) != nullptr ? gtk_window_get_role(shell->window_) : "";
  if (GdkPixbuf* icon = gtk_window_get_icon(shell->window_); icon != nullptr) {
    g.icon_width = gdk_pixbuf_get_width(icon);
    g.icon_height = gdk_pixbuf_get_height(icon);
  }
  g.windows = static_cast<int>(g_list_length(gtk_application_get_windows(shell->app_)));
  return g;
}

void ShellHandle::resize(int width, int height) { gtk_window_resize(shell->window_, width, height); }

// Writes the visible part of the page to a PNG file. done gets false both when WebKit gives no
// picture and when the file cannot be written.
void ShellHandle::snapshot(std::string png_path, std::function<void(bool)> done) {
  struct State {
    std::string path;
    std::function<void(bool)> done;
  };
  auto* state = new State{std::move(png_path), std::move(done)};
  webkit_web_view_get_snapshot(
      shell->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = false;
        if (surface != nullptr) {
          ok = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done(ok);
        delete s;
      },
      state);
}

// The window may already be closed, so it is tested first. Destroying it clears the pointers
// through the destroy handler, and the application is then told to leave its main loop.
void ShellHandle::quit() {
  if (shell->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(shell->window_));
  g_application_quit(G_APPLICATION(shell->app_));
}
#endif

}  // namespace dovecask::ui::shell::window
