#pragma once
// One start of the shell: the face the environment chose, with the program's command dispatcher,
// the single-instance service and the setup hook, run until the program is asked to end.
//
//   auto ran = run_shell(argc, argv, {.context = ctx, .face = *choice, .data_dir = dir});
//   if (!ran) ...the shell could not start (no display, web engine incomplete, setup failed)...
//   else return *ran;   // the exit code the program asked for

#include <filesystem>
#include <memory>

#include "context/app_context.hpp"
#include "shell/launch.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::app {

struct ShellStart {
  std::shared_ptr<const context::AppContext> context;
  shell::FaceChoice face;
  // The page's storage lives under it; empty: the page's storage lasts for the run only.
  std::filesystem::path data_dir;
};

// The exit code once the shell has run; an error when it could not start. A start that finds a
// running instance of the program hands this start over to it and answers 0.
Result<int> run_shell(int& argc, char**& argv, const ShellStart& start);

// Whether the web engine's own programs are in place (the library runs the page in them).
Result<void> check_web_engine();

}  // namespace vantrel_iphone_lib::app
