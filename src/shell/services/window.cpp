/*
 * Answers the page's window commands in one of two ways. When native windows are bound, a command
 * name is looked up in a table of GTK handlers, and the handler runs on the caller's window
 * through with_window, its result resolving or rejecting the call. Otherwise the same names read
 * and write a per-label state record under a mutex, so a page shown in a browser tab still gets
 * consistent answers. Commands that are offered in neither mode are refused before that choice is
 * made. Settings GTK has no property for travel with the window object itself.
 */
#include "shell/services/window.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "shell/services/common.hpp"

namespace vantrel_iphone_lib::shell::services {

using nlohmann::json;

namespace {

using Handler = std::function<Result<Json>(GtkWindow*, const PluginCall&)>;

// Refused ahead of both the GTK table and the tab state, so a name listed here gets the same
// answer in either mode even if a handler for it exists. A name added here also needs its own
// branch in never_offered_reason, or it is explained as a cursor command.
const std::set<std::string, std::less<>> kNeverOffered = {
    "create", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_visible",
    "set_icon"};

// The last return serves the three set_cursor_ names in kNeverOffered; the others are matched one
// by one above it.
std::string never_offered_reason(std::string_view command) {
  if (command == "create") return "(this program shows one window and opens no other)";
  if (command == "set_content_protected")
    return "(this system cannot keep a window out of screen captures)";
  if (command == "set_icon") return "(this shell offers the page no images)";
  return "(the page sets its cursor with CSS)";
}

// Strict about the type: 1, "true" and a missing value are all errors, so a setter acts only on a
// real JSON boolean.
Result<bool> bool_value(const PluginCall& call) {
  const json* v = find_arg(call, "value");
  if (!v || !v->is_boolean()) return fail(invalid_arg(call, "value", "expected true or false"));
  return v->get<bool>();
}

// {width, height} or {x, y} as whole logical pixels; nothing for null when `nullable`.
Result<std::optional<std::pair<int, int>>> pair_value(const PluginCall& call, const char* a,
                                                      const char* b, bool nullable) {
  const json* v = find_arg(call, "value");
  if (!v && nullable) return std::optional<std::pair<int, int>>();
  // Doubled braces print as literal ones, so for width and height the message reads "expected
  // {width, height}".
  auto bad = [&] { return fail(invalid_arg(call, "value", fmt::format("expected {{{}, {}}}", a, b))); };
  if (!v || !v->is_object()) return bad();
  auto first = v->find(a), second = v->find(b);
  // Both members must be present and numeric before either is read; one bad member refuses the
  // whole pair.
  if (first == v->end() || second == v->end() || !first->is_number() || !second->is_number())
    return bad();
  // Fractions are cut toward zero, not rounded: 800.9 becomes 800 and -3.7 becomes -3.
  return std::optional(std::pair(static_cast<int>(first->get<double>()),
                                 static_cast<int>(second->get<double>())));
}

// A window has no GdkWindow until it is realized. It then counts as having no state flag set, so
// is_fullscreen and is_minimized answer false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// GTK measures in logical pixels. The size and position getters below multiply by this factor to
// report device pixels.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Geometry and work area arrive in logical pixels and leave in device pixels, using the monitor's
// own scale: 1920x1080 at scale 2 is reported as 3840x2160. A null monitor becomes JSON null, so
// callers may pass on a failed lookup unchecked.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  // The model can be null when the display does not know it; the name is then an empty text.
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? model : ""},
              {"size", size_json(geo.width * s, geo.height * s)},
              {"position", point_json(geo.x * s, geo.y * s)},
              {"scaleFactor", s},
              {"workArea",
               {{"size", size_json(work.width * s, work.height * s)},
                {"position", point_json(work.x * s, work.y * s)}}}};
}

// An unrealized window is on no monitor yet, so the primary one stands in. That can be null too,
// where the display names no primary monitor, so callers must handle null.
GdkMonitor* monitor_of(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
}

