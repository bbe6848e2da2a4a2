// The program as a user runs it, under the test display: phone-sim plays the device helper from the
// installation folder, the main window and the tray come up, a second start hands over to the
// first one, and the tray's "quit" ends the program and the helper. Start-ups that end with a box
// (no display: the box text goes to standard error) end with 0 and leave no helper behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/startup.hpp"
#include "config/config.hpp"
#include "program_fixture.hpp"
#include "status_area.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace vantrel_test;
namespace app = vantrel_iphone_lib::app;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The main window's title: "加载中.." until the embedded page sets its brand's.
constexpr const char* kBrandTitle = "万澜群控 v3.5.59  ";
bool is_main_title(const std::string& title) { return title == "加载中.." || title == kBrandTitle; }

// The test display, as the window's users see it.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  // The top-level window of the process titled `title` (any title when empty), or 0. Other
  // programs on the display (other tests) may close their windows meanwhile: those count as not
  // found.
  ::Window window_of(pid_t pid, const std::string& title = {}) {
    ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    XSync(display_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (XQueryTree(display_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i)
        if (cardinal(children[i], "_NET_WM_PID") == static_cast<long>(pid) &&
            (title.empty() ? is_main_title(text(children[i], "_NET_WM_NAME"))
                           : text(children[i], "_NET_WM_NAME") == title))
          found = children[i];
    }
    if (children) XFree(children);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return found;
  }

  // What a window manager sends when the user closes the window.
  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);  // delivered to the program's connection when this returns
  }

  void focus_root() {
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  ::Window focused() {
    ::Window window = 0;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
  }

  // The share of the window's pixels in the strip from `top` to `bottom` and `left` to
  // `right` counted from the window's top right corner that pass `test` (r, g, b); none while
  // the window cannot be read. The window is raised first: other tests' windows share the display.
  template <class Test>
  std::optional<double> share_in_top_right(::Window window, int top, int bottom, int left, int right,
                                           Test test) {
    return share_in(window, top, bottom, [=](int width) { return std::pair{width - left, width - right}; }, test);
  }
  // The same in the window's top left corner: columns [left, right) from the left edge.
  template <class Test>
  std::optional<double> share_in_top_left(::Window window, int top, int bottom, int left, int right, Test test) {
    return share_in(window, top, bottom, [=](int) { return std::pair{left, right}; }, test);
  }

 private:
  template <class Columns, class Test>
  std::optional<double> share_in(::Window window, int top, int bottom, Columns columns, Test test) {
    XSync(display_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::optional<double> share;
    XWindowAttributes a{};
    XRaiseWindow(display_, window);
    XSync(display_, False);
    bool viewable = XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
    auto [from, to] = columns(a.width);
    if (viewable && from >= 0 && to <= a.width && from < to && a.height > bottom) {
      if (XImage* image = XGetImage(display_, window, from, top, static_cast<unsigned>(to - from),
                                    static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap)) {
        std::size_t passed = 0, all = 0;
        for (int y = 0; y < image->height; ++y)
          for (int x = 0; x < image->width; ++x, ++all) {
            unsigned long p = XGetPixel(image, x, y);
            if (test(static_cast<int>((p & image->red_mask) >> 16), static_cast<int>((p & image->green_mask) >> 8),
                     static_cast<int>(p & image->blue_mask)))
              ++passed;
          }
        share = all ? static_cast<double>(passed) / static_cast<double>(all) : 0.0;
        XDestroyImage(image);
      }
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    return share;
  }

 public:
  bool exists(::Window window) {
    XWindowAttributes attributes;
    XSync(display_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool ok = XGetWindowAttributes(display_, window, &attributes) != 0;
    XSync(display_, False);
    XSetErrorHandler(previous);
    return ok;
  }

 private:
  long cardinal(::Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && items == 1)
      value = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return value;
  }
  std::string text(::Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data)
      value.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return value;
  }

  Display* display_;
};

class Program : public ::testing::Test {
 protected:
  HelperNameLock lock;
  Installation install;
};

TEST_F(Program, RunsWithTheHelperHandsOverASecondStartAndQuitsFromTheTray) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  Screen screen;
  ASSERT_TRUE(screen) << "cannot open the display " << std::getenv("DISPLAY") << ": " << std::strerror(errno);
  TempDir bus;
  StatusArea tray(bus.path());
  install.env["DBUS_SESSION_BUS_ADDRESS"] = tray.address();

  auto first = install.start("first");
  // The helper ran from the installation folder with the port it was given and started its tunnel.
  ASSERT_TRUE(eventually([&] { return count(sim_control(install.control_port, R"({"cmd":"counters"})"),
                                            R"("TUNNEL, START":1)") == 1; }, 60s))
      << first.standard_error();
  ASSERT_TRUE(eventually([&] { return tray.item().has_value(); }, 120s)) << first.standard_error();
  ::Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = screen.window_of(first.pid())) != 0; }, 60s));

  // The log is flushed every second.
  EXPECT_TRUE(eventually([&] { return install.log().find("分配的端口号是: ") != std::string::npos; }))
      << install.log();
  // The device link has started both phones; from here on it logs only when something changes.
  EXPECT_TRUE(eventually([&] { return count(install.log(), "设置初始化参数") == 2; }, 60s)) << install.log();
  namespace config = vantrel_iphone_lib::config;
  EXPECT_EQ(read_file(install.data_dir() / "config.toml"), config::config_to_toml(config::Config{}));

  // Closing the window keeps the program and the window: the close reaches the program before
  // the second start below, and both are checked once it has answered that start.
  screen.request_close(window);

  // A second start hands over and ends; the first instance brings its window to the front.
  screen.focus_root();
  auto second = install.start("second");
  EXPECT_EQ(second.wait(), 0) << second.standard_error();
  EXPECT_TRUE(eventually([&] { return screen.focused() == window; }, 30s));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(screen.exists(window));
  EXPECT_EQ(count(sim_control(install.control_port, R"({"cmd":"counters"})"), R"("TUNNEL, START":1)"), 1u);
  // Waiting for the fresh helper to listen never opened a connection that sends no line.
  EXPECT_EQ(count(sim_control(install.control_port, R"({"cmd":"counters"})"), "(no line)"), 0u);

  // What the user sees, kept with the test output.
  fs::path output = fs::path(VANTREL_BINARY_DIR) / "test-output";
  fs::create_directories(output);
  std::string shot = "import -window root " + (output / "program_window.png").string();
  EXPECT_EQ(std::system(shot.c_str()), 0);

  EXPECT_EQ(tray.click("退出"), "");
  EXPECT_EQ(first.wait(), 0) << first.standard_error();
  EXPECT_TRUE(eventually([&] { return !install.helper_running(); }, 20s));

  // The program has ended, so its log is complete: one start wrote it, and the hand-over of the
  // second start left nothing in it.
  const std::string log = install.log();
  EXPECT_EQ(count(log, "分配的端口号是: "), 1u) << log;
  EXPECT_EQ(count(log, "hand-over") + count(log, "handed over"), 0u) << log;
}

