/*
 * Keeps one tray icon visible by either of two routes: a D-Bus item registered with the desktop's
 * watcher, or a GtkStatusIcon when that registration fails or ends. Tray::create checks the
 * picture, writes it to disk, builds the GTK menu and starts connect(). From there control moves
 * through callbacks: on_connected exports the two objects and watches for the watcher,
 * register_item announces the item, and on_registered hides the X11 icon once the reply is good.
 * The callbacks share one State by raw pointer, so drop_link() and the destructor must detach them
 * before it goes.
 */
#include "app/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::app {

namespace {

constexpr const char* kLog = "vantrel_iphone_lib::app::tray";
constexpr const char* kIconName = "vantrel-tray";

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A session bus that cannot be reached is tried again after this long, doubled each time.
constexpr guint kFirstRetrySeconds = 2;
constexpr guint kLastRetrySeconds = 60;

// The status notifier item and its menu (the dbusmenu protocol), as far as a fixed menu of plain
// entries needs them.
constexpr const char* kInterfacesXml = R"(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconThemePath' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='OverlayIconName' type='s' access='read'/>
    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionMovieName' type='s' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewAttentionIcon'/>
    <signal name='NewOverlayIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'><arg type='s'/></signal>
  </interface>
  <interface name='com.canonical.dbusmenu'>
    <method name='GetLayout'>
      <arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' direction='in'/>
      <arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/>
    </method>
    <method name='GetGroupProperties'>
      <arg type='ai' direction='in'/><arg type='as' direction='in'/><arg type='a(ia{sv})' direction='out'/>
    </method>
    <method name='GetProperty'>
      <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>
    </method>
    <method name='Event'>
      <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='u' direction='in'/>
    </method>
    <method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>
    <method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>
    <method name='AboutToShowGroup'>
      <arg type='ai' direction='in'/><arg type='ai' direction='out'/><arg type='ai' direction='out'/>
    </method>
    <property name='Version' type='u' access='read'/>
    <property name='TextDirection' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='IconThemePath' type='as' access='read'/>
    <signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>
    <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>
    <signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>
  </interface>
</node>)";

// Parsed once; kept for the life of the process.
GDBusNodeInfo* interfaces() {
  // The static initialiser runs a single time, so a failed parse is remembered too: later calls
  // return the same null without parsing again. Callers index the result, interfaces[0] being the
  // item and interfaces[1] the menu, so the order of the two interfaces in the XML matters.
  static GDBusNodeInfo* node = [] {
    GError* error = nullptr;
    GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kInterfacesXml, &error);
    if (!parsed) {
      VLOG_ERROR(kLog, "tray interfaces: {}", error ? error->message : "unreadable");
      if (error) g_error_free(error);
    }
    return parsed;
  }();
  return node;
}

// Takes over the error: the text is copied before the error is freed, and the caller must not use
// or free the pointer afterwards. Null is accepted and gives a fixed text.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What an asynchronous call hands to its callback: the tray's state, to be touched only while
// the link the call belongs to stands (the tray's end or a dropped link cancels it first).
struct Pending {
  // A raw pointer that may dangle once the tray has ended, so callbacks get at it through live(),
  // which asks the cancellable first.
  Tray::State* state;
  GCancellable* link;
  // Holds its own reference to the cancellable, because drop_link() releases the state's reference
  // while a callback may still be on its way and has to ask whether it was cancelled.
  Pending(Tray::State* s, GCancellable* c) : state(s), link(G_CANCELLABLE(g_object_ref(c))) {}
  ~Pending() { g_object_unref(link); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // The state, or null when the link is gone.
  Tray::State* live() const { return g_cancellable_is_cancelled(link) ? nullptr : state; }
};

}  // namespace

// Its address is handed to GTK signals, D-Bus registrations and the retry timer, so the object
// must stay where it is on the heap and undo those ties before it ends.
struct Tray::State {
  TrayOptions options;
  // An owned reference, null until create() has accepted the icon; both the PNG file and the X11
  // icon are made from it.
  GdkPixbuf* picture = nullptr;
  GtkWidget* menu = nullptr;          // the X11 icon's menu
  GtkStatusIcon* x11_icon = nullptr;  // made the first time no status area takes the item

