/*
 * Hosts the page in GTK windows and carries traffic between it and the core. WindowFace::create
 * prepares one shared State with a web context, an origin and a random token, and build_window
 * then wires each web view to it. Page calls enter through on_page_message, go to the core's
 * invoke, and their answers return through run_on_gtk; core events take the same hop and are run
 * as script in each window. Page files are answered by serve_asset, while the policy and load
 * handlers decide which addresses may load. Signal handlers hold raw pointers to State::Window
 * records, so the destructor must detach them before those records are freed.
 */
#include "shell/window_face.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::shell {

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::shell::window";
constexpr const char* kScheme = "app";
constexpr const char* kHandler = "vantrel";

// Runs `fn` on the GTK thread (at once when called there).
void run_on_gtk(std::function<void()> fn) {
  // The callable is copied to the heap because it may run after the caller has returned. The last
  // callback deletes it once GLib is done with the source.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes this a single run; keeping it would call the function again on
        // later loop turns.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Other schemes such as mailto: give false, so on_decide_policy refuses them instead of passing
// them to the opener.
bool is_web_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// "http://localhost:8080/some/path" → "http://localhost:8080".
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  // The search starts after the three characters of "://", or it would stop at the scheme's own
  // slashes. In the address above the scheme ends at 4, the search begins at 7 and finds the slash
  // at 21, so the first 21 characters are kept.
  auto path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

// Shared by the face and, through a weak pointer, by the core's event sink. WebKit callbacks get
// plain pointers to it or to a Window; the windows sit behind unique_ptr so that their addresses
// stay the same when the vector grows.
struct WindowFace::State : std::enable_shared_from_this<WindowFace::State> {
  struct Window {
    State* state = nullptr;
    std::string label;
    // Holds a reference of its own, taken in build_window and dropped in the destructor. The view
    // below is borrowed: its container owns it.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  std::shared_ptr<ShellCore> core;
  WindowFaceOptions options;
  std::string origin;
  // Written into the bridge script of our own top-level pages and compared on each message, so a
  // frame that was not given the script cannot make calls.
  std::string token = random_token();
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  std::uint64_t sink = 0;

  // Our own pages, and what pages may embed or open in place (blank, inline and blob frames).
  bool allowed(std::string_view uri) const {
    if (uri.starts_with(origin)) {
      std::string_view rest = uri.substr(origin.size());
      return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
    }
    // A blob address carries the origin that made it, so only blobs of our own origin are
    // accepted.
    return uri.starts_with("about:") || uri.starts_with("data:") ||
           uri.starts_with("blob:" + origin + "/");
  }

  void open_outside(const std::string& uri) {
    // A failure is only logged; the page is not told that the address did not open.
    auto opened = options.opener ? options.opener(uri) : open_with_system(uri);
    if (!opened) VLOG_ERROR("vantrel_iphone_lib", "打开外部链接失败: {}", opened.error());
  }

  void dispatch_event(const std::string& script) {
    // Must run on the GTK thread. The script is sent without a callback, so its result and its
    // errors are dropped.
    for (auto& w : windows)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
};

namespace {

using State = WindowFace::State;

// ---- assets -----------------------------------------------------------------------------------

struct AssetJob {
  // Shared ownership keeps the asset table alive while a worker thread reads from it.
  std::shared_ptr<const context::AppContext> context;
  std::string path;
  // Begins as a failure and is overwritten by the worker, so the finishing callback can test it in
  // either case.
  Result<context::ServedAsset> served = fail("not served");
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!state->allowed(uri)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not our origin: %s",
                                uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Decompressing a large script takes a while: it runs on GLib's worker threads, and the
  // request is finished back on the GTK thread.
  auto* job = new AssetJob{state->core->context_ptr(), webkit_uri_scheme_request_get_path(request)};
  // The callback runs in the main context that started the task, which is the GTK thread, after
  // the worker has returned. The request travels as callback data with an extra reference, because
  // WebKit's handler returns long before the answer is ready.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer req) {
        auto* request = static_cast<WebKitURISchemeRequest*>(req);
        auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
        // A failed lookup ends as a load error carrying the asset table's message, not as a page
        // with an error status.
        if (!job->served) {
          GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                      job->served.error().message.c_str());
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        } else {
          auto& served = *job->served;
          // g_bytes_new copies the data, so the stream can still be read after the task has
          // deleted the job.
          GBytes* bytes = g_bytes_new(served.bytes.data(), served.bytes.size());
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          WebKitURISchemeResponse* response =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.bytes.size()));
          webkit_uri_scheme_response_set_status(response, 200, nullptr);
          webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
          webkit_uri_scheme_request_finish_with_response(request, response);
          // The response and the stream hold their own references by now; these calls give up only
          // the ones created here.
          g_object_unref(response);
          g_object_unref(stream);
          g_bytes_unref(bytes);
        }
        // Balances the g_object_ref passed as callback data, on the error path as well as on
        // success.
        g_object_unref(request);
      },
      g_object_ref(request));
  // The task owns the job from here and deletes it with itself, so neither lambda may free it.
  g_task_set_task_data(task, job, [](gpointer d) { delete static_cast<AssetJob*>(d); });
  // Only the worker writes the result, and the callback reads it only after g_task_return_boolean,
  // so the job needs no lock.
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    job->served = job->context->assets.serve(job->path);
    // TRUE says just that the work has ended; success or failure is carried in job->served.
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

