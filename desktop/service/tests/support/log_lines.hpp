// The log lines a test writes, read back from a log file of its own: the
// test's subscriber replaces the process's for the helper's lifetime.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "qorv-testkit/testkit.hpp"
#include "quorvane-log/subscriber.hpp"

namespace qorv::service::testing {

class LogLines {
 public:
  explicit LogLines(const char* filter = "info")
      : sub_(log::LogConfig{dir_.path(), false}, log::Filter::from_env_value(filter)) {
    old_ = log::swap_subscriber(&sub_);
  }
  ~LogLines() { log::swap_subscriber(old_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::string all() const {
    const std::string path = dir_.path() + "/qorv-service.log";
    return ::access(path.c_str(), F_OK) == 0 ? testkit::read_file(path) : std::string();
  }
  // How many times `text` occurs in them.
  int count(std::string_view text) const {
    const std::string text_all = all();
    int n = 0;
    for (auto at = text_all.find(text); at != std::string::npos; at = text_all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  testkit::TempDir dir_;
  log::Subscriber sub_;
  log::Subscriber* old_;
};

}  // namespace qorv::service::testing
