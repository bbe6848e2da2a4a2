// A small program that serves the fixture page through one of the shell's faces, with a few
// commands the page's checks call. The window face test runs it (twice, to see storage outlive
// the program); the browser end-to-end test starts it with --face browser.
//
//   shell_page_host --face window|browser [--data-dir DIR] [--mjpeg URL] [--results FILE]
//                   [--opened FILE] [--snapshot PNG] [--port N] [--exit-when-done]
//
// "--mjpeg self" serves a red MJPEG stream of its own on 127.0.0.1. With the browser face it
// prints "URL <address>" and runs until it is stopped (SIGINT or SIGTERM).

#include <gtk/gtk.h>
#include <signal.h>
#include <turbojpeg.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "net/http_server.hpp"
#include "shell/browser_face.hpp"
#include "shell/core.hpp"
#include "shell/services/clipboard.hpp"
#include "shell/window_face.hpp"
#include "utils/runtime.hpp"

// Last: Xlib's macros would break the headers above.
#include "support/x_clipboard.hpp"

namespace shell_test {
const vantrel_iphone_lib::context::EmbeddedAssetSet& fixture_page();
}

using namespace vantrel_iphone_lib;
namespace asio = boost::asio;

namespace {

struct Options {
  std::string face = "window";
  std::string data_dir;
  std::string mjpeg;
  std::string results;
  std::string opened;
  std::string snapshot;
  unsigned short port = 0;
  bool exit_when_done = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--face") o.face = next();
    else if (a == "--data-dir") o.data_dir = next();
    else if (a == "--mjpeg") o.mjpeg = next();
    else if (a == "--results") o.results = next();
    else if (a == "--opened") o.opened = next();
    else if (a == "--snapshot") o.snapshot = next();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--exit-when-done") o.exit_when_done = true;
  }
  return o;
}

// Answers every "plugin:sql|…" call with what reached it, to show the routing.
class RecordingModule : public shell::PluginModule {
 public:
  std::string name() const override { return "sql"; }
  void call(shell::PluginCall call) override {
    call.invoke.reply.resolve({{"module", call.module},
                               {"command", call.command},
                               {"window", call.caller.window}});
  }
};

asio::awaitable<void> answer_later(shell::Invoke call, int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  call.reply.resolve("slow done");
}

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

