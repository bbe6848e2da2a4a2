// The device link's process-wide settings are read by threads that outlive main(): the page's
// WebSocket thread is stopped by an exit handler, and a runtime nobody stopped runs on while
// static objects are destroyed. A read at that time must still find the settings.
#include <cstdlib>

#include <gtest/gtest.h>

#include "apple/api.hpp"
#include "apple/client/input_loop.hpp"
#include "apple/client/offline.hpp"
#include "apple/client_center/client_center.hpp"
#include "apple/client_center/start_iphone.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/command/app_lookup.hpp"
#include "apple/command/replay.hpp"
#include "apple/tethra.hpp"

namespace {

namespace apple = vantrel_iphone_lib::apple;
using namespace std::chrono_literals;

void read_every_cell() {
  if (apple::api::client_options().connect_timeout != 1234ms) std::_Exit(3);
  (void)apple::tethra::settings();
  (void)apple::client::input_settings();
  (void)apple::client::offline_settings();
  (void)apple::client_center::center_settings();
  (void)apple::client_center::start_settings();
  (void)apple::client_center::watchdog_settings();
  (void)apple::command::replay_settings();
  (void)apple::command::lookup_settings();
}

// An exit handler registered before the cells were first used runs after every static object
// made later has been destroyed: it reads the settings as late as any thread of the program can.
[[noreturn]] void exit_with_a_late_reader() {
  std::atexit(read_every_cell);
  auto s = apple::api::settings();
  s.connect_timeout = 1234ms;
  apple::api::set_settings(s);
  read_every_cell();
  std::exit(0);
}

TEST(SettingsCells, AreStillReadableInTheLastExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_a_late_reader(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
