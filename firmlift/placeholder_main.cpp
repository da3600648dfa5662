// Stands in for FirmLift until the upgrade program is built: TouchBench embeds and starts it.
#include <cstdio>

int main() {
  std::fprintf(stderr, "FirmLift is not built yet.\n");
  return 1;
}