// ---- page calls -------------------------------------------------------------------------------

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<State::Window*>(data);
  State* state = window->state;
  gchar* text = jsc_value_to_string(value);
  // Exceptions are turned off here: malformed text gives a discarded value, which fails the
  // is_object test below and is refused like a wrong token.
  auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  // The type checks stand before each get because get<std::string>() throws on a value of another
  // type, and an exception must not pass through WebKit's C callback.
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      message["token"].get<std::string>() != state->token || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    VLOG_WARN(kLog, "refused a page message without the bridge's token");
    webkit_script_message_reply_return_error_message(reply, "forbidden");
    return TRUE;
  }

  // The answer may come after this handler has returned and from another thread, so the context
  // and the reply are kept alive with extra references. The lambda releases both when it has run,
  // so it must be called once per message: a second call would release them twice, and no call
  // would leak them.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  Reply answer([js, reply](bool ok, std::string json) {
    // The value is spliced in unquoted, so it must already be JSON text: true with 5 gives
    // {"ok":true,"value":5}, and a text value has to arrive with its own quotes.
    std::string result = std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"value":)" +
                         json + "}";
    // JavaScriptCore and WebKit objects are touched only after this hop to the GTK thread,
    // including the final releases.
    run_on_gtk([js, reply, result = std::move(result)] {
      JSCValue* v = jsc_value_new_string(js, result.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  Invoke call;
  call.command = message["cmd"].get<std::string>();
  auto args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
  // A missing "args" and an explicit null both become an empty object, so commands need not tell
  // them apart.
  if (args.is_null()) args = nlohmann::json::object();
  call.args = std::make_shared<const nlohmann::json>(std::move(args));
  call.reply = std::move(answer);
  // The caller's label comes from the window record and not from the message, so a page cannot
  // speak for another window.
  state->core->invoke(Caller{window->label, window->label}, std::move(call));
  return TRUE;
}

// ---- navigation -------------------------------------------------------------------------------

// Our own origin may be shown anywhere. A web address may load only inside a frame of our page
// (the support chat embeds the customer-chat service in a sandboxed frame). WebKit does not say at
// the navigation stage which frame navigates, so a web address that nobody followed is let through
// there and refused at the response when it would replace the page itself: the request may leave,
// but nothing it answers is shown. Links the user follows, in the page or in a frame, open in the
// user's browser instead, and no second web view opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<State::Window*>(data);
  // Responses are judged first because the code below casts the decision to a navigation decision,
  // which a response is not.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // FALSE leaves the choice to WebKit's default handling. Frames and subresources take this way;
    // only a document that would replace the whole page is checked.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (window->state->allowed(uri)) return FALSE;
    VLOG_WARN(kLog, "navigation refused: {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto kind = webkit_navigation_action_get_navigation_type(action);
  // A new-window request counts as followed even without a click. A script that sets the location
  // with no user gesture does not.
  bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                  webkit_navigation_action_is_user_gesture(action);

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (window->state->allowed(uri) || (!followed && is_web_address(uri)))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (followed && is_web_address(uri)) {
    VLOG_INFO(kLog, "outside address handed to the opener: {}", uri);
    window->state->open_outside(uri);
  } else {
    VLOG_WARN(kLog, "navigation refused: {}", uri);
  }
  return TRUE;
}

// A second line of defence: whatever a frame policy let through, the window's own page never
// leaves our origin.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<State::Window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // The view has no address before its first load, hence the null test.
  if (!uri || window->state->allowed(uri)) return;
  VLOG_WARN(kLog, "page left its origin for {}: stopped", uri);
  webkit_web_view_stop_loading(view);
  // Before the commit the old page is still in place and stopping is enough. Once the foreign page
  // is committed it has replaced ours, so the root is loaded again; that address is allowed, so
  // its own load events do not come back here.
  if (event == WEBKIT_LOAD_COMMITTED)
    webkit_web_view_load_uri(view, (window->state->origin + "/").c_str());
}

// A null answer tells WebKit to make no new view for window.open and the like.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  VLOG_ERROR(kLog, "the page's web process ended ({}): reloading", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

GdkPixbuf* icon_pixbuf(const context::Icon& icon) {
  // Four bytes per pixel are required: a 32 by 32 icon must hold exactly 4096. The check keeps
  // GdkPixbuf from reading past the buffer, and widening before the multiplication keeps a large
  // product from wrapping.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 ||
      icon.rgba.empty())
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Rows are packed without padding, so the row stride is width times 4. The pixbuf keeps its own
  // reference to the bytes; the caller must unref the pixbuf.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::unique_ptr<WindowFace> WindowFace::create(std::shared_ptr<ShellCore> core,
                                               WindowFaceOptions options) {
  auto state = std::make_shared<State>();
  state->core = std::move(core);
  state->options = std::move(options);
  // A development address is cut to its origin here, while build_window still loads the full
  // address.
  state->origin = state->options.dev_url ? origin_of(*state->options.dev_url)
                                         : std::string(kScheme) + "://localhost";

  WebKitWebsiteDataManager* data = nullptr;
  // Without a data directory the storage lives in memory only and is gone when the program ends.
  if (state->options.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto base = state->options.data_dir / "webview";
    data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                           "base-cache-directory", (base / "cache").c_str(),
                                           nullptr);
  }
  state->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // The handler receives a plain pointer, so the state must outlive any request made through this
  // context.
  webkit_web_context_register_uri_scheme(state->context, kScheme, serve_asset, state.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // Events reach every window of this face, on the GTK thread.
  std::weak_ptr<State> weak = state;
  // The sink holds the state weakly: the state owns the core, so a strong pointer kept by the core
  // would tie the two together for good. An event still queued when the face goes away finds the
  // lock empty and does nothing.
  state->sink = state->core->add_event_sink([weak](const std::string& name,
                                                   const std::string& payload) {
    run_on_gtk([weak, script = event_script(name, payload)] {
      if (auto s = weak.lock()) s->dispatch_event(script);
    });
  });
  return std::unique_ptr<WindowFace>(new WindowFace(std::move(state)));
}

