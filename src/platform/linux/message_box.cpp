/*
 * Shows a modal GTK message box and waits for the answer, from whichever thread asks. The dialog
 * has to run on the thread that owns GLib's default main context, so the caller either takes that
 * context itself or hands the box to its owner and blocks on a future. Without a usable display
 * the text goes to stderr and the answer is ok.
 */
#include "platform/message_box.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <gtk/gtk.h>

namespace vantrel_iphone_lib::platform {

namespace {

void write_to_stderr(const MessageBox& box) {
  std::string line = box.caption.empty() ? box.text + "\n" : box.caption + ": " + box.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Ends the gtk_dialog_run in progress as if the window had been closed; the timer source removes
// itself by its return value.
gboolean dismiss(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

// Runs on the thread that owns the default main context.
BoxAnswer run_dialog(const MessageBox& box) {
  // Display variables can be set while the display cannot be opened; this catches that case.
  if (!gtk_init_check(nullptr, nullptr)) {
    write_to_stderr(box);
    return BoxAnswer::ok;
  }
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, box.icon == BoxIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
      box.buttons == BoxButtons::ok ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  guint timer = 0;
  if (box.dismiss_after)
    timer = g_timeout_add(static_cast<guint>(box.dismiss_after->count()), dismiss, dialog);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (timer && response != GTK_RESPONSE_DELETE_EVENT) g_source_remove(timer);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the window and the timed dismissal both count as cancel, even for a box with just an
  // OK button.
  return response == GTK_RESPONSE_OK ? BoxAnswer::ok : BoxAnswer::cancel;
}

struct Invocation {
  const MessageBox* box;
  std::promise<BoxAnswer> answer;
};

gboolean run_invocation(gpointer data) {
  auto* call = static_cast<Invocation*>(data);
  call->answer.set_value(run_dialog(*call->box));
  return G_SOURCE_REMOVE;
}

}  // namespace

bool display_available() {
  // A variable that is set but empty counts as missing.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

BoxAnswer show_message_box(const MessageBox& box) {
  if (!display_available()) {
    write_to_stderr(box);
    return BoxAnswer::ok;
  }
  // One box at a time; GTK belongs to whichever thread owns the default context.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  GMainContext* context = g_main_context_default();
  // Succeeds when no other thread owns the context, or when this thread already does; each success
  // needs its own release.
  if (g_main_context_acquire(context)) {
    BoxAnswer answer = run_dialog(box);
    g_main_context_release(context);
    return answer;
  }
  // The GTK main loop runs on another thread: show the box there and wait for it.
  Invocation call{&box, {}};
  auto answer = call.answer.get_future();
  g_main_context_invoke(context, run_invocation, &call);
  return answer.get();
}

}  // namespace vantrel_iphone_lib::platform
