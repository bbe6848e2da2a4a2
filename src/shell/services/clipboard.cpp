#include "shell/services/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "shell/services/common.hpp"
#include "shell/services/gtk_loop.hpp"

namespace vantrel_iphone_lib::shell::services {

void ClipboardModule::call(PluginCall call) {
  if (call.command != "read_text" && call.command != "write_text")
    return reject(call, not_found(call.invoke.command));
  std::string text;
  if (call.command == "write_text") {
    auto arg = text_arg(call, "text");
    if (!arg) return reject(call, arg.error());
    text = std::move(*arg);
  }
  auto p = std::make_shared<PluginCall>(std::move(call));
  auto posted = gtk_loop::post([p, text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (p->command == "write_text") {
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      // Hands the text to a clipboard manager, where there is one, so it outlives the program.
      gtk_clipboard_store(clipboard);
      return resolve_null(*p);
    }
    // Asked without waiting: the owner answers through the main loop.
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* got, gpointer data) {
          std::unique_ptr<std::shared_ptr<PluginCall>> call(static_cast<std::shared_ptr<PluginCall>*>(data));
          resolve(**call, Json(got ? got : ""));
        },
        new std::shared_ptr<PluginCall>(p));
  });
  if (!posted) reject(*p, "the clipboard is not available: " + posted.error().message);
}

}  // namespace vantrel_iphone_lib::shell::services
