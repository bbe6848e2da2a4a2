#include "app/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

namespace vantrel_iphone_lib::app {

struct Tray::State {
  TrayOptions options;
  GdkPixbuf* picture = nullptr;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;

  ~State() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      // The desktop's copy of the menu may keep its items a while: they must not call back.
      GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
      g_list_free(items);
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (picture) g_object_unref(picture);
  }
};

namespace {

constexpr const char* kStateKey = "vantrel-tray-state";
constexpr const char* kIconName = "vantrel-tray";

Tray::State* state_of(gpointer object) {
  return static_cast<Tray::State*>(g_object_get_data(G_OBJECT(object), kStateKey));
}

// ---- the X11 tray icon, for desktops without a status area --------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what X11 system trays embed

// The icon's handlers get the indicator, which answers its tray state while the tray lives.
gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
  Tray::State* state = state_of(indicator);
  if (state && event->button == 1 && event->type == GDK_2BUTTON_PRESS && state->options.on_icon)
    state->options.on_icon(TrayIconEvent::left_double_click);
  return FALSE;
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
  Tray::State* state = state_of(indicator);
  if (state && event->button == 1 && state->options.on_icon)
    state->options.on_icon(TrayIconEvent::left_click_up);
  return FALSE;
}

void on_icon_menu(GtkStatusIcon* icon, guint button, guint time, gpointer indicator) {
  Tray::State* state = state_of(indicator);
  if (!state) return;
  gtk_menu_popup(GTK_MENU(state->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

GtkStatusIcon* make_x11_icon(AppIndicator* indicator) {
  Tray::State* state = state_of(indicator);
  if (!state) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(state->picture);
  gtk_status_icon_set_title(icon, state->options.title.c_str());
  gtk_status_icon_set_tooltip_text(icon, state->options.title.c_str());
  // Disconnected by GLib when the indicator goes.
  g_signal_connect_object(icon, "button-press-event", G_CALLBACK(on_icon_press), indicator,
                          GConnectFlags(0));
  g_signal_connect_object(icon, "button-release-event", G_CALLBACK(on_icon_release), indicator,
                          GConnectFlags(0));
  g_signal_connect_object(icon, "popup-menu", G_CALLBACK(on_icon_menu), indicator,
                          GConnectFlags(0));
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void drop_x11_icon(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator with its X11 stand-in replaced by ours (the library's own opens the menu on a
// left click).
GType tray_indicator_type() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VantrelTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = make_x11_icon;
        indicator_class->unfallback = drop_x11_icon;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-tray-id"));
  if (id && state->options.on_menu) state->options.on_menu(id);
}

GdkPixbuf* picture_of(const context::Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return picture;
}

// Writes the picture where the desktop can load it by name; replaced whole, never half written.
Result<void> write_picture(GdkPixbuf* picture, const std::filesystem::path& folder) {
  auto file = folder / (std::string(kIconName) + ".png");
  auto temporary = folder / (std::string(kIconName) + "." + std::to_string(::getpid()) + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture, temporary.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
    return fail(message);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return failf("cannot write the tray icon {}: {}", file.string(), ec.message());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->picture = picture_of(state->options.icon);
  if (!state->picture) return fail("the tray icon is not a picture");
  if (auto written = write_picture(state->picture, state->options.icon_folder); !written)
    return std::unexpected(written.error());

  state->menu = gtk_menu_new();
  g_object_ref_sink(state->menu);
  GtkWidget* first = nullptr;
  for (const auto& item : state->options.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(entry), "vantrel-tray-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activated), state.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), entry);
    if (!first) first = entry;
  }
  gtk_widget_show_all(state->menu);

  auto* indicator = static_cast<AppIndicator*>(g_object_new(
      tray_indicator_type(), "id", state->options.id.c_str(), "category", "ApplicationStatus",
      "icon-theme-path", state->options.icon_folder.c_str(), nullptr));
  if (!indicator) return fail("the tray icon cannot be made");
  state->indicator = indicator;
  g_object_set_data(G_OBJECT(indicator), kStateKey, state.get());
  app_indicator_set_title(indicator, state->options.title.c_str());
  app_indicator_set_icon_full(indicator, kIconName, state->options.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(state->menu));
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() {
  if (state_->indicator) {
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_set_data(G_OBJECT(state_->indicator), kStateKey, nullptr);
  }
}

}  // namespace vantrel_iphone_lib::app
