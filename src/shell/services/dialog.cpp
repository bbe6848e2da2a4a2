/*
 * Turns a dialog command from the page into a GTK dialog and the user's response into the
 * command's answer. `call` checks the command name, lets `read_request` check the arguments, and
 * builds one `finish` callback. A preset answer, the absence of a native window, a button press
 * and the destruction of a dialog lead to that same callback, which records picked paths before it
 * resolves the call. Showing a dialog returns at once, so whatever the answer needs later lives on
 * the heap beside the signal connection and not on the stack.
 */
#include "shell/services/dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "shell/services/common.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// The checked arguments of one command. An empty text means that the member was absent, null or
// empty, and the show functions then use their own default.
struct Request {
  std::string command;  // open, save, message, ask, confirm
  std::string title, message, kind, ok_label, cancel_label, default_path;
  bool multiple = false;
  bool directory = false;
  std::vector<Filter> filters;
};

using Done = std::function<void(json answer)>;

// An absent or null member gives an empty text, while another type than text is an error. `member`
// is the name looked up and `key` the argument that the error blames; they differ when the member
// sits inside `options`.
Result<std::string> member_text(const PluginCall& call, const json& object, const char* member,
                                const char* key) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(invalid_arg(call, key, std::string("`") + member + "` must be a text"));
  return it->get<std::string>();
}

