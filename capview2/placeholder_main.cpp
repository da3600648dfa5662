// Stands in for CapView V2 until the capacitance viewer is built: TouchBench embeds and starts it.
#include <cstdio>

int main() {
  std::fprintf(stderr, "CapView V2 is not built yet.\n");
  return 1;
}
