// The tray in this process against a desktop's status area on a private session bus: it registers
// its item, serves the menu and the clicks, stands in with the X11 icon while no status area or
// no session bus is there, and registers as soon as one is.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/tray.hpp"
#include "status_area.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

// Fontconfig, loaded for the menus, keeps its caches until the process ends.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace vantrel_test;
using namespace std::chrono_literals;
namespace app = vantrel_iphone_lib::app;
namespace fs = std::filesystem;

// The tray answers the bus on this thread's loop: the test turns it while it waits.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = 60s) {
  return eventually(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit);
}

// Runs a status area's call on a thread of its own while this thread serves the tray.
template <class F>
std::string served(F call) {
  auto answer = std::async(std::launch::async, call);
  pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
  return answer.get();
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  }

  void use_bus(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }

  std::unique_ptr<app::Tray> make_tray() {
    app::TrayOptions options;
    options.id = "com.vantrel.test";
    options.title = "Vantrel test";
    options.icon = {2, 2, std::vector<std::uint8_t>(16, 0xff)};
    options.items = {{"show", "显示"}, {"quit", "退出"}};
    options.on_menu = [this](std::string_view id) { chosen.emplace_back(id); };
    options.on_icon = [this](app::TrayIconEvent event) { icon_events.push_back(event); };
    options.icon_folder = icons.path();
    auto made = app::Tray::create(std::move(options));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  TempDir bus_folder;
  TempDir icons;
  std::vector<std::string> chosen;
  std::vector<app::TrayIconEvent> icon_events;
};

TEST_F(Tray, RegistersWithTheStatusAreaAndServesItsMenuAndClicks) {
  StatusArea area(bus_folder.path());
  use_bus(area.address());
  auto tray = make_tray();
  ASSERT_TRUE(tray);

  ASSERT_TRUE(pump_until([&] { return area.item().has_value(); }));
  EXPECT_EQ(area.item()->path, "/StatusNotifierItem");
  EXPECT_TRUE(fs::exists(icons.path() / "vantrel-tray.png"));

  EXPECT_EQ(served([&] { return area.click("退出"); }), "");
  EXPECT_EQ(served([&] { return area.click("显示"); }), "");
  EXPECT_EQ(served([&] { return area.click("关闭"); }), "no menu entry 关闭");
  ASSERT_TRUE(pump_until([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));

  EXPECT_EQ(served([&] { return area.activate(); }), "");
  ASSERT_TRUE(pump_until([&] { return !icon_events.empty(); }));
  EXPECT_EQ(icon_events, std::vector<app::TrayIconEvent>{app::TrayIconEvent::left_click_up});
}

// A desktop whose status area starts late, goes away and comes back.
TEST_F(Tray, StandsInWhileNoStatusAreaIsThereAndRegistersWhenOneComes) {
  StatusArea area(bus_folder.path());
  ASSERT_EQ(area.leave(), "");
  use_bus(area.address());
  LogCapture log;
  auto tray = make_tray();
  ASSERT_TRUE(tray);

  ASSERT_TRUE(pump_until([&] { return log.contains("no status area on the desktop"); }));
  EXPECT_FALSE(area.item());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(area.come_back(), "");
    ASSERT_TRUE(pump_until([&] { return area.item().has_value(); }));
    EXPECT_EQ(served([&] { return area.click("显示"); }), "");
    ASSERT_TRUE(pump_until([&] { return chosen.size() == static_cast<std::size_t>(round + 1); }));
    ASSERT_EQ(area.leave(), "");
    ASSERT_TRUE(pump_until([&] { return log.count("no status area on the desktop") == static_cast<std::size_t>(round + 2); }));
  }
}

// The session bus is not there when the tray is made, comes up later, goes away and comes back.
TEST_F(Tray, RunsOnWithoutASessionBusAndRegistersWheneverOneIsThere) {
  use_bus("unix:path=" + (bus_folder.path() / "bus").string());
  LogCapture log;
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(pump_until([&] { return log.contains("the session bus cannot be reached"); }));

  std::optional<StatusArea> area(std::in_place, bus_folder.path());
  ASSERT_TRUE(pump_until([&] { return area->item().has_value(); }));
  EXPECT_TRUE(log.contains("the session bus is reached"));
  EXPECT_EQ(served([&] { return area->click("退出"); }), "");
  ASSERT_TRUE(pump_until([&] { return chosen == std::vector<std::string>{"quit"}; }));

  area.reset();
  ASSERT_TRUE(pump_until([&] { return log.contains("the session bus went away"); }));
  std::error_code ec;
  fs::remove(bus_folder.path() / "bus", ec);
  area.emplace(bus_folder.path());
  ASSERT_TRUE(pump_until([&] { return area->item().has_value(); }));
  EXPECT_EQ(served([&] { return area->click("显示"); }), "");
  ASSERT_TRUE(pump_until([&] { return chosen == std::vector<std::string>{"quit", "show"}; }));
}

}  // namespace