// The members come from different places: open and save read them from `options`, the message
// commands from the top level of the arguments. The rest of the function treats both the same way
// through one pointer.
Result<Request> read_request(const PluginCall& call) {
  Request r;
  r.command = call.command;
  const bool file = r.command == "open" || r.command == "save";
  const char* key = file ? "options" : "message";
  const json* options = file ? find_arg(call, "options") : &call.invoke.arguments();
  static const json kEmpty = json::object();
  // Absent options read as an empty object, so the members below take their defaults without
  // further null checks.
  if (!options) options = &kEmpty;
  if (!options->is_object()) return fail(invalid_arg(call, key, "expected an object"));
  if (!file) {
    auto message = text_arg(call, "message");
    if (!message) return std::unexpected(message.error());
    r.message = *message;
  }
  // The pairs point into `r`, so a checked text moves straight into its field, and the first bad
  // member ends the request.
  for (auto [member, target] : {std::pair{"title", &r.title}, {"kind", &r.kind},
                                {"okLabel", &r.ok_label}, {"cancelLabel", &r.cancel_label},
                                {"defaultPath", &r.default_path}}) {
    auto v = member_text(call, *options, member, file ? "options" : member);
    if (!v) return std::unexpected(v.error());
    *target = std::move(*v);
  }
  auto multiple = bool_member(call, options, "multiple", false);
  if (!multiple) return std::unexpected(multiple.error());
  auto directory = bool_member(call, options, "directory", false);
  if (!directory) return std::unexpected(directory.error());
  // Both flags are type-checked for the other commands too but count only for open. A save with
  // `multiple: true` therefore still answers with a single path.
  r.multiple = *multiple && r.command == "open";
  r.directory = *directory && r.command == "open";
  if (auto f = options->find("filters"); f != options->end() && !f->is_null()) {
    auto bad = [&] { return fail(invalid_arg(call, "options", "`filters` must be a list of {name, extensions}")); };
    if (!f->is_array()) return bad();
    for (const auto& entry : *f) {
      // `value` with a null default turns an absent member into null, which fails the type test.
      // The reads with [] below rely on this, as [] on a constant object needs an existing key.
      if (!entry.is_object() || !entry.value("name", json()).is_string() ||
          !entry.value("extensions", json()).is_array())
        return bad();
      Filter filter{entry["name"].get<std::string>(), {}};
      for (const auto& e : entry["extensions"]) {
        if (!e.is_string()) return bad();
        filter.extensions.push_back(e.get<std::string>());
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// ask and confirm promise a boolean, so a dialog that cannot be shown counts as no; the other
// commands answer null.
json cancelled(const std::string& command) {
  return command == "ask" || command == "confirm" ? json(false) : json(nullptr);
}

// "*.ipa" matching any letter case: "*.[iI][pP][aA]".
std::string any_case_pattern(const std::string& extension) {
  // An empty extension would otherwise give "*.", which matches only names that end in a dot.
  if (extension == "*" || extension.empty()) return "*";
  std::string out = "*.";
  // The character is unsigned because the ctype functions are undefined for negative values, which
  // the bytes of a non-ASCII letter can be in a plain char.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a glob sign stands for itself: "a*" becomes "*.[aA][*]" and matches a real
      // star.
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Runs on the GTK thread; `done` runs there once the dialog is answered or closed.
void show_file_chooser(const Request& r, GtkWindow* parent, Done done) {
  const bool save = r.command == "save";
  // `read_request` clears `directory` for save, so a folder chooser comes up for open alone.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  // The null at the end closes the variable list of button texts and responses.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      r.title.empty() ? nullptr : r.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!r.default_path.empty()) {
    // With an error code, a path that cannot be inspected counts as no folder instead of throwing.
    std::error_code ec;
    fs::path p(r.default_path);
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      // The file to save under may not exist yet, so its folder and name are set apart:
      // "/tmp/a/x.ipa" opens /tmp/a with "x.ipa" filled in, and a bare "x.ipa" sets just the name.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& f : r.filters) {
    // The new filter has a floating reference that the chooser takes over, so it is not released
    // here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // State for the response handler and for the notifier that frees it. `multiple` is copied so
  // that the request need not outlive this function. A filled `done` means that no answer has gone
  // out yet.
  struct Pending {
    Done done;
    bool multiple;
  };
  // The connection carries a destroy notifier besides the handler, so a dialog that ends without a
  // response still answers and frees its state. The plus sign turns the lambda into the plain
  // function pointer that G_CALLBACK casts.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // Cancel, Escape and closing the window keep this null; only the accept response fills it.
        json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          json paths = json::array();
          // The caller owns the list and the names in it. The JSON array copies a name before it
          // is freed, and g_slist_free then releases just the nodes.
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* n = names; n; n = n->next) {
            paths.push_back(static_cast<const char*>(n->data));
            g_free(n->data);
          }
          g_slist_free(names);
          // With `multiple` a single pick is still a list, ["/a/x.ipa"]; without it the answer is
          // the text "/a/x.ipa".
          if (pending->multiple) answer = paths;
          else if (!paths.empty()) answer = paths[0];
        }
        // A moved-from std::function may still hold a target, so moving alone would not mark the
        // answer as given; the field is emptied as well.
        Done done = std::move(pending->done);
        pending->done = nullptr;  // the dialog's end must not answer a second time
        gtk_widget_destroy(GTK_WIDGET(d));
        if (done) done(answer);
      }),
      new Pending{std::move(done), r.multiple},
      [](gpointer data, GClosure*) {
        // Runs when the closure is released, after a normal response too, which makes this the one
        // place that deletes the state.
        auto* pending = static_cast<Pending*>(data);
        if (pending->done) pending->done(nullptr);  // destroyed without an answer: cancelled
        delete pending;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void show_message(const Request& r, GtkWindow* parent, Done done) {
  // A known `kind` wins over the command: ask with "warning" shows the warning icon. An unknown
  // kind falls through to question for ask and to info for the rest.
  GtkMessageType type = r.kind == "warning" ? GTK_MESSAGE_WARNING
                        : r.kind == "error" ? GTK_MESSAGE_ERROR
                        : r.command == "ask" ? GTK_MESSAGE_QUESTION
                                             : GTK_MESSAGE_INFO;
  // The text is passed as an argument to "%s" because the function expects a printf format; "100%
  // done" would otherwise be read as containing a directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", r.message.c_str());
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  auto label = [](const std::string& given, const char* fallback) {
    return given.empty() ? fallback : given.c_str();
  };
  // The response that counts as true. Escape and the close button send other responses, so they
  // give false for ask and confirm.
  gint yes = GTK_RESPONSE_OK;
  if (r.command == "ask") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(r.cancel_label, "_No"), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(r.ok_label, "_Yes"), GTK_RESPONSE_YES);
    yes = GTK_RESPONSE_YES;
  } else if (r.command == "confirm") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(r.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(r.ok_label, "_OK"), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(r.ok_label, "_OK"), GTK_RESPONSE_OK);
  }
  struct Pending {
    Done done;
    // `yes` is compared with the response; `with_answer` is false for message, whose result is
    // null whatever was pressed.
    gint yes;
    bool with_answer;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        Done done = std::move(pending->done);
        pending->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (done) done(pending->with_answer ? json(response == pending->yes) : json(nullptr));
      }),
      new Pending{std::move(done), yes, r.command != "message"},
      [](gpointer data, GClosure*) {
        auto* pending = static_cast<Pending*>(data);
        // The dialog is destroyed along with its parent window, possibly before a button was
        // pressed; that counts as no, or null for message.
        if (pending->done) pending->done(pending->with_answer ? json(false) : json(nullptr));
        delete pending;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace

void DialogAnswers::push(json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

// No value means that nothing was preset, which differs from a preset JSON null, the answer of a
// cancelled dialog. The lock covers both the test and the removal, so two callers cannot take the
// same answer.
std::optional<json> DialogAnswers::take() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  json a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

DialogModule::DialogModule(std::shared_ptr<NativeWindows> windows,
                           std::shared_ptr<PickedPaths> picked,
                           std::shared_ptr<DialogAnswers> answers)
    : windows_(std::move(windows)), picked_(std::move(picked)), answers_(std::move(answers)) {}

void DialogModule::call(PluginCall call) {
  static const char* const kCommands[] = {"open", "save", "message", "ask", "confirm"};
  // An unknown command is refused before its arguments are read, so the error is about the
  // command.
  if (std::none_of(std::begin(kCommands), std::end(kCommands),
                   [&](const char* c) { return call.command == c; }))
    return reject(call, not_found(call.invoke.command));
  auto request = read_request(call);
  if (!request) return reject(call, request.error());

  // The answer can come long after this method has returned, so the call moves to shared storage
  // that the copies of `finish` hold. From here on use `p`, not `call`.
  auto p = std::make_shared<PluginCall>(std::move(call));
  // What the user picked may be used by the file-system service from now on: a chosen folder
  // with its content, a chosen file (or the name to save under) itself.
  Done finish = [p, picked = picked_, directory = request->directory](json answer) {
    auto remember = [&](const json& path) {
      if (!path.is_string()) return;
      fs::path chosen(path.get<std::string>());
      // A relative path has no fixed place to permit and is passed over; the page still receives
      // it as the answer.
      if (!chosen.is_absolute()) return;
      picked->add(chosen, directory);
      std::error_code ec;
      // A pick through a link is recorded under both names: if /home/u/d links to /data/d, either
      // one may be used afterwards. weakly_canonical also accepts a save name that does not exist
      // yet.
      fs::path real = fs::weakly_canonical(chosen, ec);
      if (!ec && real != chosen) picked->add(real, directory);
    };
    if (p->command == "open" || p->command == "save") {
      if (answer.is_array())
        for (const auto& a : answer) remember(a);
      else
        remember(answer);
    }
    // The answer goes over to `Json` as text. File names may hold bytes that are not UTF-8;
    // `replace` substitutes them where the default handler would throw. The paths were recorded
    // above with their own bytes.
    resolve(*p, Json::parse(answer.dump(-1, ' ', false, json::error_handler_t::replace)));
  };

  // Tried before the window test so that presets work without a window. A preset goes through
  // `finish` too, so a preset path is recorded as picked.
  if (auto given = answers_->take()) return finish(std::move(*given));
  if (!windows_->bound()) return finish(cancelled(request->command));
  // The request moves into the lambda here and must not be read afterwards, which is why the line
  // below takes the command from `p`.
  auto shown = windows_->with_window(
      p->caller.window, [r = std::move(*request), finish](GtkWindow* parent) {
        if (r.command == "open" || r.command == "save") show_file_chooser(r, parent, finish);
        else show_message(r, parent, finish);
      });
  if (!shown) finish(cancelled(p->command));
}

}  // namespace vantrel_iphone_lib::shell::services
