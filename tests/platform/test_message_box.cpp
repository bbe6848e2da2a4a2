// Message boxes: standard error without a display, a real dialog with one.
#include <chrono>
#include <future>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/message_box.hpp"
#include "support/support.hpp"
#include "utils/os_helpers.hpp"

using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;

// GTK's font set-up keeps its caches for the life of the process; the leak checker is told so.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

TEST(MessageBox, WithoutADisplayTheTextGoesToStandardError) {
  vantrel_test::ScopedEnv display("DISPLAY", std::nullopt);
  vantrel_test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  utils::show_error_box("本程序服务端口7320已被其它程序占用，请释放此端口后重新启动本程序", "错误");
  auto answer = platform::show_message_box(
      {.text = "系统关键配置不完整，请重新安装后再使用", .buttons = platform::BoxButtons::ok_cancel});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "错误: 本程序服务端口7320已被其它程序占用，请释放此端口后重新启动本程序\n"
            "系统关键配置不完整，请重新安装后再使用\n");
  EXPECT_EQ(answer, platform::BoxAnswer::ok);
}

TEST(MessageBox, DialogIsShownAndClosedOnThisThreadOrTheLoopThread) {
  if (!platform::display_available()) GTEST_SKIP() << "no display";
  platform::MessageBox box{.text = "WS端口绑定错误，请重新启动本程序", .caption = "vantrel",
                           .dismiss_after = 200ms};
  EXPECT_EQ(platform::show_message_box(box), platform::BoxAnswer::cancel);

  // With the main loop running on another thread, the box is shown there.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::promise<void> running;
  std::thread loop_thread([&] {
    g_main_context_acquire(nullptr);
    g_idle_add([](gpointer p) {
      static_cast<std::promise<void>*>(p)->set_value();
      return G_SOURCE_REMOVE;
    }, &running);
    g_main_loop_run(loop);
    g_main_context_release(nullptr);
  });
  running.get_future().wait();
  box.buttons = platform::BoxButtons::ok_cancel;
  box.icon = platform::BoxIcon::warning;
  EXPECT_EQ(platform::show_message_box(box), platform::BoxAnswer::cancel);
  g_main_loop_quit(loop);
  loop_thread.join();
  g_main_loop_unref(loop);
}
