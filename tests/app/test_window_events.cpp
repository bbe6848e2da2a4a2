// The main window's way between shown, minimized and sent to the tray, on a window that records
// what is done to it: a close request sends the main window to the tray, and the focus, the tray
// or a second start brings it back once, maximized again when it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window_events.hpp"

using namespace vantrel_iphone_lib::app;

namespace {

// Each call that changes the window adds one word to ops, so a test can check the order of calls
// as well as which were made. is_maximized answers from a field the test sets and leaves no entry.
class RecordingWindow : public AppWindow {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  bool is_maximized() override { return maximized; }
  void set_skip_taskbar(bool skip) override { ops.push_back(skip ? "off taskbar" : "on taskbar"); }
  void minimize() override { ops.push_back("minimize"); }
  void unminimize() override { ops.push_back("unminimize"); }
  void show() override { ops.push_back("show"); }
  void maximize() override { ops.push_back("maximize"); }
  void set_focus() override { ops.push_back("focus"); }
  void set_foreground() override { ops.push_back("foreground"); }
  void request_user_attention() override { ops.push_back("attention"); }

  bool maximized = false;
  std::vector<std::string> ops;

 private:
  std::string label_;
};

class RecordingApp : public Application {
 public:
  // Only the label "main" resolves; any other gives null. The pointer refers to a member, so this
  // object keeps ownership.
  AppWindow* get_window(std::string_view label) override { return label == main.label() ? &main : nullptr; }
  void exit(int code) override { exits.push_back(code); }
  RecordingWindow main{"main"};
  std::vector<int> exits;
};

using Ops = std::vector<std::string>;

class WindowEvents : public ::testing::Test {
 protected:
  // Both flags are globals that outlive a test, and one test below ends with the hidden flag still
  // set, so each test must start by clearing them.
  void SetUp() override {
    WINDOW_HIDDEN_TO_TRAY = false;
    WINDOW_WAS_MAXIMIZED = false;
  }
  bool close(AppWindow& window) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    on_window_event(window, event);
    return event.prevent_close;
  }
  void focus(AppWindow& window, bool gained = true) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::focus_changed;
    event.focused = gained;
    on_window_event(window, event);
  }
  // Empties the record as it returns it, so each check sees just the calls made since the previous
  // take.
  Ops take(RecordingWindow& window) { return std::exchange(window.ops, {}); }

  RecordingApp app;
};

}  // namespace

TEST_F(WindowEvents, CloseSendsTheMainWindowToTheTrayAndTheFocusBringsItBackOnce) {
  // The maximized round runs first, so the second round would also expose a remembered maximized
  // state leaking into a later close.
  for (bool maximized : {true, false}) {
    SCOPED_TRACE(maximized);
    app.main.maximized = maximized;
    EXPECT_TRUE(close(app.main));
    EXPECT_EQ(take(app.main), (Ops{"off taskbar", "minimize"}));
    EXPECT_TRUE(WINDOW_HIDDEN_TO_TRAY);

    focus(app.main, false);
    EXPECT_EQ(take(app.main), Ops{});
    focus(app.main);
    Ops back{"on taskbar", "unminimize", "show"};
    if (maximized) back.push_back("maximize");
    back.push_back("focus");
    EXPECT_EQ(take(app.main), back);
    focus(app.main);
    EXPECT_EQ(take(app.main), Ops{});
  }
}

TEST_F(WindowEvents, OtherWindowsCloseAndIgnoreTheFocus) {
  RecordingWindow other("about");
  EXPECT_FALSE(close(other));
  // Set by hand because closing "about" does not set it. Focus on another window must neither
  // restore that window nor use up the flag meant for the main one.
  WINDOW_HIDDEN_TO_TRAY = true;
  focus(other);
  EXPECT_EQ(other.ops, Ops{});
  EXPECT_TRUE(WINDOW_HIDDEN_TO_TRAY);
}

TEST_F(WindowEvents, TrayAndSecondStartBringTheWindowToTheFront) {
  app.main.maximized = true;
  close(app.main);
  // Drops the two entries of the close, "off taskbar" and "minimize", so the next check starts
  // from the restore.
  take(app.main);
  on_tray_icon_event(app, TrayIconEvent::left_click_up);
  EXPECT_EQ(take(app.main), (Ops{"on taskbar", "unminimize", "show", "maximize", "focus", "foreground"}));
  EXPECT_FALSE(WINDOW_HIDDEN_TO_TRAY);
  // Maximized only by the first restore after the close.
  on_tray_menu_event(app, "show");
  // The window still reports itself maximized here, so the absent "maximize" shows that a restore
  // goes by what the close remembered, not by the current state.
  EXPECT_EQ(take(app.main), (Ops{"on taskbar", "unminimize", "show", "focus", "foreground"}));
  on_tray_icon_event(app, TrayIconEvent::left_double_click);
  // Five entries again mean a restore without "maximize"; with it there would be six.
  EXPECT_EQ(take(app.main).size(), 5u);

  on_second_instance(app, {"/opt/app", "--x"}, "/work");
  EXPECT_EQ(take(app.main), (Ops{"on taskbar", "unminimize", "show", "focus", "foreground", "attention"}));

  // A focus after a restore does nothing.
  focus(app.main);
  // Nothing is taken between the focus and these two unknown events, so one empty record covers
  // all three.
  on_tray_icon_event(app, TrayIconEvent::other);
  on_tray_menu_event(app, "other");
  EXPECT_EQ(take(app.main), Ops{});
  EXPECT_TRUE(app.exits.empty());
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exits, std::vector<int>{0});
}
