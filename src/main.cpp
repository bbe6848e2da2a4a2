// The program's entry point: start-up and shut-down (src/app/startup.hpp).
#include "app/startup.hpp"

int main(int argc, char** argv) { return vantrel_iphone_lib::app::main_entry(argc, argv); }
