#include <cstdio>
#include <cstring>

#include "qorv-core/build_config.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("qorv-service %.*s\n", static_cast<int>(qorv::build_config::version.size()),
                qorv::build_config::version.data());
    return 0;
  }
  std::fprintf(stderr, "qorv-service: not yet able to run a session\n");
  return 1;
}