// What this module set on a window beyond GTK's own properties.
struct Extra {
  // An empty optional means no limit on that side.
  std::optional<std::pair<int, int>> min, max;
  // The first two are kept because GDK only takes such functions and does not hand them back for
  // is_maximizable and is_minimizable to read. The third remembers what was requested, as the
  // window manager may report the state late or not at all.
  bool maximizable = true, minimizable = true, always_on_top = false;
};

// Creates the record with its defaults on first use and ties it to the window: GObject calls the
// deleter when the window is finalized. The returned reference is therefore valid only as long as
// the window is.
Extra& extra_of(GtkWindow* w) {
  auto* e = static_cast<Extra*>(g_object_get_data(G_OBJECT(w), "vantrel-window-extra"));
  if (!e) {
    e = new Extra;
    g_object_set_data_full(G_OBJECT(w), "vantrel-window-extra", e,
                           [](gpointer p) { delete static_cast<Extra*>(p); });
  }
  return *e;
}

// GTK replaces the hints as a whole, so both limits are passed each time; passing only the changed
// one would drop the other. With neither set the mask is 0, which lifts earlier limits.
void apply_size_limits(GtkWindow* w, const Extra& e) {
  GdkGeometry hints{};
  // Only the fields named in the mask are read, so the zeros left in hints are not taken as
  // limits.
  int mask = 0;
  if (e.min) {
    hints.min_width = e.min->first;
    hints.min_height = e.min->second;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (e.max) {
    hints.max_width = e.max->first;
    hints.max_height = e.max->second;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(mask));
}

// Rebuilds the full set from both flags on each call, since GDK keeps no earlier value to add to.
// Nothing is applied while the window has no GdkWindow.
void apply_functions(GtkWindow* w, const Extra& e) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  if (!g) return;
  // With GDK_FUNC_ALL the other bits name what is taken away.
  int functions = GDK_FUNC_ALL;
  // With maximizable false and minimizable true the value is ALL|MAXIMIZE, which means everything
  // except maximizing.
  if (!e.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!e.minimizable) functions |= GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(g, GdkWMFunction(functions));
}

// The answer of commands that have nothing to report: a successful JSON null.
Result<Json> done() { return Json(nullptr); }

// Wraps a function taking a window and a bool as a Handler. The value is checked first, so a bad
// argument leaves the window untouched.
template <class Setter>
Handler setter(Setter set) {
  return [set](GtkWindow* w, const PluginCall& call) -> Result<Json> {
    auto v = bool_value(call);
    if (!v) return std::unexpected(v.error());
    set(w, *v);
    return done();
  };
}

// Wraps a function that needs only the window; arguments are ignored. Several of these, such as
// maximize or minimize, are requests to the window manager, so the call can resolve before the
// window has actually changed.
template <class Action>
Handler action(Action act) {
  return [act](GtkWindow* w, const PluginCall&) -> Result<Json> {
    act(w);
    return done();
  };
}

// Wraps a function whose return value becomes the answer; its return type must convert to Json.
template <class Getter>
Handler getter(Getter get) {
  return [get](GtkWindow* w, const PluginCall&) -> Result<Json> { return Json(get(w)); };
}