asio::awaitable<void> stream_frames(net::HttpExchange& exchange) {
  const std::string frame = red_jpeg(160, 120);
  net::HttpHeaderList headers;
  headers.emplace_back("Content-Type", "multipart/x-mixed-replace; boundary=frame");
  headers.emplace_back("Cache-Control", "no-cache");
  if (!co_await exchange.start_stream(200, headers)) co_return;
  for (;;) {
    std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                       std::to_string(frame.size()) + "\r\n\r\n" + frame + "\r\n";
    if (!co_await exchange.write(part)) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void write_file(const std::string& path, const std::string& text, bool append = false) {
  if (path.empty()) return;
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  runtime::program().start(2);
  runtime::shell().start(2);

  std::unique_ptr<net::HttpServer> mjpeg;
  if (options.mjpeg == "self") {
    auto server = net::HttpServer::start(runtime::program().executor(), {}, stream_frames);
    if (!server) {
      std::cerr << "mjpeg: " << server.error().message << std::endl;
      return 2;
    }
    mjpeg = std::move(*server);
    options.mjpeg = "http://127.0.0.1:" + std::to_string(mjpeg->port()) + "/stream";
  }

  auto context = std::make_shared<context::AppContext>(
      context::build_app_context(shell_test::fixture_page()));
  context->settings.windows.front().maximized = false;
  auto core = shell::ShellCore::create(context);
  core->add_module(std::make_shared<RecordingModule>());
  core->add_module(std::make_shared<shell::services::ClipboardModule>());
  // Another program on the desktop, for the page's clipboard checks: it reads the clipboard or
  // owns it, over an X connection of its own.
  std::unique_ptr<vantrel_test::ClipboardOwner> other_owner;

  std::function<void(nlohmann::json)> on_report;
  core->set_command_handler([&, core = core.get()](shell::Invoke& call) {
    const auto& args = call.arguments();
    if (call.command == "echo") {
      call.reply.resolve(nlohmann::ordered_json(args));
    } else if (call.command == "test_config") {
      call.reply.resolve({{"face", options.face}, {"mjpeg", options.mjpeg}});
    } else if (call.command == "slow") {
      runtime::spawn(runtime::shell().executor(), answer_later(std::move(call), args.value("ms", 100)),
                     "slow");
    } else if (call.command == "emit_ping") {
      // Emitted from a thread of the program's runtime, as background work does.
      asio::post(runtime::program().executor(),
                 [core, payload = args.value("payload", std::string()),
                  reply = std::make_shared<shell::Reply>(std::move(call.reply))] {
                   auto emitted = core->emit("ping", nlohmann::json(payload).dump());
                   if (emitted) reply->resolve(nullptr);
                   else reply->reject_text(emitted.error().message);
                 });
    } else if (call.command == "clipboard_from_another_client") {
      // Asked from a runtime thread: GTK's thread, which may run this handler, must stay free
      // to answer the request.
      asio::post(runtime::program().executor(),
                 [reply = std::make_shared<shell::Reply>(std::move(call.reply))] {
                   reply->resolve(vantrel_test::clipboard_as_another_client());
                 });
    } else if (call.command == "another_client_owns_clipboard") {
      other_owner.reset();
      other_owner = std::make_unique<vantrel_test::ClipboardOwner>(args.value("text", std::string()));
      call.reply.resolve(other_owner->owns());
    } else if (call.command == "report") {
      std::cout << "RESULTS " << args.dump() << std::endl;
      write_file(options.results, args.dump());
      call.reply.resolve(nullptr);
      if (on_report) on_report(args);
    } else {
      return false;
    }
    return true;
  });

  int status = 0;
  if (options.face == "window") {
    gtk_init(&argc, &argv);
    shell::WindowFaceOptions face_options;
    face_options.data_dir = options.data_dir;
    face_options.opener = [path = options.opened](const std::string& url) -> Result<> {
      write_file(path, url + "\n", true);
      return {};
    };
    auto face = shell::WindowFace::create(core, face_options);
    auto window = face->build_window(context->settings.windows.front());
    if (!window) {
      std::cerr << "window: " << window.error().message << std::endl;
      return 2;
    }
    g_signal_connect(*window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                       gtk_main_quit();
                       return TRUE;
                     }),
                     nullptr);
    on_report = [&](nlohmann::json) {
      if (!options.exit_when_done) return;
      auto* f = face.get();
      auto snapshot = options.snapshot;
      auto quit = [] {
        // Give the storage a moment to reach the disk before the program ends.
        g_timeout_add(1000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; },
                      nullptr);
      };
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
                        (*static_cast<std::function<void()>*>(data))();
                        return G_SOURCE_REMOVE;
                      },
                      new std::function<void()>([f, snapshot, quit] {
                        if (snapshot.empty()) return quit();
                        f->save_snapshot("main", snapshot, [quit](Result<> r) {
                          if (!r) std::cerr << "snapshot: " << r.error().message << std::endl;
                          quit();
                        });
                      }),
                      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    g_timeout_add_seconds(90, [](gpointer p) -> gboolean {
      std::cerr << "page did not report in time" << std::endl;
      *static_cast<int*>(p) = 3;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, &status);
    gtk_main();
    face.reset();
  } else if (options.face == "browser") {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    shell::BrowserFaceOptions face_options;
    face_options.port = options.port;
    auto face = shell::BrowserFace::start(core, runtime::program().executor(), face_options);
    if (!face) {
      std::cerr << "browser face: " << face.error().message << std::endl;
      status = 2;
    } else {
      std::cout << "URL " << (*face)->url() << std::endl;
      int signal = 0;
      sigwait(&stop_signals, &signal);
      (*face)->stop();
    }
  } else {
    std::cerr << "unknown face " << options.face << std::endl;
    status = 2;
  }
  other_owner.reset();
  if (mjpeg) mjpeg->stop();
  runtime::shell().stop();
  runtime::program().stop();
  return status;
}