WindowFace::WindowFace(std::shared_ptr<State> state) : state_(std::move(state)) {}

WindowFace::~WindowFace() {
  // The sink goes first so that no new events are queued for windows being taken down.
  state_->core->remove_event_sink(state_->sink);
  for (auto& w : state_->windows) {
    // Handlers are detached before the widget is destroyed, since signals sent during destruction
    // would otherwise use a record about to be freed. The content manager is reached through the
    // view, so it too has to come before the destroy call.
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view),
                                         w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->window);
  }
  state_->windows.clear();
  g_object_unref(state_->context);
}

Result<GtkWindow*> WindowFace::build_window(const context::WindowConfig& config) {
  // Labels must be unique, because window() and webview() return the first match.
  if (window(config.label)) return failf("a window labelled {} exists already", config.label);
  auto w = std::make_unique<State::Window>();
  w->state = state_.get();
  w->label = config.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal detail after "::" has to equal the registered handler name.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_page_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  BridgeTransport transport{BridgeTransport::Kind::WebKit, kHandler, state_->token, {}};
  std::string bridge = bridge_script(state_->core->context(), config.label, transport);
  std::string own_pages = state_->origin + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  // The script carries the token, so it is limited to the top frame and to our own addresses; an
  // embedded frame gets neither bridge nor token. Injecting at document start makes the bridge
  // ready before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The web context and the content manager can be set only while the view is being constructed,
  // hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  w->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, state_->options.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   w.get());

  auto* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK keeps its own reference to a toplevel window; this extra one keeps the pointer valid until
  // the destructor releases it.
  g_object_ref_sink(win);
  w->window = win;
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  // The minimum is the page's (inner) size: it is set on the web view, not on the frame.
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.min_width.value_or(-1)),
                              static_cast<int>(config.min_height.value_or(-1)));
  // GDK takes both limits at once, so a missing side gets G_MAXSHORT: a record with only a maximum
  // width of 800 yields 800 by 32767.
  if (config.max_width || config.max_height) {
    GdkGeometry geometry{};
    geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  if (config.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, config.focus);
  gtk_window_set_focus_on_map(win, config.focus);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A position is applied only when both coordinates are given; one alone is ignored.
  if (config.x && config.y) gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (GdkPixbuf* icon = icon_pixbuf(state_->core->context().settings.default_icon)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  std::string page = state_->options.dev_url ? *state_->options.dev_url : state_->origin;
  if (!page.ends_with('/')) page += '/';
  // The entry document is opened at the root: the page's router addresses its screens by path
  // under "/" and knows no "/index.html" (the asset table serves the root as that document).
  if (config.url != "index.html") page += config.url;
  webkit_web_view_load_uri(view, page.c_str());
  // Showing all includes the web view inside. When the record is not visible neither widget is
  // shown, so whoever shows the window later must show the view too.
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(win));

  // Moving the unique_ptr does not move the record, so the pointers given to the signal handlers
  // above stay valid. From here the window is found by label and receives events.
  state_->windows.push_back(std::move(w));
  return win;
}