// Built once, on first use, and shared by all calls. Besides running commands, its keys tell
// call_in_tab which names are real window commands, so an entry added here also changes the error
// that a browser tab gets.
const std::map<std::string, Handler, std::less<>>& gtk_handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"is_fullscreen", getter([](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; })},
      {"is_maximized", getter([](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; })},
      {"is_minimized", getter([](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; })},
      {"is_visible", getter([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; })},
      {"is_focused", getter([](GtkWindow* w) { return gtk_window_has_toplevel_focus(w) != FALSE; })},
      {"is_resizable", getter([](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; })},
      {"is_decorated", getter([](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; })},
      {"is_closable", getter([](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; })},
      {"is_maximizable", getter([](GtkWindow* w) { return extra_of(w).maximizable && gtk_window_get_resizable(w); })},
      {"is_minimizable", getter([](GtkWindow* w) { return extra_of(w).minimizable; })},
      {"is_always_on_top", getter([](GtkWindow* w) {
         // Either source is enough: the remembered request, or the state reported by the window
         // manager, which the user may have set from outside the page.
         return extra_of(w).always_on_top || (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0;
       })},
      {"is_enabled", getter([](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE; })},
      {"title", getter([](GtkWindow* w) {
         // GTK returns null for a window whose title was not set.
         const char* t = gtk_window_get_title(w);
         return std::string(t ? t : "");
       })},
      {"scale_factor", getter([](GtkWindow* w) { return scale_of(w); })},
      {"theme", getter([](GtkWindow* w) {
         // Dark when the application prefers the dark variant, or when the theme's name contains
         // "dark" in any letter case: "Example-Dark" is lowered to "example-dark" and matches.
         GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(w)));
         gboolean prefer_dark = FALSE;
         gchar* theme = nullptr;
         g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
         std::string name = theme ? theme : "";
         // g_object_get hands over a copy of the string, which must be freed here, after it was
         // copied into name. g_free accepts null.
         g_free(theme);
         // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values,
         // which is undefined.
         std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
         return std::string(prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light");
       })},
      {"inner_size", getter([](GtkWindow* w) {
         int width = 0, height = 0, s = scale_of(w);
         // This size leaves out the frame drawn by the window manager. A logical 800x600 at scale
         // 2 is reported as 1600x1200.
         gtk_window_get_size(w, &width, &height);
         return size_json(width * s, height * s);
       })},
      {"outer_size", getter([](GtkWindow* w) {
         int s = scale_of(w);
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         // The frame extents include the window manager's decorations. Before the window is
         // realized there are none to ask for, so the plain window size is reported instead.
         GdkRectangle frame{};
         if (g) gdk_window_get_frame_extents(g, &frame);
         else gtk_window_get_size(w, &frame.width, &frame.height);
         return size_json(frame.width * s, frame.height * s);
       })},
      {"inner_position", getter([](GtkWindow* w) {
         int x = 0, y = 0, s = scale_of(w);
         // The origin is that of the content, without the frame; outer_position reports the
         // frame's corner. Both stay at 0, 0 for an unrealized window.
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(g, &x, &y);
         return point_json(x * s, y * s);
       })},
      {"outer_position", getter([](GtkWindow* w) {
         int s = scale_of(w);
         GdkRectangle frame{};
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &frame);
         return point_json(frame.x * s, frame.y * s);
       })},
      {"current_monitor", getter([](GtkWindow* w) { return monitor_json(monitor_of(w)); })},
      {"primary_monitor", getter([](GtkWindow* w) {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         // Where no monitor is marked as primary the first one is used; with no monitors at all
         // the answer is null.
         GdkMonitor* m = gdk_display_get_primary_monitor(d);
         return monitor_json(m ? m : gdk_display_get_monitor(d, 0));
       })},
      {"available_monitors", getter([](GtkWindow* w) {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         Json list = Json::array();
         for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
           list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return list;
       })},
      {"monitor_from_point", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         // The coordinates are arguments of their own here, not members of "value" as in the
         // commands that use pair_value.
         const auto& args = call.invoke.arguments();
         // A missing coordinate defaults to JSON null, which is no number, so this also proves
         // that both keys exist. The indexing below relies on that, because operator[] on a const
         // object requires the key.
         if (!args.value("x", json()).is_number() || !args.value("y", json()).is_number())
           return fail(invalid_arg(call, "x", "expected the numbers x and y"));
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         int x = static_cast<int>(args["x"].get<double>()), y = static_cast<int>(args["y"].get<double>());
         for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
           GdkMonitor* m = gdk_display_get_monitor(d, i);
           GdkRectangle geo{};
           gdk_monitor_get_geometry(m, &geo);
           int s = gdk_monitor_get_scale_factor(m);
           // The point is compared in the device pixels that monitor_json reports. The right and
           // bottom edges are exclusive: a monitor at x 0 with width 1920 and scale 1 holds 0 to
           // 1919, and 1920 belongs to its neighbour, so adjoining monitors do not both match.
           if (x >= geo.x * s && x < (geo.x + geo.width) * s && y >= geo.y * s && y < (geo.y + geo.height) * s)
             return monitor_json(m);
         }
         // A point outside every monitor is an ordinary answer, not an error.
         return Json(nullptr);
       }},
      {"cursor_position", getter([](GtkWindow* w) {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         // A seat may have no pointer, for example with touch input only; the position then stays
         // at 0, 0.
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
         int x = 0, y = 0, s = scale_of(w);
         if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
         return point_json(x * s, y * s);
       })},

      {"set_title", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto title = text_arg(call, "value");
         if (!title) return std::unexpected(title.error());
         gtk_window_set_title(w, title->c_str());
         return done();
       }},
      {"set_fullscreen", setter([](GtkWindow* w, bool v) { v ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); })},
      {"set_resizable", setter([](GtkWindow* w, bool v) { gtk_window_set_resizable(w, v); })},
      {"set_decorations", setter([](GtkWindow* w, bool v) { gtk_window_set_decorated(w, v); })},
      {"set_closable", setter([](GtkWindow* w, bool v) { gtk_window_set_deletable(w, v); })},
      {"set_maximizable", setter([](GtkWindow* w, bool v) {
         // The flag must be stored before apply_functions runs, since the set of functions is
         // computed from the record.
         extra_of(w).maximizable = v;
         apply_functions(w, extra_of(w));
       })},
      {"set_minimizable", setter([](GtkWindow* w, bool v) {
         extra_of(w).minimizable = v;
         apply_functions(w, extra_of(w));
       })},
      {"set_always_on_top", setter([](GtkWindow* w, bool v) {
         // Keeping above is only a request to the window manager; the stored flag lets
         // is_always_on_top answer at once.
         extra_of(w).always_on_top = v;
         gtk_window_set_keep_above(w, v);
       })},
      {"set_skip_taskbar", setter([](GtkWindow* w, bool v) { gtk_window_set_skip_taskbar_hint(w, v); })},
      {"set_ignore_cursor_events", setter([](GtkWindow* w, bool v) {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         if (!g) return;
         // An empty input region lets pointer events fall through to whatever lies below the
         // window, while a null region makes the whole window take input again. What is drawn does
         // not change.
         if (v) {
           cairo_region_t* nothing = cairo_region_create();
           gdk_window_input_shape_combine_region(g, nothing, 0, 0);
           // GDK does not take over the region, so it is released here.
           cairo_region_destroy(nothing);
         } else {
           gdk_window_input_shape_combine_region(g, nullptr, 0, 0);
         }
       })},
      {"set_size", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto size = pair_value(call, "width", "height", false);
         if (!size) return std::unexpected(size.error());
         // With nullable false a successful result holds a pair, so the second dereference is
         // valid. GTK requires sizes above zero, hence the lower bound: {0, -5} asks for 1x1.
         gtk_window_resize(w, std::max(1, (*size)->first), std::max(1, (*size)->second));
         return done();
       }},
      {"set_min_size", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto size = pair_value(call, "width", "height", true);
         if (!size) return std::unexpected(size.error());
         // An empty pair, from a null value, removes the minimum; the maximum in the same record
         // is applied again unchanged.
         extra_of(w).min = *size;
         apply_size_limits(w, extra_of(w));
         return done();
       }},
      {"set_max_size", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto size = pair_value(call, "width", "height", true);
         if (!size) return std::unexpected(size.error());
         // As with the minimum, null removes this limit and leaves the other in force.
         extra_of(w).max = *size;
         apply_size_limits(w, extra_of(w));
         return done();
       }},
      {"set_position", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto at = pair_value(call, "x", "y", false);
         if (!at) return std::unexpected(at.error());
         gtk_window_move(w, (*at)->first, (*at)->second);
         return done();
       }},
      {"set_cursor_position", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         auto at = pair_value(call, "x", "y", false);
         if (!at) return std::unexpected(at.error());
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
         int x = 0, y = 0;
         // The requested point is relative to the window's content, while warping takes screen
         // coordinates. With the content at 100, 50, a request for 20, 10 moves the pointer to
         // 120, 60.
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(g, &x, &y);
         if (pointer)
           gdk_device_warp(pointer, gtk_widget_get_screen(GTK_WIDGET(w)), x + (*at)->first, y + (*at)->second);
         return done();
       }},
      {"request_user_attention", [](GtkWindow* w, const PluginCall& call) -> Result<Json> {
         const json* v = find_arg(call, "value");
         if (v && !v->is_string()) return fail(invalid_arg(call, "value", "expected null or a text"));
         // Any text turns the hint on and its wording makes no difference; no value turns it off.
         gtk_window_set_urgency_hint(w, v != nullptr);
         return done();
       }},
      {"center", action([](GtkWindow* w) {
         // Centres within the work area, so panels and docks are not counted. For a work area at
         // 0, 30 of 1920x1050 and a window of 800x600, the target is x = 1120 / 2 = 560 and y = 30
         // + 450 / 2 = 255. Everything is in logical pixels, as gtk_window_move expects.
         GdkMonitor* m = monitor_of(w);
         if (!m) return;
         GdkRectangle work{};
         gdk_monitor_get_workarea(m, &work);
         int width = 0, height = 0;
         gtk_window_get_size(w, &width, &height);
         gtk_window_move(w, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
       })},
      {"close", action([](GtkWindow* w) { gtk_window_close(w); })},
      {"destroy", action([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); })},
      {"hide", action([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); })},
      {"show", action([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); })},
      {"set_focus", action([](GtkWindow* w) { gtk_window_present(w); })},
      {"maximize", action([](GtkWindow* w) { gtk_window_maximize(w); })},
      {"unmaximize", action([](GtkWindow* w) { gtk_window_unmaximize(w); })},
      {"minimize", action([](GtkWindow* w) { gtk_window_iconify(w); })},
      {"unminimize", action([](GtkWindow* w) { gtk_window_deiconify(w); })},
      {"internal_toggle_maximize", action([](GtkWindow* w) {
         // Decides from GTK's current state, so it also reverses a maximize made by the user
         // through the window manager.
         gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
       })},
      {"start_dragging", action([](GtkWindow* w) {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
         int x = 0, y = 0;
         if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
         // Hands the move over to the window manager, which needs the pointer's position on the
         // screen and the button held down; 1 is the primary button.
         gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
       })},
  };
  return handlers;
}

}  // namespace

