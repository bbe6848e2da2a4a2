#include "app/startup.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/helper_settings.hpp"
#include "app/shell_run.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/tethra.hpp"
#include "config/brand.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/service.hpp"
#include "context/app_context.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "store/job.hpp"
#include "store/other.hpp"
#include "utils/fatal.hpp"
#include "utils/log.hpp"
#include "utils/os_helpers.hpp"
#include "utils/runtime.hpp"
#include "utils/sys_util.hpp"

namespace vantrel_iphone_lib::app {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTunnelLog = "vantrel_iphone_lib::apple::client_center";
constexpr const char* kPortBoxCaption = "错误";
constexpr const char* kBrandBoxText = "系统关键配置不完整，请重新安装后再使用";
constexpr const char* kWsPortBoxText = "WS端口绑定错误，请重新启动本程序";
constexpr const char* kEngineMissingText =
    "您好，系统检测到您的Windows系统中缺少（Microsoft Edge\nWebView2）系统组件，点击【确定】后将为您先下载和安装该系统\n组件后，才能正确运行本系统。";
constexpr const char* kEngineClearedText =
    "系统在安装（Microsoft Edge WebView2）系统组件过程\n中断或出现错误，系统将尝试试再次安装（Microsoft Edge WebView2）系统组件。";
constexpr const char* kEngineRightsText =
    "系统尝试再次安装（Microsoft Edge WebView2）系统组件失败，\n可能是您的用户缺少必要的权限，您可以尝试以系统管理员方式打开本系统";
constexpr int kShellAttempts = 3;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long a freshly started helper may take to listen before its tunnel line is sent.
constexpr auto kHelperListenWait = 5s;

// Runs a task on the program's runtime and waits for it on this thread.
template <class T>
T block_on(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::program().executor(), std::move(task), asio::use_future).get();
}

// Whether a process of another user listens on the port.
bool port_held_by_another_user(std::uint16_t port) {
  auto owners = platform::listener_owners(port);
  return owners && std::any_of(owners->begin(), owners->end(), [](uid_t uid) { return uid != ::geteuid(); });
}

// The helper client and the watchdog reach and start the same helper as start-up.
void use_helper_settings(const HelperSettings& helper) {
  auto client = apple::tethra::settings();
  client.port = helper.port;
  apple::tethra::set_settings(client);
  auto watchdog = apple::client_center::watchdog_settings();
  watchdog.job_name = helper.job_name;
  watchdog.exe = helper.exe;
  watchdog.image_name = helper.exe;
  watchdog.extra_args = helper.extra_args;
  apple::client_center::set_watchdog_settings(watchdog);
}

// Starts the device helper unless one runs, then its tunnel service. Failures only cost the
// tunnel line (the helper watchdog starts a missing helper later).
void start_helper(const HelperSettings& helper) {
  std::this_thread::sleep_for(1s);
  if (utils::sys_util::is_process_running(helper.exe)) return;
  store::job::JobSpec spec{helper.job_name, helper.exe, helper.start_args()};
  auto started = block_on(store::job::start(std::move(spec)));
  if (!started || !*started) return;
  // The helper, once started, answers on its port after a moment; a line sent before that would
  // be refused and the helper's tunnel service would never start.
  (void)block_on(apple::client_center::wait_until_helper_listens(kHelperListenWait));
  auto sent = block_on(apple::tethra::send_command(apple::tethra::local_client(), "TUNNEL, START\n"));
  if (!sent) VLOG_ERROR(kTunnelLog, "error tunnel start: {}", sent.error());
}

