// The program's entry point: start-up and shut-down.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "config/data_dir.hpp"
#include "context/app_context.hpp"
#include "shell/core.hpp"
#include "shell/launch.hpp"
#include "shell/services/services.hpp"
#include "utils/runtime.hpp"

using namespace vantrel_iphone_lib;

int main(int argc, char** argv) {
  auto choice = shell::face_from_environment();
  if (!choice) {
    std::cerr << choice.error().message << std::endl;
    return 2;
  }
  runtime::program().start(4);
  runtime::shell().start(4);

  std::filesystem::path data_dir;
  if (auto dir = config::app_data_dir()) {
    data_dir = *dir;
  } else {
    const char* home = std::getenv("HOME");
    data_dir = std::filesystem::path(home ? home : "/tmp") / ".local/share/vantrel_iphone";
  }

  auto core = shell::ShellCore::create(
      std::make_shared<context::AppContext>(context::build_app_context()));
  auto services = shell::services::add_services(core);
  if (choice->kind == shell::FaceChoice::Kind::Window) gtk_init(&argc, &argv);
  int code = shell::run_page(core, *choice, data_dir,
                             [&services](shell::WindowFace& face, GtkWindow* main) -> Result<> {
                               // Dialogs and window commands act on the face's windows.
                               services.windows->bind([&face](const std::string& label) {
                                 return face.window(label);
                               });
                               // Closing the main window ends the program.
                               g_signal_connect(main, "delete-event",
                                                G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                                                  gtk_main_quit();
                                                  return TRUE;
                                                }),
                                                nullptr);
                               return {};
                             });
  services.windows->unbind();
  runtime::shell().stop();
  runtime::program().stop();
  return code;
}
