#include "app/main_window.hpp"

#include <chrono>
#include <thread>

#include "api/update_app.hpp"
#include "secure/events.hpp"
#include "api/version_check.hpp"
#include "apple/client_center/client_center.hpp"
#include "open_api/connection.hpp"
#include "platform/single_instance.hpp"
#include "store/emits.hpp"
#include "utils/fatal.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

// Last: the X11 headers define macros (ClientMessage, ...) that clash with our names.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace vantrel_iphone_lib::app {

namespace {
constexpr std::string_view kLog = "vantrel_iphone_lib";
}

// A window of the face, as the event handlers see it.
class GtkAppWindow : public AppWindow {
 public:
  GtkAppWindow(ShellApp& app, std::string label, GtkWindow* window)
      : app_(app), label_(std::move(label)), window_(window) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  }
  ~GtkAppWindow() override {
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  }

  std::string label() const override { return label_; }
  bool is_maximized() override {
    if (!window_) return false;
    if (gtk_window_is_maximized(window_)) return true;
    // Minimized windows still carry the state they come back in.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
  }
  void set_skip_taskbar(bool skip) override {
    if (window_) gtk_window_set_skip_taskbar_hint(window_, skip);
  }
  void minimize() override {
    if (window_) gtk_window_iconify(window_);
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(window_);
  }
  void show() override {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
  }
  void maximize() override {
    if (window_) gtk_window_maximize(window_);
  }
  void set_focus() override {
    if (!window_) return;
    if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(window_))) gtk_widget_grab_focus(page);
  }
  void set_foreground() override {
    if (window_) gtk_window_present_with_time(window_, event_time());
  }
  void request_user_attention() override {
    if (window_) gtk_window_set_urgency_hint(window_, TRUE);
  }

 private:
  // The X server's time stands for a user action: desktops that prevent focus stealing let a
  // window come forward with it.
  guint32 event_time() const {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
#endif
    return GDK_CURRENT_TIME;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    on_window_event(*self, event);
    return event.prevent_close ? TRUE : FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    gtk_window_set_urgency_hint(self->window_, FALSE);  // the attention asked for is given
    WindowEvent event;
    event.kind = WindowEvent::Kind::focus_changed;
    event.focused = true;
    on_window_event(*self, event);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    on_window_event(*self, event);
    if (event.task) self->app_.destroy_tasks_.push_back(std::move(event.task));
    g_signal_handlers_disconnect_by_data(self->window_, self);
    self->window_ = nullptr;
  }

  ShellApp& app_;
  std::string label_;
  GtkWindow* window_;
};

ShellApp::ShellApp(std::shared_ptr<shell::ShellCore> core, std::unique_ptr<shell::WindowFace> face)
    : core_(std::move(core)), face_(std::move(face)) {}

ShellApp::~ShellApp() { close(); }

AppWindow* ShellApp::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* ShellApp::native_window(const std::string& label) const {
  return face_ ? face_->window(label) : nullptr;
}

void ShellApp::exit(int code) {
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

AppWindow& ShellApp::adopt_window(const std::string& label, GtkWindow* window) {
  auto& slot = windows_[label];
  slot = std::make_unique<GtkAppWindow>(*this, label, window);
  return *slot;
}

void ShellApp::close() {
  tray_.reset();
  face_.reset();
  windows_.clear();
  // Nothing needs the helper's end to finish, but a program that ends at once would cut it off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& task : destroy_tasks_)
    while (!task.finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  destroy_tasks_.clear();
}

Result<void> setup_app(ShellApp& app) {
  const auto& settings = app.core().context().settings;
  if (settings.windows.empty()) fatal("获取window窗体错误!");
  const auto& config = settings.windows.front();
  // The face denies every request for a new window, opening http and https addresses in the
  // user's browser instead.
  auto built = app.face().build_window(config);
  if (!built) return std::unexpected(built.error());
  GtkWindow* window = *built;
  app.adopt_window(config.label, window);

  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(kWindowIconFile, nullptr)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  if (settings.default_icon.rgba.empty()) fatal("the application has no default window icon");
  auto folder = platform::single_instance::runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  TrayOptions tray;
  tray.id = settings.identifier;
  tray.title = settings.product_name;
  tray.icon = settings.default_icon;
  tray.items = {{std::string(kTrayShow), "显示"}, {std::string(kTrayQuit), "退出"}};
  tray.on_menu = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  tray.on_icon = [&app](TrayIconEvent event) { on_tray_icon_event(app, event); };
  tray.icon_folder = *folder;
  auto made = Tray::create(std::move(tray));
  if (!made) return std::unexpected(made.error());
  app.set_tray(std::move(*made));

  // An update hand-over ends the program the way the tray's "quit" does, on the window's thread.
  auto update = api::update_app::update_settings();
  update.exit_program = [&app](int code) {
    auto* request = new std::pair<ShellApp*, int>(&app, code);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<ShellApp*, int>> r(static_cast<std::pair<ShellApp*, int>*>(data));
          r->first->exit(r->second);
          return G_SOURCE_REMOVE;
        },
        request);
  };
  api::update_app::use_update_settings(std::move(update));

  start_background_tasks(app.core().handle(), {app.face().origin()});
  return {};
}

void start_background_tasks(shell::AppHandle handle, std::vector<std::string> page_origins) {
  auto executor = runtime::program().executor();
  runtime::spawn(executor, store::emits::init(handle), "event store take-over",
                 std::string(kLog));
  // The center takes the listener that start-up kept in the settings store, so the port the page
  // reads with get_ws_port is served from the first moment; it lives as long as the program.
  // The Open API lets the same pages announce themselves; its listener starts when the page asks.
  open_api::connection::program_open_api().set_page_origins(page_origins);
  apple::client_center::StartOptions options;
  options.allowed_origins = std::move(page_origins);
  options.receive_event = [] { return secure::api::run_receive_event(); };
  (void)apple::client_center::start(std::move(options), executor);
  runtime::spawn(executor, rascal_update_loop(), "check_rascal_update", std::string(kLog));
  runtime::spawn(executor, check_update(handle), "check_update", std::string(kLog));
}

}  // namespace vantrel_iphone_lib::app
