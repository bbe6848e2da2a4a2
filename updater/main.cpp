// The updater: installs the update that the main program unpacked, then starts it again. It
// takes no options and ignores any arguments.

#include <csignal>

#include "updater/run.hpp"

int main() {
  // Standard output may lead to a closed pipe; a write there must not end the updater halfway
  // through an installation.
  std::signal(SIGPIPE, SIG_IGN);
  return updater::run(updater::linux_system());
}
