#pragma once
// The shell's global shortcuts ("plugin:global-shortcut|…"): key combinations that reach the
// program from anywhere on the desktop (X11 key grabs on the root window).
//
//   register {shortcuts: "Ctrl+Shift+K" or ["Ctrl+Alt+F5", …]} → null (registering one again
//            is allowed); register_all takes the same
//   unregister {shortcuts: text or list} → null;  unregister_all {} → null
//   is_registered {shortcut} → boolean
//
// A combination is modifiers and one key joined by "+", in any letter case: modifiers Ctrl
// (Control, CommandOrControl, CmdOrCtrl), Shift, Alt (Option), Super (Meta, Cmd, Command); keys
// a letter, a digit, a punctuation character, F1…F24, Enter, Esc, Space, Tab, Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right (also ArrowUp…), Plus, PrintScreen,
// KeyA…KeyZ, Digit0…Digit9. A combination that another program holds is refused.
//
// Each press and release of a registered combination is sent to the page as the event
// "global-shortcut" with {shortcut: <as registered>, state: "Pressed"|"Released"}.

#include <memory>

#include "shell/app_handle.hpp"
#include "shell/core.hpp"

namespace vantrel_iphone_lib::shell::services {

class GlobalShortcutModule : public PluginModule {
 public:
  explicit GlobalShortcutModule(std::weak_ptr<EventEmitter> events);
  ~GlobalShortcutModule() override;
  std::string name() const override { return "global-shortcut"; }
  void call(PluginCall call) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The name of the event a pressed or released shortcut sends to the page.
inline constexpr const char* kShortcutEvent = "global-shortcut";

}  // namespace vantrel_iphone_lib::shell::services