// A listener on 127.0.0.1 and a port the system picks. It stays open: the client center serves
// its WebSocket on it, so no other program can take the port in between.
Result<std::pair<store::other::WsListener, std::uint16_t>> open_ws_listener() {
  store::other::WsListener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(platform::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(platform::os_error_text(errno));
  std::uint16_t port = ntohs(address.sin_port);
  return std::pair{std::move(listener), port};
}

// Builds the application context on a thread of its own with a large stack.
Result<std::shared_ptr<const context::AppContext>> build_context() {
  struct Job {
    std::shared_ptr<const context::AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = std::make_shared<const context::AppContext>(context::build_app_context());
        } catch (const std::exception& e) {
          job->error = e.what();
        } catch (...) {
          job->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    fatal("the thread that builds the application context cannot start: " +
          platform::os_error_text(created));
  pthread_join(thread, nullptr);
  if (!job.context) return fail(job.error);
  return job.context;
}

// Every box of start-up goes to the log too: the box may be closed unread, or shown on no screen
// at all, and the log is where a start that did not come up is looked into.
void show_start_box(std::string_view text, std::string_view caption) {
  VLOG_ERROR(kStartupLog, "error box: {}", text);
  log::flush();
  utils::show_error_box(text, caption);
}

void run_web_engine_installer() {
  platform::SpawnOptions options;
  options.program = std::string(kWebEngineInstaller);
  if (auto installer = platform::spawn(options)) installer->wait();
}

// What a failed start of the web engine leaves behind for this program: its cache. The page's
// own storage is never touched.
Result<void> clear_web_engine_leftovers(const fs::path& data_dir) {
  if (data_dir.empty()) return {};
  return std::async(std::launch::async, [cache = data_dir / "webview" / "cache"]() -> Result<void> {
           std::error_code ec;
           fs::remove_all(cache, ec);
           if (ec) return failf("{}: {}", cache.string(), ec.message());
           return {};
         }).get();
}

}  // namespace

std::string helper_port_taken_text(unsigned port) {
  return fmt::format("本程序服务端口{}已被其它程序占用，请释放此端口后重新启动本程序", port);
}

std::string channel_port_taken_text(unsigned port) {
  return fmt::format("本程序通道端口{}已被其它程序占用，请释放此端口后重新启动本程序", port);
}

std::string shell_gave_up_text() {
  return fmt::format(
      "非常抱歉，系统多次尝试安装（Microsoft Edge WebView2）系统组件失败，\n您可以打开官网{}"
      "参考安装帮助文档或联系客服协助解决",
      kSupportSite);
}

int async_main(int& argc, char**& argv) {
  auto face = shell::face_from_environment();
  auto helper = helper_settings_from_environment();
  if (!face || !helper) {
    std::cerr << (face ? helper.error() : face.error()).message << std::endl;
    return 2;
  }

  if (!utils::is_elevated()) {
    utils::relaunch_elevated();
    return 0;
  }
  if (utils::forward_to_running_instance()) return 0;

  if (auto started = log::start(log::filter_from_environment()); !started) {
    std::cerr << started.error().message << std::endl;
    return kFatalExitCode;
  }
  log::install_crash_hook();

  use_helper_settings(*helper);
  // The helper is used only when it runs as this program's user: a process of another user that
  // carries its name or holds its port is another program holding the port.
  if (utils::sys_util::is_foreign_process_running(helper->exe) || port_held_by_another_user(helper->port)) {
    show_start_box(helper_port_taken_text(helper->port), kPortBoxCaption);
    return 0;
  }
  if (!utils::sys_util::is_process_running(helper->exe)) {
    if (!utils::is_port_free(helper->port)) {
      show_start_box(helper_port_taken_text(helper->port), kPortBoxCaption);
      return 0;
    }
    if (!utils::is_port_free(helper->channel_port)) {
      show_start_box(channel_port_taken_text(helper->channel_port), kPortBoxCaption);
      return 0;
    }
  }
  start_helper(*helper);

  auto brand_code = config::service::load_brand_code();
  if (!brand_code) {
    show_start_box(kBrandBoxText, "");
    return 0;
  }
  const std::string brand_name = config::brand_name(*brand_code);

  auto listener = open_ws_listener();
  if (!listener) {
    show_start_box(kWsPortBoxText, brand_name);
    return 0;
  }
  VLOG_DEBUG(kStartupLog, "分配的端口号是: {}", listener->second);
  (void)block_on(store::other::set_ws_port(listener->second));
  (void)block_on(store::other::set_ws_listener(std::move(listener->first)));

  (void)block_on(store::other::set_config(config::load_config()));

  fs::path data_dir;
  if (auto dir = config::app_data_dir()) data_dir = *dir;

  for (int attempt = 0; attempt < kShellAttempts; ++attempt) {
    auto context = build_context();
    if (!context) {
      std::cerr << "the application context cannot be built: " << context.error().message << std::endl;
      return kFatalExitCode;
    }
    auto ran = run_shell(argc, argv, ShellStart{*context, *face, data_dir});
    if (ran) return *ran;
    VLOG_ERROR(kStartupLog, "初始化窗口外壳失败: {}", ran.error());
    if (attempt == 0) {
      show_start_box(kEngineMissingText, brand_name);
      run_web_engine_installer();
    } else if (attempt == 1) {
      if (!clear_web_engine_leftovers(data_dir)) {
        show_start_box(kEngineRightsText, "");
        return 0;
      }
      show_start_box(kEngineClearedText, brand_name);
      run_web_engine_installer();
    } else {
      show_start_box(shell_gave_up_text(), "");
    }
  }
  return 0;
}

int main_entry(int argc, char** argv) {
  int code = kFatalExitCode;
  try {
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    // The shell's runtime is made first so that it is destroyed last: tasks left on the program's
    // runtime at exit may hold the shell's services (the page's SQL connections and their
    // strands), and those must go while the shell's runtime still exists.
    (void)runtime::shell();
    runtime::program().start(threads);
    runtime::shell().start(threads);
    code = async_main(argc, argv);
  } catch (const FatalError& error) {
    log::report_crash(describe(error));
  } catch (const std::exception& error) {
    log::report_crash(fmt::format("uncaught exception: {}", error.what()));
  }
  runtime::shell().stop();
  runtime::program().stop();
  return code;
}

}  // namespace vantrel_iphone_lib::app
