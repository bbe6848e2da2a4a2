// The window face end to end: a real GTK window with WebKit under the test display shows the
// fixture page from the asset table, and the page's own checks pass (calls and replies, an event,
// workers, a module script, an MJPEG stream, refused outside navigation, an outside page in a
// sandboxed frame that loads but reaches no command, the clipboard both ways with another X
// client: the page writes, that client reads, and back). The program runs twice
// to see the page's storage outlive it. A snapshot of the window is left as test output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A solid red JPEG picture.
std::string red_jpeg(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 255;
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// A stand-in for an outside chat service shown in a frame of the page: its script tries every way
// to reach the program's commands and tells the page (its parent) what came of it.
const char* const kChatPage = R"(<!DOCTYPE html><html><body>stand-in chat <a id="link" href="https://example.com/chat-link">link</a><script>
(async () => {
  const tried = { invoke: typeof window.invoke, vantrel: typeof window.__VANTREL__, answered: [] };
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  for (const name of Object.getOwnPropertyNames(handlers).concat(['vantrel', 'ipc', 'invoke'])) {
    const handler = handlers[name];
    if (!handler || typeof handler.postMessage !== 'function') continue;
    for (const message of [{ cmd: 'echo', args: { n: 1 } }, JSON.stringify({ cmd: 'echo' })]) {
      try {
        const reply = await handler.postMessage(message);
        if (reply !== undefined && String(reply).includes('"ok":true')) tried.answered.push(name);
      } catch (e) { /* refused */ }
    }
  }
  try {
    if (window.top.invoke) tried.answered.push('top.invoke');
  } catch (e) { /* another origin: not reachable */ }
  // A link followed in the frame goes to the user's browser, not into the frame.
  document.getElementById('link').click();
  window.parent.postMessage({ chat: tried }, '*');
})();
</script></body></html>)";

// A tiny MJPEG stream server on 127.0.0.1: every connection gets a frame every 100 ms, but for
// "/chat", which gets the stand-in chat page.
class MjpegServer {
 public:
  MjpegServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    frame_ = red_jpeg(160, 120);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~MjpegServer() {
    stop_ = true;
    // A blocking accept does not notice a close from another thread: wake it with a connection.
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/stream";
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stop_) return;
      sessions_.emplace_back([this, socket] { serve(*socket); });
    }
  }
  void serve(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    if (head.starts_with("GET /chat")) {
      std::string body = kChatPage;
      asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                       "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body), ec);
      return;
    }
    asio::write(socket, asio::buffer(std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
        "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")), ec);
    while (!ec && !stop_) {
      std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                         std::to_string(frame_.size()) + "\r\n\r\n" + frame_ + "\r\n";
      asio::write(socket, asio::buffer(part), ec);
      std::this_thread::sleep_for(100ms);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// Runs a program to its end (killed after `limit`); returns its exit status.
int run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  pid_t pid = fork();
  if (pid == 0) {
    // WebKit and GTK keep caches for the life of the process: leak reports would be noise.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(WindowFace, ShowsTheFixturePageAndKeepsItsStorageAcrossRuns) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  vantrel_test::TempDir tmp;
  MjpegServer mjpeg;
  const fs::path output = fs::path(VANTREL_BINARY_DIR) / "test-output";
  fs::create_directories(output);
  const fs::path shot = output / "window_face.png";
  fs::remove(shot);

  for (int visit = 1; visit <= 2; ++visit) {
    SCOPED_TRACE(visit);
    const fs::path results = tmp.path() / ("results" + std::to_string(visit) + ".json");
    int status = run({vantrel_test::built_program("tests/shell_page_host").string(), "--face",
                      "window", "--data-dir", (tmp.path() / "data").string(), "--mjpeg",
                      mjpeg.url(), "--results", results.string(), "--opened",
                      (tmp.path() / "opened.txt").string(), "--snapshot", shot.string(),
                      "--exit-when-done"},
                     120s);
    ASSERT_EQ(status, 0);
    auto report = nlohmann::json::parse(read(results), nullptr, false);
    ASSERT_TRUE(report.is_object()) << read(results);
    for (const auto& [name, ok] : report["checks"].items()) EXPECT_TRUE(ok.get<bool>()) << name;
    EXPECT_EQ(report["localStorageVisits"], visit);
    EXPECT_EQ(report["indexedDbVisits"], visit);
  }

  // The outside links, the page's and the chat frame's, went to the opener (once per run); the
  // scripted navigation of the page went nowhere.
  auto opened = read(tmp.path() / "opened.txt");
  EXPECT_EQ(std::ranges::count(std::string_view(opened), '\n'), 4) << opened;
  for (std::string_view link : {"https://example.com/docs\n", "https://example.com/chat-link\n"}) {
    auto first = opened.find(link);
    ASSERT_NE(first, std::string::npos) << link << " in " << opened;
    EXPECT_NE(opened.find(link, first + 1), std::string::npos) << link << " twice in " << opened;
  }

  // The snapshot shows the stream's red picture in its corner.
  cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS) << shot;
  cairo_surface_flush(png);
  const unsigned char* px = cairo_image_surface_get_data(png) +
                            60 * cairo_image_surface_get_stride(png) + 80 * 4;
  std::uint32_t argb = *reinterpret_cast<const std::uint32_t*>(px);
  EXPECT_GT((argb >> 16) & 0xFF, 200u);
  EXPECT_LT((argb >> 8) & 0xFF, 60u);
  EXPECT_LT(argb & 0xFF, 60u);
  cairo_surface_destroy(png);
  std::cout << "window snapshot: " << shot << std::endl;
}