  // The link to the session bus: a connection of our own, so that it can be dropped and made
  // again without touching anyone else's, and so that a bus that goes away does not end the
  // program. Everything under it is cancelled with `link_cancel`.
  GCancellable* link_cancel = nullptr;
  // Owned, and null unless on_connected() has taken over a finished connection. The ids below
  // belong to this connection, with zero meaning that the step was not reached.
  GDBusConnection* bus = nullptr;
  gulong closed_handler = 0;
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  // True from an accepted registration until the watcher vanishes or the link is dropped.
  bool in_status_area = false;

  // Non-zero while a retry is waiting, which keeps a second timer from being started.
  guint retry_timer = 0;
  guint retry_seconds = kFirstRetrySeconds;
  // Keeps repeated retries from writing the same warning each time; a successful connection clears
  // it, so a later loss is reported again.
  bool bus_missing_logged = false;

  ~State();

  void connect();
  void drop_link();
  void retry_later();
  void show_x11_icon(bool shown);
  void register_item();

  static void on_connected(GObject*, GAsyncResult* result, gpointer data);
  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
};

namespace {

// ---- the X11 tray icon, for desktops without a status area --------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what X11 system trays embed

gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  // GDK reports a double click as press, release, press, double press, release. The handler
  // therefore sees left_click_up, then left_double_click, then left_click_up again, and must bear
  // being called three times.
  auto* state = static_cast<Tray::State*>(data);
  if (event->button == 1 && event->type == GDK_2BUTTON_PRESS && state->options.on_icon)
    state->options.on_icon(TrayIconEvent::left_double_click);
  // FALSE lets GTK go on handling the event, here and in the release handler.
  return FALSE;
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  if (event->button == 1 && state->options.on_icon) state->options.on_icon(TrayIconEvent::left_click_up);
  return FALSE;
}

void on_icon_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  // The icon is passed as the data of gtk_status_icon_position_menu, which places the menu beside
  // it. Button and time come from the triggering event, as GTK needs them for the menu's grab.
  gtk_menu_popup(GTK_MENU(state->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

// The caller owns the returned reference. The handlers keep the bare state pointer, so the icon
// has to be given up through drop_x11_icon() before the state ends.
GtkStatusIcon* make_x11_icon(Tray::State* state) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(state->picture);
  gtk_status_icon_set_title(icon, state->options.title.c_str());
  gtk_status_icon_set_tooltip_text(icon, state->options.title.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_icon_press), state);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), state);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_menu), state);
  return icon;
}

void set_x11_icon_visible(GtkStatusIcon* icon, bool visible) {
  gtk_status_icon_set_visible(icon, visible ? TRUE : FALSE);
}

void drop_x11_icon(GtkStatusIcon* icon, Tray::State* state) {
  // Handlers go first, so that nothing that happens during hiding, or while somebody else still
  // holds the icon, reaches a state that is being destroyed.
  g_signal_handlers_disconnect_by_data(icon, state);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  // The id is the copy that create() attached to the menu item and that is freed together with it.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantrel-tray-id"));
  if (id && state->options.on_menu) state->options.on_menu(id);
}

// ---- the status notifier item -------------------------------------------------------------------

// The icon as the item protocol carries it: ARGB, 32 bits a pixel, in network byte order.
GVariant* pixmaps_of(const context::Icon& icon) {
  // Moves the alpha byte of each pixel to the front: the RGBA bytes 10, 20, 30, 255 become 255,
  // 10, 20, 30. Since single bytes are placed, the result is the same on little and big endian
  // machines.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // Testing i + 3 keeps the reads inside the buffer: 8 bytes give i = 0 and 4, and a trailing
  // incomplete pixel would be left out.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  // The array copies the bytes, so `argb` may go out of scope while the variant lives on. The
  // builder then takes over this floating value through the @ in its format.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width),
                        static_cast<gint32>(icon.height), bytes);
  return g_variant_builder_end(&list);
}

