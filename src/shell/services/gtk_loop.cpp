#include "shell/services/gtk_loop.hpp"

#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/message_box.hpp"

namespace vantrel_iphone_lib::shell::services::gtk_loop {

namespace {

std::mutex mutex;
bool running = false;

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// An idle source on the default context: it always runs on the thread that iterates that
// context, never on the caller's (which g_main_context_invoke may do).
void queue(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                  free_function);
}

Result<> ensure_running() {
  std::lock_guard lock(mutex);
  if (running) return {};
  // GTK already runs: the window face started it on the program's main thread.
  if (gdk_display_get_default()) {
    running = true;
    return {};
  }
  if (!platform::display_available()) return fail("no display is available");
  auto started = std::make_shared<std::promise<bool>>();
  auto result = started->get_future();
  std::thread([started] {
    if (!gtk_init_check(nullptr, nullptr)) {
      started->set_value(false);
      return;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Reported from inside the loop: from then on it owns the default context.
    queue([started] { started->set_value(true); });
    g_main_loop_run(loop);
  }).detach();
  if (!result.get()) return fail("the display cannot be opened");
  running = true;
  return {};
}

}  // namespace

Result<> post(std::function<void()> fn) {
  if (auto ready = ensure_running(); !ready) return ready;
  queue(std::move(fn));
  return {};
}

}  // namespace vantrel_iphone_lib::shell::services::gtk_loop
