#pragma once
// The shell's clipboard service ("plugin:clipboard-manager|…"): the desktop's clipboard
// through GTK (X11 here), whichever face shows the page.
//
//   read_text {} → the clipboard's text ("" when it holds none)
//   write_text {text} → null; the program then owns the clipboard and serves its text

#include "shell/core.hpp"

namespace vantrel_iphone_lib::shell::services {

class ClipboardModule : public PluginModule {
 public:
  std::string name() const override { return "clipboard-manager"; }
  void call(PluginCall call) override;
};

}  // namespace vantrel_iphone_lib::shell::services