// The page compiled into the program shows in the window and sets the brand's title; phones
// plugged in then show on its wall.
TEST_F(Program, EmbeddedPageSetsTheWindowTitleAndShowsTheWall) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  Screen screen;
  ASSERT_TRUE(screen);
  install.env["VANTREL_HELPER_ARGS"] = "--phones=0 --control-port=" + std::to_string(install.control_port);
  auto run = install.start();
  ::Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = screen.window_of(run.pid(), kBrandTitle)) != 0; }, 120s))
      << run.standard_error() << install.log();
  // The home screen follows the loading screen 5 s later: the control panel's head, in the
  // brand's green, fills the window's top right corner (the loading screen leaves it bare).
  std::optional<double> green;
  EXPECT_TRUE(eventually(
      [&] {
        green = screen.share_in_top_right(window, 8, 56, 260, 90,
                                          [](int r, int g, int b) { return g - r > 50 && g - b > 15; });
        return green && *green > 0.6;  // white title text covers some of it
      },
      60s))
      << "share of the panel head's colour: " << (green ? std::to_string(*green) : "unreadable");

  // Phones of two sizes come to the wall: the window's web engine opens one picture stream each.
  const std::string phones[][2] = {{"00008101-000A1B2C3D4E5F21", "iPhone14,2"}, {"00008101-000A1B2C3D4E5F22", "iPhone8,1"}};
  for (const auto& [udid, type] : phones)
    sim_control(install.control_port, R"({"cmd":"add_phone","udid":")" + udid + R"(","product_type":")" + type + R"("})");
  for (const auto& [udid, type] : phones) {
    std::string reply;
    EXPECT_TRUE(eventually(
        [&] {
          reply = sim_control(install.control_port, R"({"cmd":"phone","udid":")" + udid + R"("})");
          return reply.find(R"("stream_clients":1)") != std::string::npos;
        },
        120s))
        << type << ": " << reply;
  }
  // Their pictures show: the first cell (top left) fills with a phone's saturated colour.
  std::optional<double> picture;
  EXPECT_TRUE(eventually(
      [&] {
        picture = screen.share_in_top_left(window, 80, 260, 30, 230, [](int r, int g, int b) {
          return std::max({r, g, b}) - std::min({r, g, b}) > 60;
        });
        return picture && *picture > 0.5;  // the picture's text covers some of it
      },
      60s))
      << "share of a phone's colour in the first cell: " << (picture ? std::to_string(*picture) : "unreadable");
  fs::path output = fs::path(VANTREL_BINARY_DIR) / "test-output";
  fs::create_directories(output);
  std::string shot = "import -window root " + (output / "program_page.png").string();
  EXPECT_EQ(std::system(shot.c_str()), 0);
  EXPECT_TRUE(run.running());
}