// The element type has to be named, as an empty array has no element to infer it from.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers property reads with new floating values, which GDBus takes over. The names must stay in
// step with kInterfacesXml: GDBus turns down undeclared properties itself, so the error at the end
// is met only by one that is declared there but not handled here.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  const auto& o = state->options;
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(o.id.c_str());
  if (p == "Title") return g_variant_new_string(o.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // Together with IconThemePath this names the file that write_picture() made; IconPixmap carries
  // the same picture as bytes for desktops that do not load it by name.
  if (p == "IconName") return g_variant_new_string(kIconName);
  if (p == "IconThemePath") return g_variant_new_string(o.icon_folder.c_str());
  if (p == "IconPixmap") return pixmaps_of(o.icon);
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  // The title fills the third field, the tooltip's heading; the icon name, the pictures and the
  // longer text stay empty.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), o.title.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  // The null value is an empty reply. It is sent whatever the method, so ContextMenu and Scroll
  // are answered although nothing else is done for them.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Last: a handler may end the program's loop.
  const std::string_view m = method;
  if (m == "Activate") {
    if (state->options.on_icon) state->options.on_icon(TrayIconEvent::left_click_up);
  } else if (m == "SecondaryActivate") {
    // The emptiness test must come first, since front() of an empty vector is undefined.
    if (!state->options.items.empty() && state->options.on_menu)
      state->options.on_menu(state->options.items.front().id);
  }
}

// ---- its menu: the root (id 0) and one entry a menu item (ids from 1) --------------------------

constexpr guint32 kMenuRevision = 1;

// Turns a menu id into an item: with three items, ids 1 to 3 give items[0] to items[2], while 0
// and 4 give null. Testing id < 1 first matters, because a negative id cast to std::size_t would
// become a huge number. The pointer stays good because the items are not changed after create().
const TrayOptions::Item* entry_of(const Tray::State& state, gint32 id) {
  if (id < 1 || static_cast<std::size_t>(id) > state.options.items.size()) return nullptr;
  return &state.options.items[static_cast<std::size_t>(id) - 1];
}

// A missing or empty list of names asks for everything, so it matches whatever name is tested.
bool wanted(const char* const* names, std::string_view name) {
  if (!names || !names[0]) return true;
  for (auto* n = names; *n; ++n)
    if (name == *n) return true;
  return false;
}

