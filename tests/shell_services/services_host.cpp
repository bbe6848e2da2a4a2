// Serves the services' fixture page through the browser face, with every service module and
// the program's folders made up under one folder, for the end-to-end test in headless Chromium.
//
//   services_page_host --root DIR [--port N]
//
// Prints "URL <address>" and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "context/app_context.hpp"
#include "shell/browser_face.hpp"
#include "shell/core.hpp"
#include "shell/services/services.hpp"
#include "utils/runtime.hpp"

namespace services_test {
const vantrel_iphone_lib::context::EmbeddedAssetSet& fixture_page();
}

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path root;
  unsigned short port = 0;
  // Options are read in pairs of name and value, so a last name without a value is never looked
  // at, and an unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root") root = argv[i + 1];
    else if (a == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
  }
  if (root.empty()) {
    std::cerr << "--root is required" << std::endl;
    return 2;
  }
  // Blocked before the runtimes start their threads, because a new thread inherits the mask. A
  // thread with these signals unblocked could take one, and its default action would end the
  // process before sigwait sees it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  runtime::program().start(2);
  runtime::shell().start(4);
  auto core = shell::ShellCore::create(std::make_shared<context::AppContext>(
      context::build_app_context(services_test::fixture_page())));

  using shell::services::BaseDir;
  std::map<BaseDir, fs::path> dirs = {
      {BaseDir::Cache, root / "cache"},         {BaseDir::Data, root / "data"},
      {BaseDir::Document, root / "documents"},  {BaseDir::Download, root / "downloads"},
      {BaseDir::Resource, root / "resource"},   {BaseDir::Home, root / "home"}};
  // The data directory root / "appdata" is not in the map, so it is not created here.
  for (const auto& [d, p] : dirs) fs::create_directories(p);
  shell::services::ServicesOptions options;
  // The lookups hold copies of the map and the root, so they do not depend on the locals of main.
  options.folders = shell::services::Folders{
      [dirs](BaseDir d) -> Result<fs::path> {
        auto it = dirs.find(d);
        if (it == dirs.end()) return fail("no such folder here");
        return it->second;
      },
      [root]() -> Result<fs::path> { return root / "appdata"; },
      []() -> Result<std::string> { return std::string("QBRTN4K2PX"); }};
  // Reports the target on standard output instead of opening it.
  options.launcher = [](const std::string& target) -> Result<> {
    std::cout << "OPENED " << target << std::endl;
    return {};
  };
  auto services = shell::services::add_services(core, options);

  int status = 0;
  shell::BrowserFaceOptions face_options;
  face_options.port = port;
  auto face = shell::BrowserFace::start(core, runtime::program().executor(), face_options);
  if (!face) {
    std::cerr << "browser face: " << face.error().message << std::endl;
    status = 2;
  } else {
    // std::endl flushes, so a process reading through a pipe gets the address at once.
    std::cout << "URL " << (*face)->url() << std::endl;
    int signal = 0;
    // A stop signal that came during the start is still pending and ends this wait immediately.
    sigwait(&stop_signals, &signal);
    (*face)->stop();
  }
  // Reached after a failed start too, so the runtimes are stopped before the status 2 is returned.
  runtime::shell().stop();
  runtime::program().stop();
  return status;
}
