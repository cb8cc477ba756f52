// The daemon as the daemon tests run it when they hand it catalogues signed
// with a key they made: the trusted catalogue keys come from
// QORV_TEST_CATALOG_KEYS (comma-separated). Only the tests build this
// program; the daemon itself trusts the keys of its build alone.
#include <cstdlib>
#include <string>
#include <vector>

#include "access/catalog_store.hpp"
#include "service_lifecycle/command_line.hpp"

int main(int argc, char** argv) {
  if (const char* keys = std::getenv("QORV_TEST_CATALOG_KEYS")) {
    std::vector<std::string> list;
    std::string_view rest = keys;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      list.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    qorv::service::access::trust_catalog_keys(std::move(list));
  }
  return qorv::service::daemon_main(argc, argv);
}