// Builds the property dictionary of one node, limited to the requested names. An unknown id gives
// an empty dictionary and no error, so callers test is_node() first.
GVariant* node_properties(const Tray::State& state, gint32 id, const char* const* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const auto* entry = entry_of(state, id)) {
    if (wanted(names, "label"))
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry->text.c_str()));
    if (wanted(names, "enabled"))
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible"))
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Builds a node and, for the root, its children. Depth 0 leaves the children out, depth 1 includes
// them, and a negative depth counts as unlimited. With -1 the entries are called with -2, yet the
// recursion stops there, because a node other than the root adds no children.
GVariant* layout_of(const Tray::State& state, gint32 id, gint32 depth, const char* const* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (std::size_t i = 1; i <= state.options.items.size(); ++i)
      g_variant_builder_add(&children, "v",
                            layout_of(state, static_cast<gint32>(i), depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", id, node_properties(state, id, names),
                       g_variant_builder_end(&children));
}

// Valid ids run from 0, the root, up to the number of items.
bool is_node(const Tray::State& state, gint32 id) { return id == 0 || entry_of(state, id); }

// A click on an entry: its id for the menu handler, or none.
std::optional<std::string> clicked_entry(const Tray::State& state, gint32 id, std::string_view event) {
  // The root has no entry, so a click on it yields nothing, and neither do events other than
  // "clicked".
  const auto* entry = entry_of(state, id);
  if (!entry || event != "clicked") return std::nullopt;
  // Returns a copy, which callers can keep until after the D-Bus reply has been sent.
  return entry->id;
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer) {
  const std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  // A length of 0 permits the null pointer and gives an empty string array.
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Serves the menu protocol from the fixed item list. GDBus has checked the argument types against
// the XML before this runs, which the g_variant_get() formats rely on. A branch must answer the
// invocation exactly once, with a value or an error, as the answer gives up the invocation.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    const char** names = nullptr;
    // With ^a&s the array is ours but its strings still belong to `parameters`. That is why
    // g_free() releases it below; g_strfreev() would free strings that are not ours.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
    // Without this test an unknown parent would be answered with a node that has no properties.
    if (is_node(*state, parent)) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout_of(*state, parent, depth, names)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", parent);
    }
    g_free(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    const char** names = nullptr;
    g_variant_get(parameters, "(@ai^a&s)", &ids, &names);
    gsize count = 0;
    // `wanted_ids` points into `ids`, so `ids` may be released only after the loops below have
    // finished.
    const gint32* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
    // Unknown ids are left out without an error, unlike in GetLayout, so the answer can be shorter
    // than the request.
    auto add = [&](gint32 id) {
      if (is_node(*state, id))
        g_variant_builder_add(&list, "(i@a{sv})", id, node_properties(*state, id, names));
    };
    // An empty request means the whole menu: with two items, ids 0, 1 and 2 are added, and the
    // second loop then has nothing to do.
    if (count == 0)
      for (gint32 id = 0; id <= static_cast<gint32>(state->options.items.size()); ++id) add(id);
    for (gsize i = 0; i < count; ++i) add(wanted_ids[i]);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&list)));
    g_variant_unref(ids);
    g_free(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // A filter of one name, so the dictionary built from it holds that property or nothing.
    const char* const names[] = {name, nullptr};
    GVariant* props = is_node(*state, id) ? node_properties(*state, id, names) : nullptr;
    // The lookup returns the value unwrapped from its variant and with its own reference, so it
    // outlives the dictionary released next.
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // node_properties() returns a floating reference. Sinking it first makes it ours, and dropping
    // it then frees the dictionary.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (value) {
      // The reply takes a reference of its own, so ours is still to be released afterwards.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of menu item %d", name, id);
    }
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // The two nulls skip the event's data and timestamp, which are not used here.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Worked out before the reply, because `event` points into the parameters, and those may be
    // gone once the invocation has been answered.
    auto clicked = clicked_entry(*state, id, event);
    if (is_node(*state, id)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item %d", id);
    }
    // Last: a handler may end the program's loop.
    if (clicked && state->options.on_menu) state->options.on_menu(*clicked);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Holds copies of the ids in the order of the events, so the handlers can run after the
    // iterator is freed and the reply is sent. Two clicks on one entry call the handler twice.
    std::vector<std::string> clicked;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      // Ids that do not exist are collected and reported back; the remaining events of the group
      // still count.
      if (!is_node(*state, id)) g_variant_builder_add(&errors, "i", id);
      if (auto entry = clicked_entry(*state, id, event)) clicked.push_back(*entry);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // A handler may end the program's loop, but the tray itself lives on until it is destroyed.
    for (const auto& entry : clicked)
      if (state->options.on_menu) state->options.on_menu(entry);
  } else if (m == "AboutToShow") {
    // FALSE says that the layout need not be fetched again before showing. That holds because the
    // items are fixed at creation, which is also why the menu revision stays the same.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

// The setter is null in both tables, which fits the XML: its properties are declared as read only.
const GDBusInterfaceVTable kItemTable{item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuTable{menu_call, menu_property, nullptr, {}};

GdkPixbuf* picture_of(const context::Icon& icon) {
  // The pixel data must match the size exactly: 32 by 32 needs 4096 bytes. A shorter buffer would
  // make GdkPixbuf read past its end. The cast makes the product be computed in std::size_t.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  // g_bytes_new() copies the pixels and the picture keeps its own reference to the copy, so it
  // depends neither on the icon nor on our reference.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Rows follow one another without padding, so the row stride is four times the width.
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
  // The temporary file lies in the same folder, so the rename stays within one file system and can
  // replace the old file in one step. The process id, as in vantrel-tray.4321.png, keeps two
  // running processes from writing to the same temporary file.
  auto temporary = folder / (std::string(kIconName) + "." + std::to_string(::getpid()) + ".png");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture, temporary.c_str(), "png", &error, nullptr))
    return fail(error ? take_message(error) : std::string("cannot write the tray icon"));
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return failf("cannot write the tray icon {}: {}", file.string(), ec.message());
  }
  return {};
}

}  // namespace

// ---- the link to the desktop --------------------------------------------------------------------

void Tray::State::connect() {
  // Starts one attempt to reach the session bus. It expects that no link stands, as in a new state
  // or after drop_link(), because it overwrites `link_cancel`.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Without an address no link was begun, so there is nothing to drop: the X11 icon is shown and
  // another attempt is planned.
  if (!address) {
    const std::string reason = take_message(error);
    if (!bus_missing_logged)
      VLOG_WARN(kLog, "no session bus ({}): the tray icon goes to the X11 system tray", reason);
    bus_missing_logged = true;
    show_x11_icon(true);
    retry_later();
    return;
  }
  // A fresh cancellable for each attempt, since a cancelled one stays cancelled and would stop the
  // next attempt at once.
  link_cancel = g_cancellable_new();
  // GIO calls back after a cancellation as well, so the Pending given here is freed by
  // on_connected() in either case. The message bus flag makes the connection greet the bus and
  // receive the unique name that register_item() sends.
  g_dbus_connection_new_for_address(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, link_cancel, &State::on_connected, new Pending(this, link_cancel));
  g_free(address);
}