GtkWindow* WindowFace::window(const std::string& label) const {
  for (auto& w : state_->windows)
    if (w->label == label) return w->window;
  return nullptr;
}

WebKitWebView* WindowFace::webview(const std::string& label) const {
  for (auto& w : state_->windows)
    if (w->label == label) return w->view;
  return nullptr;
}

const std::string& WindowFace::origin() const { return state_->origin; }

void WindowFace::save_snapshot(const std::string& label, std::filesystem::path png,
                               std::function<void(Result<>)> done) {
  WebKitWebView* view = webview(label);
  // With an unknown label `done` is called at once, before this method returns; otherwise it runs
  // later from the snapshot callback. Each path calls it once.
  if (!view) {
    done(failf("no window {}", label));
    return;
  }
  struct Job {
    std::filesystem::path png;
    std::function<void(Result<>)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the job on each of the exits below.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string message = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          job->done(fail(message));
          return;
        }
        auto status = cairo_surface_write_to_png(surface, job->png.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) job->done(failf("cannot write {}", job->png.string()));
        else job->done({});
      },
      new Job{std::move(png), std::move(done)});
}

Result<> open_with_system(const std::string& url) {
  GError* error = nullptr;
  // Success means that a handler was launched, not that the address was reached.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace vantrel_iphone_lib::shell
