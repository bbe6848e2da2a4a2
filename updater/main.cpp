// The updater: installs the update that the main program unpacked, then starts it again. It
// takes no options and ignores any arguments.

#include "updater/run.hpp"

int main() { return updater::run(updater::linux_system()); }
