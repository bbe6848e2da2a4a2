// The services that need the desktop, under the test display: the clipboard (also as another
// X client sees it), global shortcuts pressed through XTest, the window commands on a real GTK
// window and GTK dialogs answered by "the user".
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/message_box.hpp"
#include "shell/services/gtk_loop.hpp"
#include "shell/services/services.hpp"
#include "shell_services/call_helper.hpp"
#include "shell_services/folders_fixture.hpp"
#include "support/async.hpp"

// Last: Xlib's macros (None, Bool, Status …) would break the headers above.
#include <gtk/gtk.h>
#include "support/x_clipboard.hpp"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace vantrel_iphone_lib;
using namespace vantrel_iphone_lib::shell::services;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GTK and its font and theme set-up keep caches for the life of the process.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
  // LeakSanitizer asks this hook for its suppressions. Each "leak:" line is matched against the
  // stack that allocated the memory, so a leak in the project's own code is still reported unless
  // its allocation passed through one of these libraries.
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpango\nleak:libcairo\n"
         "leak:libX11.so\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:librsvg\n";
}

namespace {

// Runs `fn` on the GTK thread and waits for its result.
template <class Fn>
auto on_gtk(Fn fn) -> decltype(fn()) {
  using T = decltype(fn());
  // The promise is shared between this call and the posted closure: if the wait below gives up and
  // throws, the closure can still run later and finds a live promise. The callers capture by value
  // for the same reason.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted = gtk_loop::post([promise, fn]() mutable {
    // A void result has nothing to hand over, so the call and set_value() are two steps here;
    // set_value(fn()) would not compile.
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  // A post that was refused will never fulfil the promise, so this throws at once with the reason
  // instead of waiting out the limit.
  if (!posted) throw std::runtime_error(posted.error().message);
  // The limit turns a stuck GTK thread into a failed test rather than a test run that hangs.
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("GTK did not answer");
  return future.get();
}

// Puts the services on a fresh shell with fake folders and records each event the shell emits,
// parsed from its JSON payload, for the tests to compare.
class Native : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function, so `services` stays unfilled after a skip; a derived
    // SetUp has to check IsSkipped() before it uses it.
    if (!platform::display_available()) GTEST_SKIP() << "no display";
    ServicesOptions options;
    options.folders = dirs.folders;
    // The launcher reports success and does nothing, so no desktop program is started by these
    // tests.
    options.launcher = [](const std::string&) -> Result<> { return {}; };
    services = add_services(shell.core, options);
    shell.core->add_event_sink([this](const std::string& name, const std::string& payload) {
      // The sink may run on another thread than the test body, which polls the list through
      // seen(); both sides take this lock.
      std::lock_guard lock(mutex);
      events.emplace_back(name, json::parse(payload));
    });
  }

  // Returns a copy made under the lock, so a test can compare it while further events arrive.
  std::vector<std::pair<std::string, json>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  vantrel_test::FakeFolders dirs;
  vantrel_test::ShellCalls shell;
  shell::services::Services services;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(Native, ClipboardRoundTrip) {
  const std::string text = "剪贴板 clipboard ✓";
  ASSERT_TRUE(shell.call("plugin:clipboard-manager|write_text", {{"text", text}}).ok);
  EXPECT_EQ(shell.call("plugin:clipboard-manager|read_text").value, text);
  // Reading the text back through the service alone would also pass if the text were merely
  // remembered there; a separate X client sees it only if it is really offered on the clipboard.
  EXPECT_EQ(vantrel_test::clipboard_as_another_client(), text);
  // Empty text is a value like any other: it is accepted and reads back as "", not as null or an
  // error.
  ASSERT_TRUE(shell.call("plugin:clipboard-manager|write_text", {{"text", ""}}).ok);
  EXPECT_EQ(shell.call("plugin:clipboard-manager|read_text").value, "");
}

// Presses the keys in the given order and releases them in reverse. For {Control_L, Shift_L, k}
// the modifiers are down before k and stay down until k is up, as a shortcut needs.
void press(Display* d, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
  // Xlib buffers requests. Without the flush the key events could stay in this connection's buffer
  // while the test waits for their effect.
  XFlush(d);
}