// Seeds one tab state per configured window. The loop reads configs_, because the parameter was
// already moved from. If two configurations share a label, the later one wins.
WindowModule::WindowModule(std::shared_ptr<NativeWindows> windows,
                           std::vector<context::WindowConfig> configs)
    : windows_(std::move(windows)), configs_(std::move(configs)) {
  for (const auto& c : configs_) {
    // Minimized, focused and enabled have no counterpart copied here and keep the defaults of
    // TabState.
    TabState s;
    s.title = c.title;
    s.fullscreen = c.fullscreen;
    s.maximized = c.maximized;
    s.visible = c.visible;
    s.resizable = c.resizable;
    s.decorated = c.decorations;
    s.closable = c.closable;
    s.maximizable = c.maximizable;
    s.minimizable = c.minimizable;
    s.always_on_top = c.always_on_top;
    s.skip_taskbar = c.skip_taskbar;
    tabs_[c.label] = s;
  }
}

void WindowModule::call(PluginCall call) {
  if (kNeverOffered.contains(call.command))
    return reject_unsupported(call, never_offered_reason(call.command));
  // Answered from the configuration alone, in its order, so no window has to exist and both modes
  // give the same list.
  if (call.command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& c : configs_) labels.push_back(c.label);
    return resolve(call, labels);
  }
  if (!windows_->bound()) return call_in_tab(call);

  const auto& handlers = gtk_handlers();
  // Looked up before the call is moved away below, because the command name goes with it. The
  // table is static, so the iterator stays valid.
  auto handler = handlers.find(call.command);
  if (handler == handlers.end()) return reject(call, not_found(call.invoke.command));
  // Shared, because both the callback and the failure branch below need the call, and a
  // std::function can only hold copyable captures.
  auto p = std::make_shared<PluginCall>(std::move(call));
  auto posted = windows_->with_window(p->caller.window, [p, h = handler->second](GtkWindow* w) {
    // The label may name no window by the time the callback runs; handlers are never given a null
    // window.
    if (!w) return reject(*p, fmt::format("there is no window {}", p->caller.window));
    auto result = h(w, *p);
    if (result) resolve(*p, *result);
    else reject(*p, result.error());
  });
  // The callback only holds a share of the call, so it can still be answered here when posting
  // failed.
  if (!posted) reject(*p, posted.error());
}