// A desktop without a session bus: the program comes up all the same and says where its tray went.
TEST_F(Program, RunsOnWithoutASessionBus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  Screen screen;
  ASSERT_TRUE(screen);
  install.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (install.folder() / "no-bus").string();
  auto run = install.start();
  ASSERT_TRUE(eventually([&] { return screen.window_of(run.pid()) != 0; }, 60s))
      << run.standard_error();
  EXPECT_TRUE(eventually([&] { return install.log().find("the session bus cannot be reached") != std::string::npos; }))
      << install.log();
  EXPECT_TRUE(run.running());
}

TEST_F(Program, MissingSystemConfigurationShowsTheBrandBoxAndEnds) {
  install.env["DISPLAY"] = std::nullopt;
  install.env["WAYLAND_DISPLAY"] = std::nullopt;
  fs::remove(install.folder() / "sys_config.toml");
  auto run = install.start();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.standard_error(), "系统关键配置不完整，请重新安装后再使用\n");
  // The log says why the start failed.
  EXPECT_EQ(count(install.log(), "error box: 系统关键配置不完整，请重新安装后再使用"), 1u) << install.log();
  EXPECT_TRUE(eventually([&] { return !install.helper_running(); }, 20s));
  EXPECT_FALSE(fs::exists(install.data_dir() / "config.toml"));
}

// Another program on a helper port: its box alone, no helper, exit 0. The service port is checked
// first, so with both taken only its box appears.
TEST_F(Program, HelperPortHeldByAnotherProgramShowsOnlyItsBox) {
  install.env["DISPLAY"] = std::nullopt;
  install.env["WAYLAND_DISPLAY"] = std::nullopt;
  struct Case {
    bool service_taken;
    std::string box;
  } cases[] = {
      {true, app::helper_port_taken_text(install.helper_port)},
      {false, app::channel_port_taken_text(install.channel_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor channel(io, {boost::asio::ip::address_v4::any(), install.channel_port});
    std::optional<boost::asio::ip::tcp::acceptor> service;
    if (c.service_taken) service.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::any(), install.helper_port});
    auto run = install.start();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.standard_error(), "错误: " + c.box + "\n");
    EXPECT_NE(install.log().find("error box: " + c.box), std::string::npos) << install.log();
    EXPECT_FALSE(install.helper_running());
  }
}

// Without a display the window shell cannot start: three attempts, the installer after the first
// two, then the last box.
TEST_F(Program, ShellThatCannotStartIsTriedThreeTimes) {
  install.env["DISPLAY"] = std::nullopt;
  install.env["WAYLAND_DISPLAY"] = std::nullopt;
  const fs::path ran = install.folder() / "installer-runs";
  write_file(install.folder() / "WebView2Installer.exe", "#!/bin/sh\necho ran >> " + ran.string() + "\n");
  fs::permissions(install.folder() / "WebView2Installer.exe", fs::perms::owner_all);
  auto run = install.start();
  EXPECT_EQ(run.wait(120s), 0);
  const std::string brand = "万澜苹果投屏签名版: ";
  EXPECT_EQ(run.standard_error(),
            brand + "您好，系统检测到您的Windows系统中缺少（Microsoft Edge\nWebView2）系统组件，点击【确定】后将为您先下载和安装该系统\n组件后，才能正确运行本系统。\n" +
                brand + "系统在安装（Microsoft Edge WebView2）系统组件过程\n中断或出现错误，系统将尝试试再次安装（Microsoft Edge WebView2）系统组件。\n" +
                app::shell_gave_up_text() + "\n");
  EXPECT_EQ(read_file(ran), "ran\nran\n");
  EXPECT_EQ(count(install.log(), "初始化窗口外壳失败: "), 3u) << install.log();
  EXPECT_TRUE(eventually([&] { return !install.helper_running(); }, 20s));
}

}  // namespace