void Tray::State::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  // Takes the ownership back, so that Pending is freed on whichever path the function returns.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  // Must come before the test of live(): even for a dropped link the result may carry a connection
  // or an error that has to be released.
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  State* state = pending->live();
  if (!state) {  // the tray is gone or the link was dropped
    if (connection) {
      // The connection may have been finished just before the cancellation; closing it keeps it
      // from lingering on the bus without an owner.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (error) g_error_free(error);
    return;
  }
  if (!connection) {
    const std::string reason = take_message(error);
    if (!state->bus_missing_logged)
      VLOG_WARN(kLog, "the session bus cannot be reached ({}): the tray icon goes to the X11 system tray",
                reason);
    state->bus_missing_logged = true;
    // Releases the cancellable of the failed attempt, so that the retry can set up its own.
    state->drop_link();
    state->show_x11_icon(true);
    state->retry_later();
    return;
  }
  if (state->bus_missing_logged) VLOG_INFO(kLog, "the session bus is reached");
  state->bus_missing_logged = false;
  // A success starts the waiting times over, so after a later loss the first retry comes quickly
  // again.
  state->retry_seconds = kFirstRetrySeconds;
  // Takes over the reference from the finish call; drop_link() releases it.
  state->bus = connection;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  state->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&State::on_closed), state);

  GDBusNodeInfo* node = interfaces();
  if (node) {
    // Both objects have to stand before the watcher is watched, because registering invites the
    // desktop to read them. The menu is tried only after the item has succeeded, so `error` is not
    // set twice.
    state->item_object = g_dbus_connection_register_object(connection, kItemPath, node->interfaces[0],
                                                           &kItemTable, state, nullptr, &error);
    if (state->item_object)
      state->menu_object = g_dbus_connection_register_object(
          connection, kMenuPath, node->interfaces[1], &kMenuTable, state, nullptr, &error);
  }
  // If the XML could not be parsed, `error` is still null, which take_message() accepts. No retry
  // is planned on this path, so the X11 icon stays.
  if (!node || !state->item_object || !state->menu_object) {
    VLOG_ERROR(kLog, "the tray icon cannot be offered on the session bus: {}", take_message(error));
    state->drop_link();
    state->show_x11_icon(true);
    return;
  }
  // Called at once with what is known now, and again whenever the status area comes or goes.
  state->watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &State::on_watcher_appeared, &State::on_watcher_vanished,
                                                state, nullptr);
}

// Runs when the connection ends from outside; our own closing does not come here, because
// drop_link() disconnects this handler first. The error belongs to the signal and is not freed.
void Tray::State::on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* state = static_cast<State*>(data);
  VLOG_WARN(kLog, "the session bus went away ({}): the tray icon goes to the X11 system tray",
            error ? error->message : "closed");
  state->drop_link();
  state->show_x11_icon(true);
  state->retry_later();
}

void Tray::State::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // A watcher that has just started knows nothing of earlier items, so the item is announced each
  // time one appears.
  static_cast<State*>(data)->register_item();
}

void Tray::State::register_item() {
  // The item is announced by the connection's unique name, such as :1.42, and the object path is
  // sent only if there is no name.
  const char* self = g_dbus_connection_get_unique_name(bus);
  // Bound to `link_cancel`, so that dropping the link also ends a registration still under way.
  // The length -1 stands for GDBus's default timeout.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self ? self : kItemPath), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, link_cancel, &State::on_registered,
                         new Pending(this, link_cancel));
}

void Tray::State::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // From here on `reply` is only compared with null, to tell success from failure; what it pointed
  // to is not read.
  if (reply) g_variant_unref(reply);
  State* state = pending->live();
  if (!state) {
    if (error) g_error_free(error);
    return;
  }
  if (reply) {
    state->in_status_area = true;
    state->show_x11_icon(false);
    VLOG_INFO(kLog, "the tray icon is in the desktop's status area");
    return;
  }
  // A refusal is not tried again by itself: the next attempt comes when a watcher appears or the
  // bus is connected anew.
  VLOG_WARN(kLog, "the desktop's status area did not take the tray icon ({}): it goes to the X11 system tray",
            take_message(error));
  state->show_x11_icon(true);
}