TEST_F(Native, GlobalShortcutsReachThePageFromAnywhere) {
  // The keys come from a connection of the test's own and pass through the X server; no window of
  // the program is open or focused.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    GTEST_SKIP() << "no XTest on this display";
  }

  auto registered = shell.call("plugin:global-shortcut|register", {{"shortcuts", {"Ctrl+Shift+K", "alt+F7"}}});
  ASSERT_TRUE(registered.ok) << registered.text();
  // Shortcuts are compared by meaning, not by text: "shift+CONTROL+k" finds "Ctrl+Shift+K"
  // although the case, the order of the modifiers and the name of the control key differ.
  EXPECT_EQ(shell.call("plugin:global-shortcut|is_registered", {{"shortcut", "shift+CONTROL+k"}}).value, true);
  // Registering again changes nothing.
  EXPECT_TRUE(shell.call("plugin:global-shortcut|register", {{"shortcuts", "ctrl+shift+k"}}).ok);

  press(d, {XK_Control_L, XK_Shift_L, XK_k});
  press(d, {XK_k});  // no modifiers: not the shortcut
  press(d, {XK_Alt_L, XK_F7});
  // Two matching presses give a Pressed and a Released event each, so four in all. The pause that
  // follows leaves time for an unwanted fifth, which the wait for "at least four" would miss.
  ASSERT_TRUE(vantrel_test::eventually([&] { return seen().size() >= 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, json>>{
                        {"global-shortcut", {{"shortcut", "Ctrl+Shift+K"}, {"state", "Pressed"}}},
                        {"global-shortcut", {{"shortcut", "Ctrl+Shift+K"}, {"state", "Released"}}},
                        {"global-shortcut", {{"shortcut", "alt+F7"}, {"state", "Pressed"}}},
                        {"global-shortcut", {{"shortcut", "alt+F7"}, {"state", "Released"}}}}));

  // Another program holds a combination: it is refused, and nothing of the call stays.
  XGrabKey(d, XKeysymToKeycode(d, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(d), False,
           GrabModeAsync, GrabModeAsync);
  // Waits until the server has processed the grab. The service uses a different connection, so
  // without this its request could arrive first and win the combination.
  XSync(d, False);
  // The free combination stands first in the list on purpose: ctrl+alt+h could be taken before
  // ctrl+alt+j fails, and must then be given back, as the is_registered check after it shows.
  auto taken = shell.call("plugin:global-shortcut|register", {{"shortcuts", {"ctrl+alt+h", "ctrl+alt+j"}}});
  EXPECT_EQ(taken.value, "the shortcut ctrl+alt+j is already taken by another program");
  EXPECT_EQ(shell.call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+alt+h"}}).value, false);
  EXPECT_EQ(shell.call("plugin:global-shortcut|register", {{"shortcuts", "ctrl+hyper+x"}}).value,
            "invalid shortcut ctrl+hyper+x");

  // Unregistering goes by meaning too: this spelling removes what was registered as
  // "Ctrl+Shift+K". The unregister_all below then takes the remaining alt+F7.
  ASSERT_TRUE(shell.call("plugin:global-shortcut|unregister", {{"shortcuts", "ctrl+shift+k"}}).ok);
  EXPECT_EQ(shell.call("plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+shift+k"}}).value, false);
  ASSERT_TRUE(shell.call("plugin:global-shortcut|unregister_all").ok);
  // That nothing happens cannot be polled for, so the test notes the count, presses both former
  // shortcuts, waits a fixed time and expects the same count.
  const auto before = seen().size();
  press(d, {XK_Control_L, XK_Shift_L, XK_k});
  press(d, {XK_Alt_L, XK_F7});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen().size(), before);
  // Closing the connection also ends its grab of ctrl+alt+j, since the X server drops a client's
  // grabs with its connection.
  XCloseDisplay(d);
}

// Adds a real top-level window that the window service knows as "main". GTK objects are created,
// read and destroyed through on_gtk only, because GTK may be used from just one thread.
class NativeWindow : public Native {
 protected:
  void SetUp() override {
    Native::SetUp();
    // The skip in the base class leaves only the base SetUp; without this check the code below
    // would go on with no display.
    if (IsSkipped()) return;
    window = on_gtk([] {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(w), "加载中..");
      gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
      gtk_widget_show_all(w);
      return GTK_WINDOW(w);
    });
    // The service finds its window through this function; a label other than "main" gets nullptr.
    services.windows->bind([w = window](const std::string& label) { return label == "main" ? w : nullptr; });
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp as well; the window is still null then.
    if (!window) return;
    // Unbinding comes first, so that the service cannot be handed a pointer to a window that is
    // already destroyed.
    services.windows->unbind();
    on_gtk([w = window] { gtk_widget_destroy(GTK_WIDGET(w)); });
  }

  // The open dialog of the given kind, once it is shown.
  GtkWidget* shown_dialog(GType type) {
    GtkWidget* found = nullptr;
    // The dialog is opened by a call still in progress, so it is polled for. Each look is a
    // separate trip to the GTK thread, which leaves its loop free in between to build and show the
    // dialog. The result is null if none appears in time.
    vantrel_test::eventually([&] {
      found = on_gtk([type] {
        GtkWidget* hit = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            hit = GTK_WIDGET(l->data);
        // Frees only the list; the widgets in it belong to GTK.
        g_list_free(all);
        return hit;
      });
      return found != nullptr;
    });
    return found;
  }

  GtkWindow* window = nullptr;
};

