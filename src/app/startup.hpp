#pragma once
// Start-up and shut-down of the program.
//
//   int main(int argc, char** argv) { return app::main_entry(argc, argv); }
//
// In order: elevation, hand-over to a running instance, the log and the crash hook, the device
// helper (ports checked, started through the job store, its tunnel service started), the brand
// check, the local WebSocket port, the settings, and the shell with up to three start attempts.
// The shell's event loop then runs on the main thread until the tray's "quit".
//
// Exit codes: 0, also after every box that ends start-up; 101 for a log that cannot start, a
// failed application context and fatal errors.

#include <string>
#include <string_view>

namespace vantrel_iphone_lib::app {

inline constexpr std::string_view kStartupLog = "vantrel_iphone";
inline constexpr int kFatalExitCode = 101;
// Where the last start-failure box sends the user.
inline constexpr std::string_view kSupportSite = "https://www.vantrel.com";
// The web engine's installer, started by this bare name (the program's folder first, then PATH).
inline constexpr std::string_view kWebEngineInstaller = "WebView2Installer.exe";

// The process entry: builds the runtimes, runs async_main and answers the exit code.
int main_entry(int argc, char** argv);

// The start-up body on the main thread; answers the exit code once the program ends.
int async_main(int& argc, char**& argv);

// The texts of start-up's boxes.
std::string helper_port_taken_text(unsigned port);
std::string channel_port_taken_text(unsigned port);
std::string shell_gave_up_text();

}  // namespace vantrel_iphone_lib::app