void Tray::State::on_watcher_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // A closed connection is handled by its own signal.
  if (!connection || g_dbus_connection_is_closed(connection)) return;
  // Logs a change and not each call: either the item was in the status area until now, or no X11
  // icon has been made yet. The flag must therefore be read before it is cleared below.
  if (state->in_status_area || !state->x11_icon)
    VLOG_INFO(kLog, "no status area on the desktop: the tray icon goes to the X11 system tray");
  state->in_status_area = false;
  state->show_x11_icon(true);
}

// Undoes whatever part of the link exists and resets the fields, so it can be called at any stage,
// and a second call does nothing.
void Tray::State::drop_link() {
  if (link_cancel) {
    // Cancelling comes first: from here live() returns null for callbacks still under way, so they
    // leave the state alone. They hold references of their own, which makes the release below
    // possible.
    g_cancellable_cancel(link_cancel);
    g_object_unref(link_cancel);
    link_cancel = nullptr;
  }
  if (watch) g_bus_unwatch_name(watch);
  watch = 0;
  if (bus) {
    if (item_object) g_dbus_connection_unregister_object(bus, item_object);
    if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    // Disconnected before the connection is closed, as otherwise our own closing would run
    // on_closed() and plan a retry, even during destruction.
    if (closed_handler) g_signal_handler_disconnect(bus, closed_handler);
    // Ending the connection takes the item off the desktop.
    if (!g_dbus_connection_is_closed(bus)) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
  bus = nullptr;
  item_object = menu_object = 0;
  closed_handler = 0;
  in_status_area = false;
}

void Tray::State::retry_later() {
  // A waiting retry is enough; a second call neither adds a timer nor lengthens the wait.
  if (retry_timer) return;
  retry_timer = g_timeout_add_seconds(
      retry_seconds,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        // Cleared before connect(), which may call retry_later() again and would otherwise find a
        // timer that seems to be waiting. The source ends with this call, so its id must not be
        // kept for the destructor either.
        state->retry_timer = 0;
        state->connect();
        return G_SOURCE_REMOVE;
      },
      this);
  // The waits run 2, 4, 8, 16, 32 and then 60 seconds, since 64 is cut to the limit, and stay at
  // 60 until a connection succeeds.
  retry_seconds = std::min(retry_seconds * 2, kLastRetrySeconds);
}

void Tray::State::show_x11_icon(bool shown) {
  // Hiding an icon that was never made needs no work, so a desktop that takes the item at once
  // gets no X11 icon at all.
  if (!x11_icon && !shown) return;
  if (!x11_icon) x11_icon = make_x11_icon(this);
  set_x11_icon_visible(x11_icon, shown);
}

Tray::State::~State() {
  // The timer goes first, so that it cannot start a new link on a dying state. The X11 icon goes
  // before the menu, because its popup handler uses the menu.
  if (retry_timer) g_source_remove(retry_timer);
  drop_link();
  if (x11_icon) drop_x11_icon(x11_icon, this);
  if (menu) {
    // A menu that is open may keep its items a while: they must not call back.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
    g_list_free(items);
    // Destroying the menu makes GTK let go of it; the unref then gives back the reference taken in
    // create().
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  if (picture) g_object_unref(picture);
}

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  // On the heap from the start, because its address goes into callbacks before the Tray exists. An
  // early return destroys it, and the destructor copes with the parts not yet made.
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->picture = picture_of(state->options.icon);
  if (!state->picture) return fail("the tray icon is not a picture");
  if (auto written = write_picture(state->picture, state->options.icon_folder); !written)
    return std::unexpected(written.error());
  // Tested here so that the caller hears of the failure; on_connected() later gets the same stored
  // result.
  if (!interfaces()) return fail("the tray menu cannot be made");

  state->menu = gtk_menu_new();
  // A new menu has a floating reference and no parent to claim it, so it is claimed here and
  // released in the destructor.
  g_object_ref_sink(state->menu);
  for (const auto& item : state->options.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // Attaches a copy of the id to the menu item, which frees it with itself; on_item_activated()
    // looks it up under the same key.
    g_object_set_data_full(G_OBJECT(entry), "vantrel-tray-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activated), state.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), entry);
  }
  // The entries have to be shown in advance, as popping up the menu shows the menu itself but not
  // hidden entries.
  gtk_widget_show_all(state->menu);

  // The desktop is asked without waiting: the program runs on whatever the session bus does.
  state->connect();
  // Moving the pointer leaves the State at its address, so the callbacks already under way still
  // find it.
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here and not in the header, because deleting the State needs its full definition.
Tray::~Tray() = default;

}  // namespace vantrel_iphone_lib::app
