/*
 * Turns shortcut texts into X11 key grabs on the root window and reports their key events to the
 * page. A call first has its arguments read and its texts parsed on the caller's thread; the rest
 * is posted to the GTK thread, which also answers the call. There the shared State keeps a map
 * from canonical text to grab, and its event filter looks up incoming key events in that map. The
 * State is held by shared pointer, so posted work can outlive the module. The grab map must be
 * touched only from the GTK thread, since no lock guards it.
 */
#include "shell/services/global_shortcut.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "shell/services/common.hpp"
#include "shell/services/gtk_loop.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::shell::services {

using nlohmann::json;

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::shell::services::global_shortcut";
// The modifiers that tell combinations apart. Lock bits are left out, so the filter can strip them
// from an event's state before comparing.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not stop a combination: it is grabbed with each of them too.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// A parsed shortcut, not yet tied to a keyboard: the keysym becomes a keycode only when the
// combination is grabbed.
struct Combo {
  unsigned modifiers = 0;
  KeySym keysym = NoSymbol;
  std::string canonical;  // "ctrl+shift+k": the same text for the same combination
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lets spaces surround the separators, so "Ctrl + K" parses like "Ctrl+K".
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Expects the key already in lower case and gives NoSymbol for an unknown one. Named keys are
// tried first, then single characters, then the F, "key" and "digit" forms.
KeySym key_of(const std::string& key) {
  static const std::map<std::string, KeySym, std::less<>> named = {
      {"enter", XK_Return},      {"return", XK_Return},       {"esc", XK_Escape},
      {"escape", XK_Escape},     {"space", XK_space},         {"tab", XK_Tab},
      {"backspace", XK_BackSpace}, {"delete", XK_Delete},     {"del", XK_Delete},
      {"insert", XK_Insert},     {"home", XK_Home},           {"end", XK_End},
      {"pageup", XK_Page_Up},    {"pagedown", XK_Page_Down},  {"up", XK_Up},
      {"down", XK_Down},         {"left", XK_Left},           {"right", XK_Right},
      {"arrowup", XK_Up},        {"arrowdown", XK_Down},      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},  {"plus", XK_plus},           {"printscreen", XK_Print},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  // Keysyms of printable ASCII characters equal their character codes, so "k" needs no table. A
  // lone "f" also ends here and never reaches the function-key branch.
  if (key.size() == 1 && key[0] > 0x20 && key[0] < 0x7f) return static_cast<KeySym>(key[0]);
  if (key.size() >= 2 && key[0] == 'f' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(key.substr(1));
    // The function keysyms are consecutive: "f5" gives XK_F1 + 4. "f25" falls through to NoSymbol.
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<KeySym>(n - 1);
  }
  if (key.size() == 4 && key.starts_with("key") && std::isalpha(static_cast<unsigned char>(key[3])))
    return static_cast<KeySym>(key[3]);
  if (key.size() == 6 && key.starts_with("digit") && std::isdigit(static_cast<unsigned char>(key[5])))
    return static_cast<KeySym>(key[5]);
  return NoSymbol;
}

// Splits at "+", takes the last part as the key and the parts before it as modifiers. For "Ctrl++"
// the first part is "Ctrl" and start becomes 5; the "+" found there is skipped as a separator, so
// the rest, "+", is the key. "Ctrl+" leaves an empty last part and is refused.
Result<Combo> parse(std::string_view text) {
  auto invalid = [&] { return failf("invalid shortcut {}", text); };
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Ctrl++").
    if (plus == start && plus != std::string_view::npos) plus = text.find('+', start + 1);
    std::string part = trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return invalid();
  Combo c;
  static const std::map<std::string, unsigned, std::less<>> modifiers = {
      {"ctrl", ControlMask},  {"control", ControlMask},   {"commandorcontrol", ControlMask},
      {"cmdorctrl", ControlMask}, {"cmdorcontrol", ControlMask}, {"commandorctrl", ControlMask},
      {"shift", ShiftMask},   {"alt", Mod1Mask},         {"option", Mod1Mask},
      {"super", Mod4Mask},    {"meta", Mod4Mask},        {"cmd", Mod4Mask},
      {"command", Mod4Mask},
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifiers.find(lower(parts[i]));
    if (m == modifiers.end()) return invalid();
    // Repeated modifiers and synonyms collapse into one bit, so "Ctrl+Control+K" equals "Ctrl+K".
    c.modifiers |= m->second;
  }
  std::string key = lower(parts.back());
  c.keysym = key_of(key);
  if (c.keysym == NoSymbol) return invalid();
  // The fixed order makes the text independent of how it was typed: "Shift+CTRL+K" and
  // "ctrl+shift+k" both become "ctrl+shift+k", the key of the grab map.
  for (auto [mask, name] : {std::pair{ControlMask, "ctrl"}, {ShiftMask, "shift"},
                            {Mod1Mask, "alt"}, {Mod4Mask, "super"}})
    if (c.modifiers & mask) c.canonical += std::string(name) + "+";
  c.canonical += key;
  return c;
}

// Accepts one text or a list of them. An empty list is valid and makes the call succeed without
// doing anything.
Result<std::vector<std::string>> shortcuts_arg(const PluginCall& call, const char* key) {
  const json* v = find_arg(call, key);
  std::vector<std::string> out;
  if (v && v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (v && v->is_array()) {
    for (const auto& s : *v) {
      if (!s.is_string()) return fail(invalid_arg(call, key, "expected a text or a list of texts"));
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  return fail(invalid_arg(call, key, "expected a text or a list of texts"));
}

}  // namespace

struct GlobalShortcutModule::State {
  // What is needed to undo a grab and to report it: the keycode and modifiers as passed to X,
  // without lock bits.
  struct Grab {
    std::string text;  // as the page registered it
    KeyCode keycode;
    unsigned modifiers;
  };
  // Weak, so the module does not keep the emitter alive; once it is gone, matching key events are
  // swallowed without being sent.
  std::weak_ptr<EventEmitter> events;
  // Used on the GTK thread only.
  std::map<std::string, Grab> grabs;
  // True while the filter is installed. It stays true after the last shortcut is released, so a
  // later grab does not add a second filter.
  bool filtering = false;

  // Installed without a window, so it sees events of other kinds too and must pass on whatever it
  // does not match. With Num Lock on, Ctrl+K arrives as ControlMask | Mod2Mask; masking leaves
  // ControlMask, which matches the single stored entry.
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    unsigned modifiers = e->xkey.state & kModifierMask;
    for (const auto& [canonical, grab] : state->grabs) {
      if (grab.keycode != e->xkey.keycode || grab.modifiers != modifiers) continue;
      json payload = {{"shortcut", grab.text}, {"state", e->type == KeyPress ? "Pressed" : "Released"}};
      if (auto events = state->events.lock()) {
        // Replacing invalid UTF-8 keeps dump from throwing out of a callback that GDK calls.
        auto sent = events->emit(kShortcutEvent, payload.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!sent) VLOG_ERROR(kLog, "快捷键事件发送失败: {}", sent.error());
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  static Display* x_display(GdkDisplay* display) { return GDK_DISPLAY_XDISPLAY(display); }

  // Has to cover the same lock variants as the grab, or some would stay held. X errors are ignored
  // because after a partly failed grab some variants may not be ours.
  void ungrab(GdkDisplay* display, const Grab& g) {
    Display* x = x_display(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants) XUngrabKey(x, g.keycode, g.modifiers | lock, DefaultRootWindow(x));
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  Result<> grab(const std::string& text) {
    auto combo = parse(text);
    if (!combo) return std::unexpected(combo.error());
    // The first registration wins: registering "control+k" after "Ctrl+K" succeeds, but events
    // keep carrying "Ctrl+K".
    if (grabs.contains(combo->canonical)) return {};
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
      return fail(unsupported_text("plugin:global-shortcut|register", "(global shortcuts need an X11 display)"));
    Display* x = x_display(display);
    KeyCode code = XKeysymToKeycode(x, combo->keysym);
    if (code == 0) return failf("no key of this keyboard gives the shortcut {}", text);
    if (!filtering) {
      // The filter receives this State as a raw pointer, so it must be removed before the State is
      // destroyed.
      gdk_window_add_filter(nullptr, filter, this);
      filtering = true;
    }
    Grab g{text, code, combo->modifiers};
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : kLockVariants)
      XGrabKey(x, code, combo->modifiers | lock, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    // Grab requests report failure asynchronously; popping the trap waits for the server and
    // returns the error. One refused variant fails the whole combination, so the variants that did
    // succeed are given back.
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      ungrab(display, g);
      return failf("the shortcut {} is already taken by another program", text);
    }
    grabs.emplace(combo->canonical, std::move(g));
    return {};
  }

  // Looks up by canonical text, so another spelling of the same combination releases it. Releasing
  // one that is not registered succeeds.
  Result<> release(const std::string& text) {
    auto combo = parse(text);
    if (!combo) return std::unexpected(combo.error());
    auto it = grabs.find(combo->canonical);
    if (it == grabs.end()) return {};
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
      ungrab(display, it->second);
    grabs.erase(it);
    return {};
  }

  void release_all() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
      for (const auto& [canonical, g] : grabs) ungrab(display, g);
    grabs.clear();
  }
};

GlobalShortcutModule::GlobalShortcutModule(std::weak_ptr<EventEmitter> events)
    : state_(std::make_shared<State>()) {
  state_->events = std::move(events);
}

GlobalShortcutModule::~GlobalShortcutModule() {
  // The grabs and the event filter go on the GTK thread, which keeps the state until then.
  if (!state_->filtering && state_->grabs.empty()) return;
  // The lambda's copy of the pointer keeps the State alive until the filter is gone. Removal must
  // name the same function and data pointer that were used to add it.
  auto posted = gtk_loop::post([state = state_] {
    state->release_all();
    if (state->filtering) gdk_window_remove_filter(nullptr, State::filter, state.get());
    state->filtering = false;
  });
  (void)posted;
}

void GlobalShortcutModule::call(PluginCall call) {
  const std::string& c = call.command;
  std::vector<std::string> shortcuts;
  if (c == "register" || c == "register_all" || c == "unregister") {
    auto list = shortcuts_arg(call, "shortcuts");
    if (!list) return reject(call, list.error());
    shortcuts = std::move(*list);
  } else if (c == "is_registered") {
    auto one = text_arg(call, "shortcut");
    if (!one) return reject(call, one.error());
    shortcuts.push_back(std::move(*one));
  } else if (c != "unregister_all") {
    return reject(call, not_found(call.invoke.command));
  }
  // Texts that are no shortcut fail before anything changes.
  for (const auto& s : shortcuts)
    if (auto combo = parse(s); !combo) return reject(call, combo.error());

  // Shared with the posted function so that the call can still be rejected here if posting fails;
  // in that case the function never runs, so the call is answered once.
  auto p = std::make_shared<PluginCall>(std::move(call));
  auto posted = gtk_loop::post([p, state = state_, shortcuts = std::move(shortcuts)] {
    const std::string& command = p->command;
    if (command == "is_registered") {
      // Dereferencing the parse result relies on the check made before posting, as it does in the
      // loop below.
      return resolve(*p, Json(state->grabs.contains(parse(shortcuts.front())->canonical)));
    }
    if (command == "unregister_all") {
      state->release_all();
      return resolve_null(*p);
    }
    std::vector<std::string> done;
    for (const auto& s : shortcuts) {
      // Read before grabbing, so that undoing spares earlier registrations: with A already held,
      // registering A, B and C and failing at C releases only B.
      const bool existed = state->grabs.contains(parse(s)->canonical);
      auto r = command == "unregister" ? state->release(s) : state->grab(s);
      if (!r) {
        // All or nothing: what this call registered goes again.
        for (const auto& d : done) (void)state->release(d);
        return reject(*p, r.error());
      }
      if (command != "unregister" && !existed) done.push_back(s);
    }
    resolve_null(*p);
  });
  if (!posted) reject(*p, "global shortcuts are not available: " + posted.error().message);
}

}  // namespace vantrel_iphone_lib::shell::services
