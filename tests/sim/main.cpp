// platform-sim: the local stand-in for the platform API that tests and the demo run against.
#include <cstdio>

int main() {
  std::fputs("platform-sim: not built yet\n", stderr);
  return 1;
}