// Plays the window for a page in a browser tab: commands change or report the record of the
// calling tab, and no real window is involved. The lock covers the lookup and the whole command,
// so a toggle cannot interleave with another call.
void WindowModule::call_in_tab(PluginCall& call) {
  std::lock_guard lock(mutex_);
  auto tab = tabs_.find(call.caller.window);
  if (tab == tabs_.end()) return reject(call, fmt::format("there is no window {}", call.caller.window));
  TabState& s = tab->second;
  const std::string& c = call.command;
  // Built anew for each call, because the pointers lead into the record of this one tab. The keys
  // are the command names without "is_".
  const std::map<std::string_view, bool*> flags = {
      {"fullscreen", &s.fullscreen},     {"maximized", &s.maximized},
      {"minimized", &s.minimized},       {"visible", &s.visible},
      {"focused", &s.focused},           {"resizable", &s.resizable},
      {"decorated", &s.decorated},       {"closable", &s.closable},
      {"maximizable", &s.maximizable},   {"minimizable", &s.minimizable},
      {"always_on_top", &s.always_on_top}, {"enabled", &s.enabled}};
  // The skip_taskbar flag can be set but has no "is_" command to read it back.
  const std::map<std::string_view, bool*> setters = {
      {"set_fullscreen", &s.fullscreen},   {"set_resizable", &s.resizable},
      {"set_decorations", &s.decorated},   {"set_closable", &s.closable},
      {"set_maximizable", &s.maximizable}, {"set_minimizable", &s.minimizable},
      {"set_always_on_top", &s.always_on_top}, {"set_skip_taskbar", &s.skip_taskbar}};
  // Each action names a flag and the value it writes, so repeating one changes nothing. No action
  // clears focused.
  const std::map<std::string_view, std::pair<bool*, bool>> actions = {
      {"maximize", {&s.maximized, true}},   {"unmaximize", {&s.maximized, false}},
      {"minimize", {&s.minimized, true}},   {"unminimize", {&s.minimized, false}},
      {"show", {&s.visible, true}},         {"hide", {&s.visible, false}},
      {"set_focus", {&s.focused, true}}};

  // "is_maximized" drops three characters and looks up "maximized". An unknown name such as
  // "is_other" falls through to the final rejection.
  if (c.starts_with("is_"))
    if (auto f = flags.find(std::string_view(c).substr(3)); f != flags.end())
      return resolve(call, Json(*f->second));
  if (c == "title") return resolve(call, Json(s.title));
  if (c == "set_title") {
    auto title = text_arg(call, "value");
    if (!title) return reject(call, title.error());
    // Stored only after the argument proved valid, so a refused call keeps the old title.
    s.title = *title;
    return resolve_null(call);
  }
  if (auto f = setters.find(c); f != setters.end()) {
    // Uses the same check as the GTK setters, so a bad value gets the same error in both modes.
    auto v = bool_value(call);
    if (!v) return reject(call, v.error());
    *f->second = *v;
    return resolve_null(call);
  }
  if (auto a = actions.find(c); a != actions.end()) {
    *a->second.first = a->second.second;
    return resolve_null(call);
  }
  if (c == "internal_toggle_maximize") {
    s.maximized = !s.maximized;
    return resolve_null(call);
  }
  // Must stay after the branches above, since the table also holds the commands they answer. What
  // reaches this point is either a known command that a tab cannot imitate, such as inner_size or
  // start_dragging, or an unknown name, and the two get different errors.
  if (gtk_handlers().contains(c))
    return reject_unsupported(call, "(the page is shown in a web browser, not in a window of its own)");
  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
