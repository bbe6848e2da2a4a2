/*
 * Starts a private dbus-daemon and a thread that serves the watcher on it, while the test's own
 * thread plays the desktop. The constructor returns once the watcher's object is registered and
 * the request for its name has been answered, so a program started afterwards with address() can
 * register. Registrations arrive on the watcher's thread and reach the test through item_, which
 * mutex_ guards. activate() and click() take a copy of that item and make blocking calls over the
 * same connection. Shutting down goes the other way round: loop, thread, connection, daemon.
 */
#pragma once
// A desktop's status area as a test stands it up: a private session bus, the status-notifier
// watcher on it that programs register their tray items with, and the calls a status area makes
// to an item's menu (read its layout, click an entry). The program's tray thus takes the road it
// takes on a real desktop.

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "support/async.hpp"

namespace vantrel_test {

class StatusArea {
 public:
  // Where a program's tray item is reached: the bus name that answers for it and the object path
  // under that name.
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // The folder must exist, and its path must be short, because the address of a Unix socket has
  // room for only about a hundred bytes.
  explicit StatusArea(const std::filesystem::path& folder) {
    socket_ = folder / "bus";
    address_ = "unix:path=" + socket_.string();
    vantrel_iphone_lib::platform::SpawnOptions daemon;
    daemon.program = "dbus-daemon";
    // With --nofork the daemon stays the process that was spawned, so the signal and the wait in
    // shut_down reach it.
    daemon.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
    daemon.for_job = true;
    auto started = vantrel_iphone_lib::platform::spawn(daemon);
    // Nothing else has been started yet, so this throw needs no shut_down.
    if (!started) throw std::runtime_error("dbus-daemon: " + started.error().message);
    daemon_ = std::move(*started);
    std::string error;
    // The daemon creates the socket some time after the spawn; connecting before that would fail.
    if (!eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10))) {
      error = "the session bus did not come up";
    } else {
      std::promise<std::string> ready;
      auto result = ready.get_future();
      thread_ = std::thread([this, &ready] { serve(ready); });
      // Blocks until serve() reports, with an empty text for success or the reason for a failure.
      // Every way through serve() must therefore set the promise, or the constructor hangs.
      error = result.get();
    }
    // A constructor that throws runs no destructor: what it started ends here.
    if (!error.empty()) {
      shut_down();
      throw std::runtime_error(error);
    }
  }

  ~StatusArea() { shut_down(); }

  // The thread and the callbacks registered on the bus hold this object's address, so it can be
  // neither copied nor moved.
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  const std::string& address() const { return address_; }

  std::optional<Item> item() {
    // Returns a copy, since the watcher's thread may replace the item at any moment.
    std::lock_guard lock(mutex_);
    return item_;
  }

  // The status area leaves the bus (its watcher name is given up and the registered item
  // forgotten) or comes back; an error text when the bus refuses.
  std::string leave() {
    {
      std::lock_guard lock(mutex_);
      item_.reset();
    }
    // Gives up just the name; connection, object and loop stay, which is why come_back() needs no
    // more than to ask for the name again. The lock has ended by now, so the watcher's thread is
    // not held up during the call.
    return call_bus("ReleaseName");
  }
  // item() stays empty after this until a program registers its item anew.
  std::string come_back() { return call_bus("RequestName"); }

  // A left click on the item, as a status area reports it.
  std::string activate() {
    auto registered = item();
    if (!registered) return "no item registered";
    GError* error = nullptr;
    // The reply is received by GLib's own worker thread, so this wait of at most 5000 ms does not
    // depend on the watcher's loop. The call takes over the floating parameters, and only the
    // reply has to be released.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, registered->bus_name.c_str(), registered->path.c_str(),
        "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return take(error);
    g_variant_unref(reply);
    return {};
  }

  // Clicks the entry of the item's menu whose label is `label`; an error text when it cannot be
  // sent.
  std::string click(const std::string& label) {
    auto registered = item();
    if (!registered) return "no item registered";
    GError* error = nullptr;
    // The item names its menu's object path in a property, so it is asked for on each click and
    // not assumed.
    GVariant* menu = g_dbus_connection_call_sync(
        connection_, registered->bus_name.c_str(), registered->path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!menu) return take(error);
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    // Copies the path, because the text belongs to the variant released just below.
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu);

    // Asks from the root entry 0 down, with depth -1 for all levels and an empty list for all
    // properties, so entries in submenus are found too.
    GVariant* layout = g_dbus_connection_call_sync(
        connection_, registered->bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!layout) return take(error);
    // The answer is a pair of revision number and root node, so child 1 is the tree.
    GVariant* root = g_variant_get_child_value(layout, 1);
    std::optional<int> id = find_entry(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) return "no menu entry " + label;

    // A click expects no answer: one that ends the program may end it before it could answer.
    GDBusMessage* event = g_dbus_message_new_method_call(
        registered->bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event");
    g_dbus_message_set_body(event, g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    g_dbus_message_set_flags(event, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    // Sending merely queues the message; the flush makes sure it has been written to the bus
    // before click() returns. If the sending fails, the flush is skipped and `error` keeps the
    // first reason.
    bool sent = g_dbus_connection_send_message(connection_, event, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, &error) &&
                g_dbus_connection_flush_sync(connection_, nullptr, &error);
    g_object_unref(event);
    if (!sent) return take(error);
    return {};
  }

 private:
  std::string call_bus(const char* method) {
    GError* error = nullptr;
    // The two bus methods take different arguments: asking for a name needs flags beside it,
    // giving it up just the name.
    GVariant* parameters = std::string_view(method) == "RequestName"
                               ? g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)
                               : g_variant_new("(s)", "org.kde.StatusNotifierWatcher");
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
    if (!reply) return take(error);
    g_variant_unref(reply);
    return {};
  }

  // Ends the watcher's loop (once it runs: a quit before would be lost), the thread and the bus.
  void shut_down() {
    // If serve() failed there is no loop to quit: the thread ends by itself and the join below is
    // enough.
    if (serving_) {
      // The quit runs inside the loop's own thread. It is attached to context_ because g_idle_add
      // would use the default context, which this class does not run. If the loop has not started
      // yet, the source waits there for it.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
          loop_, nullptr);
      g_source_attach(quit, context_);
      // Drops this function's own reference, which kept the source valid even if the loop had
      // already run and removed it.
      g_source_unref(quit);
    }
    // The join comes before the connection is released, since the thread still uses it to
    // unregister its object.
    if (thread_.joinable()) thread_.join();
    serving_ = false;
    if (connection_) g_object_unref(connection_);
    connection_ = nullptr;
    if (daemon_) {
      (void)daemon_.signal(SIGTERM);
      // Collects the ended daemon, so none is left behind for the next test.
      daemon_.wait();
    }
  }

  // Takes ownership of the error and frees it. Without an error it still gives a text, because the
  // callers use an empty one for success.
  static std::string take(GError* error) {
    std::string text = error ? error->message : "failed";
    if (error) g_error_free(error);
    return text;
  }

  // Depth first through (ia{sv}av) nodes.
  static std::optional<int> find_entry(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand out new references to the two containers, which are released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    std::optional<int> found;
    const char* text = nullptr;
    // The text is borrowed from `properties`, so it is compared before that is released. Labels
    // must match exactly; a node without one, often the root, is passed over and its children are
    // searched.
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
    // Stops at the first match, so of two entries with the same label the one met first wins.
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each element of the array is a variant wrapped around the child node and has to be
      // unwrapped before the recursion can read it.
      GVariant* child = g_variant_get_variant(boxed);
      found = find_entry(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StatusArea*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // A program may send an object path or a bus name. From sender :1.5, "/a/Item" gives :1.5
      // with /a/Item, while "org.x.Tray" gives org.x.Tray with /StatusNotifierItem.
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      std::string bus_name = service && service[0] != '/' ? service : (sender ? sender : "");
      std::lock_guard lock(self->mutex_);
      // One item is kept: a later registration replaces the one before.
      self->item_ = Item{bus_name, path};
    }
    // Any method gets an empty answer, also the registration of a host, so that the caller does
    // not wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StatusArea*>(data);
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex_);
    // The list holds name and path joined, such as :1.5/StatusNotifierItem. Without an item the
    // length 0 below makes it an empty array.
    std::string entry = self->item_ ? self->item_->bus_name + self->item_->path : "";
    const char* items[] = {entry.c_str(), nullptr};
    return g_variant_new_strv(items, self->item_ ? 1 : 0);
  }

  void serve(std::promise<std::string>& ready) {
    static const char* kWatcher =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    GMainContext* context = g_main_context_new();
    // GLib delivers an object's calls to the context that is the thread's default when the object
    // is registered, so this has to come first.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // From here each step runs only if the one before gave a result, so `error` holds the first
    // failure and is never set twice.
    GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(kWatcher, &error) : nullptr;
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    guint object = node ? g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                            node->interfaces[0], &vtable, this,
                                                            nullptr, &error)
                        : 0;
    // The name is asked for after the object is registered: a program that sees the name appear
    // can call the object at once.
    GVariant* owned = object ? g_dbus_connection_call_sync(
                                   connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "RequestName",
                                   g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                   &error)
                             : nullptr;
    if (owned) g_variant_unref(owned);
    context_ = context;
    // These plain members are written before set_value, which wakes the constructor's thread and
    // makes them visible to it.
    serving_ = owned != nullptr;
    ready.set_value(owned ? std::string() : take(error));
    // Blocks until shut_down() quits the loop; after a failure it is skipped and the clean-up
    // below runs straight away.
    if (owned) g_main_loop_run(loop_);
    if (object) g_dbus_connection_unregister_object(connection_, object);
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    // The loop and context end with this thread, so their pointers must not be used after the
    // join. The connection is left for shut_down() to release.
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  std::filesystem::path socket_;
  std::string address_;
  vantrel_iphone_lib::platform::ChildProcess daemon_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool serving_ = false;
  GDBusConnection* connection_ = nullptr;
  // Guards item_ alone; the other members are handed between the threads by the promise and the
  // join.
  std::mutex mutex_;
  std::optional<Item> item_;
};

}  // namespace vantrel_test
