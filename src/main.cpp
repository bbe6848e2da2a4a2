// The program's entry point: start-up and shut-down.
#include <cstdio>

int main() {
  std::puts("vantrel_iphone " VANTREL_VERSION);
  return 0;
}
