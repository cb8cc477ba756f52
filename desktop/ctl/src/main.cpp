#include <cstdio>

int main() {
  std::fprintf(stderr, "qorvctl: no commands yet\n");
  return 2;
}
