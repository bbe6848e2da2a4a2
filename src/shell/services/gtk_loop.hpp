#pragma once
// Where the service modules do their GTK work (clipboard, dialogs, shortcuts, windows): on the
// thread that runs GTK. With the window face that is the program's main loop; without it (the
// browser face, tests) a thread of our own that starts GTK on first use.
//
//   auto posted = gtk_loop::post([reply] { ... GTK calls ... });
//   if (!posted) ... no display: posted.error().message ...

#include <functional>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services::gtk_loop {

// Queues `fn` to run on the GTK thread. Fails, without running it, when no display can be had.
Result<> post(std::function<void()> fn);

}  // namespace vantrel_iphone_lib::shell::services::gtk_loop