TEST_F(NativeWindow, CommandsActOnTheGtkWindow) {
  auto call = [&](const std::string& command, json args = json::object()) {
    return shell.call("plugin:window|" + command, std::move(args));
  };
  EXPECT_EQ(call("title").value, "加载中..");
  ASSERT_TRUE(call("set_title", {{"value", "vantrel 云控"}}).ok);
  // Asks GTK itself, so a title that the service only remembered would not pass.
  EXPECT_EQ(on_gtk([w = window] { return std::string(gtk_window_get_title(w)); }), "vantrel 云控");
  EXPECT_EQ(call("is_fullscreen").value, false);
  EXPECT_EQ(call("is_maximized").value, false);
  EXPECT_EQ(call("is_visible").value, true);
  ASSERT_TRUE(call("set_resizable", {{"value", false}}).ok);
  EXPECT_EQ(call("is_resizable").value, false);
  ASSERT_TRUE(call("set_size", {{"value", {{"width", 500}, {"height", 320}}}}).ok);
  // A resize takes effect only after the window system has handled it, so the size is polled
  // instead of read once.
  EXPECT_TRUE(vantrel_test::eventually([&] {
    return call("inner_size").value == json{{"width", 500}, {"height", 320}};
  })) << call("inner_size").text();
  ASSERT_TRUE(call("hide").ok);
  EXPECT_EQ(call("is_visible").value, false);
  ASSERT_TRUE(call("show").ok);
  auto monitor = call("current_monitor");
  ASSERT_TRUE(monitor.ok) << monitor.text();
  EXPECT_GT(monitor.value["size"]["width"].get<int>(), 0);
  EXPECT_EQ(call("scale_factor").value, 1);
  EXPECT_FALSE(call("set_title").ok);
  EXPECT_EQ(call("set_content_protected", {{"value", true}}).value,
            "unsupported: plugin:window|set_content_protected (this system cannot keep a window out of screen captures)");
  // A window the page does not have.
  auto other = shell.call("plugin:window|title", json::object(), {"main", "main"});
  EXPECT_TRUE(other.ok);
}

TEST_F(NativeWindow, FileAndMessageDialogsAnsweredByTheUser) {
  const fs::path picked = dirs.outside / "app.ipa";
  std::ofstream(picked) << "ipa";

  // The call is answered only when the dialog closes. It is therefore started without waiting, and
  // this thread is free to play the user.
  auto open = shell.start("plugin:dialog|open",
                          {{"options", {{"title", "选择APK"}, {"defaultPath", dirs.outside.string()},
                                        {"filters", {{{"name", "IPA"}, {"extensions", {"ipa"}}}}}}}});
  GtkWidget* chooser = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(on_gtk([chooser] { return std::string(gtk_window_get_title(GTK_WINDOW(chooser))); }), "选择APK");
  // The chooser is attached to the window bound as "main".
  EXPECT_EQ(on_gtk([chooser] { return gtk_window_get_transient_for(GTK_WINDOW(chooser)); }), window);
  on_gtk([chooser, path = picked.string()] {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
  });
  // GTK selects the file asynchronously.
  ASSERT_TRUE(vantrel_test::eventually([&] {
    return on_gtk([chooser] {
      // The name is a newly allocated string, or null while nothing is selected; g_free accepts
      // both.
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool ok = f != nullptr;
      g_free(f);
      return ok;
    });
  }));
  // The chooser holds back "Open" while it is still reading the folder, as with a user's click:
  // press it until it is taken.
  ASSERT_TRUE(vantrel_test::eventually([&] {
    on_gtk([chooser] {
      GList* all = gtk_window_list_toplevels();
      // An earlier round may already have closed and destroyed the chooser although the answer is
      // not here yet. Searching the list compares the pointer without touching what it points to,
      // and the response is sent only if the chooser still exists.
      bool shown = g_list_find(all, chooser) != nullptr;
      g_list_free(all);
      if (shown) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    });
    return open.wait_for(100ms) == std::future_status::ready;
  }));
  auto chosen = vantrel_test::ShellCalls::wait(open);
  EXPECT_EQ(chosen.value, picked.string());
  // The picked file is now open to the file-system service.
  EXPECT_EQ(shell.call("plugin:fs|read_text_file", {{"path", picked.string()}}).value, "ipa");

  // Closing the chooser without choosing answers null.
  auto cancelled = shell.start("plugin:dialog|save", json::object());
  chooser = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  // This is the response GTK gives when a dialog is closed by its window frame.
  on_gtk([chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT); });
  EXPECT_TRUE(vantrel_test::ShellCalls::wait(cancelled).value.is_null());

  auto confirm = shell.start("plugin:dialog|confirm", {{"message", "确定删除?"}, {"okLabel", "删除"}});
  GtkWidget* box = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(box, nullptr);
  // The button's own label "删除" does not change its meaning: it still responds with
  // GTK_RESPONSE_OK, which is answered as true.
  on_gtk([box] { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK); });
  EXPECT_EQ(vantrel_test::ShellCalls::wait(confirm).value, true);
}

}  // namespace
